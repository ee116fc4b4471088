# The program: the entry point with the embedded web UI and icon. `quillanelocal` is what ships;
# `quillanelocal-automation` is the same program that WebDriver may drive, for the end-to-end tests.
include(${PROJECT_SOURCE_DIR}/cmake/QuillEmbed.cmake)

set(QUILL_FRONTEND_DIR "${PROJECT_SOURCE_DIR}/frontend")
find_program(QUILL_NPM npm)
if(QUILL_NPM)
  file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
    "${QUILL_FRONTEND_DIR}/src/*" "${QUILL_FRONTEND_DIR}/public/*")
  list(APPEND _ui_sources
    "${QUILL_FRONTEND_DIR}/index.html" "${QUILL_FRONTEND_DIR}/vite.config.js"
    "${QUILL_FRONTEND_DIR}/package.json" "${QUILL_FRONTEND_DIR}/package-lock.json"
    "${PROJECT_SOURCE_DIR}/scripts/build_frontend.sh")
  set(_ui_dir "${QUILL_FRONTEND_DIR}/dist/spa")
  set(_ui_build PRE_COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/build_frontend.sh")
else()
  # Without node the program still builds, with a page that says the UI is missing.
  message(WARNING "npm not found: the program embeds a placeholder page instead of the web UI")
  set(_ui_dir "${PROJECT_SOURCE_DIR}/cmake/placeholder_ui")
  file(GLOB _ui_sources CONFIGURE_DEPENDS "${_ui_dir}/*")
  set(_ui_build "")
endif()

quill_embed_resources(quill_ui_resources
  C_NAME quill_ui
  ENTRIES "/quillane/ui=${_ui_dir}" "/quillane/assets=${PROJECT_SOURCE_DIR}/assets"
  DEPENDS ${_ui_sources} "${PROJECT_SOURCE_DIR}/assets/appicon.png"
  ${_ui_build})

foreach(program quillanelocal quillanelocal-automation)
  add_executable(${program} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp $<TARGET_OBJECTS:quill_ui_resources>)
  target_link_libraries(${program} PRIVATE wailsapp shell_gtk)
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
endforeach()
target_compile_definitions(quillanelocal-automation PRIVATE QUILL_ALLOW_AUTOMATION=1)
