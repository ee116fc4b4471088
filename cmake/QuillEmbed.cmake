# quill_embed_resources(<target> C_NAME <name> ENTRIES <prefix>=<dir>... [DEPENDS <file>...] [PRE_COMMAND <cmd>...])
# An object library <target> holding the files of each <dir> as GResources under <prefix>. The list of
# files is taken when the resources are built, so names that change with each front-end build are fine.
# PRE_COMMAND runs first (for example the front-end build that fills <dir>).
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
function(quill_embed_resources target)
  cmake_parse_arguments(E "" "C_NAME" "ENTRIES;DEPENDS;PRE_COMMAND" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.c")
  set(pre "")
  if(E_PRE_COMMAND)
    set(pre COMMAND ${E_PRE_COMMAND})
  endif()
  add_custom_command(
    OUTPUT "${out}"
    ${pre}
    COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/embed_resources.sh" "${out}" ${E_C_NAME} ${E_ENTRIES}
    DEPENDS ${E_DEPENDS} "${PROJECT_SOURCE_DIR}/scripts/embed_resources.sh"
    COMMENT "Embedding ${target}"
    VERBATIM)
  add_library(${target} OBJECT "${out}")
  pkg_check_modules(QUILL_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  target_link_libraries(${target} PRIVATE PkgConfig::QUILL_GIO)
  # Generated code: keep the project's warnings out of it.
  target_compile_options(${target} PRIVATE -w)
endfunction()
