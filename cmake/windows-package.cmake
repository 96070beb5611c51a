# SPDX-License-Identifier: MIT
# The Windows zip, dravix-<version>-win32.zip with its SHA-256 sums file
# beside it (cmake --workflow --preset windows-release): the programs, the
# DLL with its import library and .def file, the headers, the examples, the
# README, LICENSE and CHANGELOG with CR LF line ends and the manual pages as
# plain text. Included by cmake/packaging.cmake.
if(NOT BUILD_SHARED_LIBS)
  message(STATUS "BUILD_SHARED_LIBS is off: the Windows zip holds the static library, not the DLL "
                 "(the windows-release preset builds the DLL)")
endif()
find_program(DRAVIX_GROFF groff)
if(NOT DRAVIX_GROFF)
  message(FATAL_ERROR "groff not found: the zip's manual pages cannot be rendered (Debian: apt-get install groff-base)")
endif()

# dravix_windows_text(<input> <destination folder in the zip> [PAGE]): the
# input in Windows text form (a manual page as plain text, named .txt).
set(_dravix_documents)
function(dravix_windows_text input destination)
  get_filename_component(name "${input}" NAME)
  set(arguments -DINPUT=${input})
  if(ARGN STREQUAL "PAGE")
    get_filename_component(name "${input}" NAME_WE)
    set(name "${name}.txt")
    list(APPEND arguments -DGROFF=${DRAVIX_GROFF})
  elseif(name STREQUAL "LICENSE")
    set(name "LICENSE.txt")
  endif()
  set(output "${PROJECT_BINARY_DIR}/package/windows/${destination}/${name}")
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} ${arguments} -DOUTPUT=${output} -P "${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake"
    DEPENDS "${input}" "${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake" VERBATIM)
  install(FILES "${output}" DESTINATION "${destination}" COMPONENT programs)
  set(_dravix_documents ${_dravix_documents} "${output}" PARENT_SCOPE)
endfunction()

dravix_windows_text("${PROJECT_SOURCE_DIR}/README.md" .)
dravix_windows_text("${PROJECT_SOURCE_DIR}/LICENSE" .)
# The CHANGELOG, where the source tree has one.
if(EXISTS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
  dravix_windows_text("${PROJECT_SOURCE_DIR}/CHANGELOG.md" .)
endif()
foreach(page IN LISTS DRAVIX_MAN_PAGES)
  dravix_windows_text("${page}" man PAGE)
endforeach()
add_custom_target(dravix_windows_documents ALL DEPENDS ${_dravix_documents})
install(FILES "${PROJECT_SOURCE_DIR}/examples/decode.c" "${PROJECT_SOURCE_DIR}/examples/decode.cpp"
  DESTINATION examples COMPONENT development)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME "dravix-${PROJECT_VERSION}-win32")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
