# vel_embed(TARGET ROOT SYMBOL [GLOB patterns...])
#
# Builds a static library TARGET that carries every file under ROOT inside the
# executable, without conversion: the generated assembly pulls each file in with
# .incbin, and a generated table lists them as vel::core::EmbeddedFile records
# under the C++ name SYMBOL (declared with VEL_EMBEDDED_TREE in core/embed.h).
function(vel_embed target root symbol)
  set(patterns ${ARGN})
  if(NOT patterns)
    set(patterns "*")
  endif()
  set(globs)
  foreach(p ${patterns})
    list(APPEND globs "${root}/${p}")
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${globs})
  list(FILTER files EXCLUDE REGEX "/node_modules/|/tests?/|\\.map$|/\\.")
  list(SORT files)

  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}.S")
  set(cpp "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(asm_text "  .section .rodata\n")
  set(decls "")
  set(rows "")
  set(i 0)
  foreach(f ${files})
    file(RELATIVE_PATH rel "${root}" "${f}")
    string(APPEND asm_text "  .balign 16\n  .global ${symbol}_${i}\n  .hidden ${symbol}_${i}\n${symbol}_${i}:\n  .incbin \"${f}\"\n  .global ${symbol}_${i}_end\n  .hidden ${symbol}_${i}_end\n${symbol}_${i}_end:\n  .byte 0\n")
    string(APPEND decls "extern const unsigned char ${symbol}_${i}[];\nextern const unsigned char ${symbol}_${i}_end[];\n")
    string(APPEND rows "    {\"${rel}\", ${symbol}_${i}, ${symbol}_${i}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm_text "  .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT "${asm}" CONTENT "${asm_text}")
  file(CONFIGURE OUTPUT "${cpp}" CONTENT
"// Generated from ${root}; do not edit.
#include \"core/embed.h\"

extern \"C\" {
${decls}}

namespace vel::embedded {
static const vel::core::EmbeddedFile ${symbol}_files[] = {
${rows}    {nullptr, nullptr, nullptr},
};
const vel::core::EmbeddedFile* ${symbol} = ${symbol}_files;
}  // namespace vel::embedded
")
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC "${asm}" "${cpp}")
  target_link_libraries(${target} PUBLIC vel_core)
endfunction()
