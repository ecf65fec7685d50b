# Writes the table of an embedded tree (see embed.cmake): run at build time with
# LIST (pairs of lines: relative path, absolute path), OUT, SYMBOL and ROOT.
file(STRINGS "${LIST}" lines)
list(LENGTH lines count)
set(decls "")
set(rows "")
set(i 0)
set(at 0)
while(at LESS count)
  list(GET lines ${at} rel)
  math(EXPR next "${at} + 1")
  list(GET lines ${next} path)
  file(SHA256 "${path}" digest)
  string(APPEND decls "extern const unsigned char ${SYMBOL}_${i}[];\nextern const unsigned char ${SYMBOL}_${i}_end[];\n")
  string(APPEND rows "    {\"${rel}\", ${SYMBOL}_${i}, ${SYMBOL}_${i}_end, \"${digest}\"},\n")
  math(EXPR i "${i} + 1")
  math(EXPR at "${at} + 2")
endwhile()
file(CONFIGURE OUTPUT "${OUT}" CONTENT
"// Generated from ${ROOT}; do not edit.
#include \"core/embed.h\"

extern \"C\" {
${decls}}

namespace vel::embedded {
static const vel::core::EmbeddedFile ${SYMBOL}_files[] = {
${rows}    {nullptr, nullptr, nullptr, nullptr},
};
const vel::core::EmbeddedFile* ${SYMBOL} = ${SYMBOL}_files;
}  // namespace vel::embedded
")
