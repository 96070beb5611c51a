# SPDX-License-Identifier: MIT
# Install rules of the decoding library (the target dravix_lib of the
# top-level CMakeLists.txt): the library to lib/, its headers to
# include/dravix/, the CMake package dravix (target dravix::dravix, and
# dravix::dravix_static beside a shared one) and the pkg-config file
# dravix.pc. Both find the install wherever its prefix is
# moved, since they locate the prefix from their own place.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DRAVIX_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/dravix")

# The install components, which the packages are made of
# (cmake/packaging.cmake): runtime (the shared library: the .so with its
# soname, the DLL) and development (everything a program is built with).
set(DRAVIX_LIBRARY_TARGETS dravix_lib)
if(TARGET dravix_lib_static)
  list(APPEND DRAVIX_LIBRARY_TARGETS dravix_lib_static)
endif()
install(TARGETS ${DRAVIX_LIBRARY_TARGETS} EXPORT dravixTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES
  "${CMAKE_CURRENT_SOURCE_DIR}/include/dravix/dravix.h"
  "${CMAKE_CURRENT_SOURCE_DIR}/include/dravix/dravix.hpp"
  "${CMAKE_CURRENT_SOURCE_DIR}/include/dravix/dravix_export.h"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/dravix" COMPONENT development)
install(EXPORT dravixTargets NAMESPACE dravix:: FILE dravixTargets.cmake DESTINATION "${DRAVIX_PACKAGE_DIR}"
  COMPONENT development)
# The DLL's export list, from which MSVC's lib /def:dravix.def makes an
# import library.
if(WIN32 AND BUILD_SHARED_LIBS)
  install(FILES "${PROJECT_BINARY_DIR}/src/library/dravix.def" DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT development)
endif()

configure_package_config_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/dravixConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/package/dravixConfig.cmake"
  INSTALL_DESTINATION "${DRAVIX_PACKAGE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/package/dravixConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/dravixConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/package/dravixConfigVersion.cmake"
  DESTINATION "${DRAVIX_PACKAGE_DIR}" COMPONENT development)

# dravix.pc: the prefix is found from the file's own directory. A static
# library needs the C++ runtime on a C program's link line (pkg-config
# --static), and DRAVIX_STATIC for the headers.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(DRAVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH DRAVIX_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" DRAVIX_PC_UP "${DRAVIX_PC_UP}")
  set(DRAVIX_PC_PREFIX "\${pcfiledir}/${DRAVIX_PC_UP}")
endif()
set(DRAVIX_PC_CFLAGS "")
set(DRAVIX_PC_LIBS_PRIVATE "")
if(NOT BUILD_SHARED_LIBS)
  set(DRAVIX_PC_CFLAGS " -DDRAVIX_STATIC")
endif()
if(NOT BUILD_SHARED_LIBS OR TARGET dravix_lib_static)
  foreach(runtime IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
    if(NOT runtime MATCHES "^(c|gcc|gcc_s|gcc_eh)$")
      string(APPEND DRAVIX_PC_LIBS_PRIVATE " -l${runtime}")
    endif()
  endforeach()
endif()
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/dravix.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/package/dravix.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/dravix.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
  COMPONENT development)
