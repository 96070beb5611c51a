# SPDX-License-Identifier: MIT
# Run by cpack after it wrote the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# a package with the ldconfig trigger loses the postinst and postrm scripts
# that CPack writes to call ldconfig, since the trigger does that (the
# policy asks for the trigger, and lintian warns about the call). The
# package is rebuilt from its unpacked tree, its files unchanged.
find_program(_dpkg_deb dpkg-deb)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  if(NOT _dpkg_deb)
    message(WARNING "dpkg-deb not found: ${package} keeps its ldconfig scripts")
    break()
  endif()
  get_filename_component(name "${package}" NAME)
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/ldconfig-trigger/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND ${_dpkg_deb} --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${tree}/DEBIAN/triggers")
    file(STRINGS "${tree}/DEBIAN/triggers" triggers)
    if("activate-noawait ldconfig" IN_LIST triggers)
      file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
      execute_process(COMMAND ${_dpkg_deb} --root-owner-group --build "${tree}" "${package}"
        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
