# vel_embed(TARGET ROOT SYMBOL [GLOB patterns...])
#
# Builds a static library TARGET that carries every file under ROOT inside the
# executable, without conversion: the generated assembly pulls each file in with
# .incbin, and a generated table lists them as vel::core::EmbeddedFile records
# (path, bytes and SHA-256) under the C++ name SYMBOL (declared with
# VEL_EMBEDDED_TREE in core/embed.h).
set(VEL_EMBED_TABLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_table.cmake)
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
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}.files")
  set(asm_text "  .section .rodata\n")
  set(listing "")
  set(i 0)
  foreach(f ${files})
    file(RELATIVE_PATH rel "${root}" "${f}")
    string(APPEND asm_text "  .balign 16\n  .global ${symbol}_${i}\n  .hidden ${symbol}_${i}\n${symbol}_${i}:\n  .incbin \"${f}\"\n  .global ${symbol}_${i}_end\n  .hidden ${symbol}_${i}_end\n${symbol}_${i}_end:\n  .byte 0\n")
    string(APPEND listing "${rel}\n${f}\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm_text "  .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT "${asm}" CONTENT "${asm_text}")
  file(CONFIGURE OUTPUT "${list_file}" CONTENT "${listing}")
  # The table, with each file's SHA-256, is written at build time, so a digest is
  # never older than its file.
  add_custom_command(OUTPUT "${cpp}"
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${cpp} -DSYMBOL=${symbol} -DROOT=${root}
            -P ${VEL_EMBED_TABLE_SCRIPT}
    DEPENDS ${files} "${list_file}" ${VEL_EMBED_TABLE_SCRIPT}
    COMMENT "Listing the files of ${target}" VERBATIM)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC "${asm}" "${cpp}")
  target_link_libraries(${target} PUBLIC vel_core)
endfunction()
