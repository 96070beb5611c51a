# SPDX-License-Identifier: MIT
# Installing the programs and their manual pages, and the packages CPack
# makes of the install. Included at the end of the top-level CMakeLists.txt,
# once every target is known.
#
# Each install rule names its component: programs (the programs and their
# pages), runtime (the shared library) and development (headers, link
# library, CMake package, pkg-config file; cmake/library-install.cmake).
#   - On Windows (the windows-release preset) one zip holds them all, with
#     the documents in Windows text form (cmake/windows-package.cmake).
#   - Elsewhere one Debian package is made per component: dravix, libdravix1
#     and libdravix-dev (cmake/debian-package.cmake).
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
install(TARGETS ${DRAVIX_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

set(CPACK_PACKAGE_NAME dravix)
set(CPACK_PACKAGE_VENDOR "the Dravix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-package.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/debian-package.cmake)

  set(_dravix_programs_text
      "dravix converts one audio file in the ACM compressed format into a RIFF/WAVE\n"
      "file of 16-bit PCM samples at 22050 Hz, including the variants of localized\n"
      "releases.")
  if(TARGET dravix-batch)
    list(APPEND _dravix_programs_text "\ndravix-batch converts whole folders of them, several files at once.")
  endif()
  if(TARGET dravix-encode)
    list(APPEND _dravix_programs_text "\ndravix-encode writes ACM files from any sound file libsndfile reads.")
  endif()
  dravix_debian_package(programs dravix SECTION sound
    SUMMARY "converter of ACM compressed audio to 16-bit PCM WAV"
    DESCRIPTION ${_dravix_programs_text})
  if(BUILD_SHARED_LIBS)
    dravix_debian_package(runtime libdravix${PROJECT_VERSION_MAJOR} SECTION libs LIBRARY
      SUMMARY "decoding library for ACM compressed audio"
      DESCRIPTION "libdravix decodes audio in the ACM compressed format to 16-bit samples in\n"
                  "the calling program, from files, memory or a read function, with exact\n"
                  "seeking. This package holds the shared library."
      NO_SHLIBDEPS_DEPENDS libgcc-s1 libstdc++6)
    set(_dravix_runtime runtime)
  else()
    set(_dravix_runtime)
  endif()
  dravix_debian_package(development libdravix-dev SECTION libdevel DEPENDS ${_dravix_runtime}
    SUMMARY "decoding library for ACM compressed audio (development files)"
    DESCRIPTION "libdravix decodes audio in the ACM compressed format to 16-bit samples in\n"
                "the calling program. This package holds what programs are built with: the\n"
                "C and C++ headers, the link library, the static library, the CMake package\n"
                "dravix and the pkg-config file dravix.pc.")

  # The GStreamer plugin's own package, where the plugin is built: the
  # install component "gstreamer" of plugins/gstreamer/CMakeLists.txt (the
  # plugin in GStreamer's plugin folder and the MIME entry). It holds the
  # library linked in, so it needs no libdravix package; its dependencies
  # (GLib, GStreamer, the C++ runtime) come from dpkg-shlibdeps.
  if(TARGET gstdravix)
    dravix_debian_package(gstreamer gstreamer1.0-dravix SECTION sound
      SUMMARY "GStreamer plugin for ACM compressed audio"
      DESCRIPTION "The dravix plugin lets every GStreamer player open ACM files directly:\n"
                  "a typefinder for audio/x-acm (also behind an SFAD prefix) and the\n"
                  "dravixdec element, which decodes to 16-bit samples with exact seeking,\n"
                  "segment seeks and the stream's duration. Files and pipes are read,\n"
                  "and file managers learn the type from its shared-mime-info entry.")
    set(CPACK_DEBIAN_GSTREAMER_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-base")
  endif()
  # tests/package/debian_package.py lints and unpacks every .deb CPack writes.
endif()

include(CPack)
