# SPDX-License-Identifier: MIT
# The Debian packages, one per install component, as the policy asks for
# them: each with its copyright file (machine-readable, with the licence)
# and its compressed changelog in /usr/share/doc/<package>/, the manual
# pages compressed, the dependencies read off the binaries. Included by
# cmake/packaging.cmake, which names the packages with
# dravix_debian_package().
find_program(DRAVIX_GZIP gzip REQUIRED)

# The manual pages, compressed as the policy asks (gzip -9n: the greatest
# compression and no time stamp).
set(_dravix_compressed_pages)
foreach(page IN LISTS DRAVIX_MAN_PAGES)
  get_filename_component(_name "${page}" NAME)
  set(_compressed "${PROJECT_BINARY_DIR}/package/man/${_name}.gz")
  add_custom_command(OUTPUT "${_compressed}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/package/man"
    COMMAND ${DRAVIX_GZIP} -9nc "${page}" > "${_compressed}"
    DEPENDS "${page}" VERBATIM)
  list(APPEND _dravix_compressed_pages "${_compressed}")
endforeach()

# The copyright file: the licence in the machine-readable form (Debian calls
# the MIT licence "Expat").
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" _dravix_licence)
string(REGEX REPLACE "^MIT License\n\n" "" _dravix_licence "${_dravix_licence}")
string(REGEX MATCH "Copyright \\(c\\) [^\n]*" _dravix_holder "${_dravix_licence}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" _dravix_holder "${_dravix_holder}")
string(REGEX REPLACE "^Copyright [^\n]*\n\n" "" _dravix_licence "${_dravix_licence}")
string(STRIP "${_dravix_licence}" _dravix_licence)
string(REGEX REPLACE "\n\n" "\n.\n" _dravix_licence "${_dravix_licence}")
string(REGEX REPLACE "\n" "\n " _dravix_licence "${_dravix_licence}")
# The years run from the project's first one to the build's (or
# SOURCE_DATE_EPOCH's).
string(TIMESTAMP _dravix_year "%Y" UTC)
file(WRITE "${PROJECT_BINARY_DIR}/package/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Dravix\n"
  "\n"
  "Files: *\n"
  "Copyright: 2026-${_dravix_year} ${_dravix_holder}\n"
  "License: Expat\n"
  " ${_dravix_licence}\n")

# The maintainer, who signs the changelog too. The placeholder is for local
# builds; a packager names themself.
set(DRAVIX_PACKAGE_MAINTAINER "Dravix developers <dravix@localhost>"
    CACHE STRING "Maintainer named in the Debian packages (Name <address>)")
# The changelog of a native package: the release's entry in Debian's form,
# pointing to the project's CHANGELOG.md. Its date is SOURCE_DATE_EPOCH's
# where that is set, for reproducible packages.
string(TIMESTAMP _dravix_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${PROJECT_BINARY_DIR}/package/changelog"
  "dravix (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${PROJECT_VERSION}; its changes are listed in the project's\n"
  "    CHANGELOG.md.\n"
  "\n"
  " -- ${DRAVIX_PACKAGE_MAINTAINER}  ${_dravix_date}\n")
add_custom_command(OUTPUT "${PROJECT_BINARY_DIR}/package/changelog.gz"
  COMMAND ${DRAVIX_GZIP} -9nc "${PROJECT_BINARY_DIR}/package/changelog" > "${PROJECT_BINARY_DIR}/package/changelog.gz"
  DEPENDS "${PROJECT_BINARY_DIR}/package/changelog" VERBATIM)
add_custom_target(dravix_package_files ALL DEPENDS ${_dravix_compressed_pages}
  "${PROJECT_BINARY_DIR}/package/changelog.gz")

install(FILES ${_dravix_compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRAVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A package with a shared library gets its shlibs file (the other packages
# have none to list).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENTS_ALL)

# The dependencies are read off the installed binaries by dpkg-shlibdeps, so
# that libsndfile is named where dravix-encode links it. Without that tool
# (Debian dpkg-dev) the packages name them themselves, without versions.
find_program(DRAVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DRAVIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
  message(STATUS "dpkg-shlibdeps not found: the Debian packages depend on libc6 alone, without versions "
                 "(Debian: apt-get install dpkg-dev)")
endif()

file(WRITE "${PROJECT_BINARY_DIR}/package/library/triggers" "activate-noawait ldconfig\n")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/debian-ldconfig-trigger.cmake")

# dravix_debian_package(<component> <package> SECTION <section>
#                       SUMMARY <line> DESCRIPTION <text>...
#                       [DEPENDS <component>...] [LIBRARY] [NO_SHLIBDEPS_DEPENDS <list>])
# Makes the Debian package <package> of the install component <component>,
# with its copyright file and changelog. DEPENDS names the components whose
# packages it needs at this very version; LIBRARY gives it the ldconfig
# trigger of a shared library; NO_SHLIBDEPS_DEPENDS is what
# it depends on where dpkg-shlibdeps is missing.
function(dravix_debian_package component package)
  cmake_parse_arguments(PARSE_ARGV 2 arg "LIBRARY" "SECTION;SUMMARY" "DESCRIPTION;DEPENDS;NO_SHLIBDEPS_DEPENDS")
  string(TOUPPER "${component}" upper)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${component} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_DEBIAN_${upper}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  # The first line is the synopsis, the others the extended description
  # (DESCRIPTION's strings joined).
  string(CONCAT description ${arg_DESCRIPTION})
  set(CPACK_DEBIAN_${upper}_DESCRIPTION "${arg_SUMMARY}\n${description}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${upper}_DEPENDS ${arg_DEPENDS} PARENT_SCOPE)
  if(arg_LIBRARY)
    # The ldconfig trigger, which replaces the maintainer scripts that CPack
    # writes to call ldconfig (cmake/debian-ldconfig-trigger.cmake removes
    # them).
    set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/package/library/triggers" PARENT_SCOPE)
  endif()
  if(NOT DRAVIX_DPKG_SHLIBDEPS AND arg_NO_SHLIBDEPS_DEPENDS)
    list(JOIN arg_NO_SHLIBDEPS_DEPENDS ", " depends)
    set(CPACK_DEBIAN_${upper}_PACKAGE_DEPENDS "libc6, ${depends}" PARENT_SCOPE)
  endif()
  # In the package alone: cpack installs each component by name, a plain
  # cmake --install leaves them out.
  install(FILES "${PROJECT_BINARY_DIR}/package/copyright" "${PROJECT_BINARY_DIR}/package/changelog.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
