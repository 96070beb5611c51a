# SPDX-License-Identifier: MIT
# Installing the programs and their manual pages, and the Debian package that
# CPack makes from that install. Included at the end of the top-level
# CMakeLists.txt, once every target is known.
include(GNUInstallDirs)

# The target of the converter program (its file is named dravix).
if(NOT DEFINED DRAVIX_PROGRAM_TARGET)
  set(DRAVIX_PROGRAM_TARGET dravix)
endif()
get_target_property(_dravix_program_type ${DRAVIX_PROGRAM_TARGET} TYPE)
if(NOT _dravix_program_type STREQUAL "EXECUTABLE")
  message(FATAL_ERROR "cmake/packaging.cmake: ${DRAVIX_PROGRAM_TARGET} is not the converter program; "
                      "set DRAVIX_PROGRAM_TARGET to its target before including this file")
endif()

# The programs and one manual page each. dravix-encode exists only where
# libsndfile was found; dravix-batch is built on every host.
set(DRAVIX_INSTALLED_PROGRAMS ${DRAVIX_PROGRAM_TARGET})
set(DRAVIX_MAN_PAGES "${PROJECT_SOURCE_DIR}/man/dravix.1")
if(TARGET dravix-batch)
  list(APPEND DRAVIX_INSTALLED_PROGRAMS dravix-batch)
  list(APPEND DRAVIX_MAN_PAGES "${PROJECT_SOURCE_DIR}/man/dravix-batch.1")
endif()
if(TARGET dravix-encode)
  list(APPEND DRAVIX_INSTALLED_PROGRAMS dravix-encode)
  list(APPEND DRAVIX_MAN_PAGES "${PROJECT_SOURCE_DIR}/man/dravix-encode.1")
endif()
install(TARGETS ${DRAVIX_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${DRAVIX_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The Debian package: everything the install rules of the project put in
# place (the programs, the manual pages and whatever else is installed),
# under /usr.
set(DRAVIX_PACKAGE_MAINTAINER "Dravix developers <dravix@localhost>"
    CACHE STRING "Maintainer named in the Debian package (Name <address>)")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "converter of ACM compressed audio to 16-bit PCM WAV")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Dravix converts one audio file in the ACM compressed format into a RIFF/WAVE\n"
       "file of 16-bit PCM samples at 22050 Hz, including the variants of localized\n"
       "releases.")
if(TARGET dravix-encode)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION
         " dravix-encode writes ACM files from any sound file libsndfile reads.")
endif()
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${DRAVIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# A shared library among the installed files gets its shlibs entry and the
# ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# The dependencies are read off the installed binaries by dpkg-shlibdeps, so
# that libsndfile is named where dravix-encode links it. Without that tool
# (Debian dpkg-dev) the package names them itself, without versions.
find_program(DRAVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DRAVIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # A shared library of the project is found in the build tree.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
  if(TARGET dravix-encode)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libsndfile1")
  endif()
  message(STATUS "dpkg-shlibdeps not found: the Debian package depends on "
                 "\"${CPACK_DEBIAN_PACKAGE_DEPENDS}\" without versions (Debian: apt-get install dpkg-dev)")
endif()

# The GStreamer plugin's own package, gstreamer1.0-dravix: the install
# component "gstreamer" of plugins/gstreamer/CMakeLists.txt (the plugin in
# GStreamer's plugin folder, the MIME entry, the copyright file and the
# changelog), where the plugin is built. Its dependencies come from
# dpkg-shlibdeps (GLib, GStreamer and its audio and tag libraries, the C++
# runtime).
if(TARGET gstdravix)
  set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME gstreamer1.0-dravix)
  set(CPACK_DEBIAN_GSTREAMER_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_GSTREAMER_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base")
  set(CPACK_COMPONENT_GSTREAMER_DISPLAY_NAME "GStreamer plugin")
  string(CONCAT CPACK_DEBIAN_GSTREAMER_DESCRIPTION
         "GStreamer plugin for ACM compressed audio\n"
         "The dravix plugin lets every GStreamer player open ACM files directly:\n"
         "a typefinder for audio/x-acm (also behind an SFAD prefix) and the\n"
         "dravixdec element, which decodes to 16-bit samples with exact seeking,\n"
         "segment seeks and the stream's duration. Files and pipes are read,\n"
         "and file managers learn the type from its shared-mime-info entry.")
endif()

include(CPack)
