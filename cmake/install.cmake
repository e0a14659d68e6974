# Install rules, the CMake package that other projects find with
# find_package(trolvane), and the Debian package made by `cpack -G DEB`.
# Included at the end of the top CMakeLists.txt, once every target exists.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TROLVANE_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/trolvane")

# The public headers use std::span, so whoever includes them needs C++20.
target_compile_features(trolvane_decode INTERFACE cxx_std_20)
target_compile_features(trolvane_strutil INTERFACE cxx_std_20)
target_compile_features(trolvane_layout INTERFACE cxx_std_20)
target_compile_features(trolvane_guess INTERFACE cxx_std_20)

install(TARGETS trolvane trolvane-copybook RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# Installed as libtrolvane_decode.a and so on; other projects name them as
# the package exports them: trolvane::decode, trolvane::strutil,
# trolvane::layout, trolvane::layout_guess (the same names as in this tree).
set_target_properties(trolvane_decode PROPERTIES EXPORT_NAME decode)
set_target_properties(trolvane_strutil PROPERTIES EXPORT_NAME strutil)
set_target_properties(trolvane_layout PROPERTIES EXPORT_NAME layout)
set_target_properties(trolvane_guess PROPERTIES EXPORT_NAME layout_guess)
install(TARGETS trolvane_decode trolvane_strutil trolvane_layout trolvane_guess EXPORT trolvaneTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
# The libraries keep their headers in an include/trolvane/ folder of their own;
# installed, they share one. Their detail/ headers, the hooks that tests and
# fuzz targets use, stay behind.
install(DIRECTORY decode/include/trolvane strutil/include/trolvane layout/include/trolvane
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h"
  PATTERN "detail" EXCLUDE)
# The man pages' footer names the project's version (major.minor), filled in here.
set(TROLVANE_MAN_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
foreach(page trolvane.1 trolvane-copybook.1)
  configure_file(man/${page} "${CMAKE_CURRENT_BINARY_DIR}/man/${page}" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/man/${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endforeach()

install(EXPORT trolvaneTargets
  NAMESPACE trolvane::
  DESTINATION "${TROLVANE_CMAKE_DIR}")
configure_package_config_file(cmake/trolvaneConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/trolvaneConfig.cmake"
  INSTALL_DESTINATION "${TROLVANE_CMAKE_DIR}")
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/trolvaneConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/trolvaneConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/trolvaneConfigVersion.cmake"
  DESTINATION "${TROLVANE_CMAKE_DIR}")

# A project outside this tree builds and runs examples/convert_buffer.cpp
# against an installed copy: proves the headers, the libraries and the
# package config are complete.
# The consumer uses this build's compiler and link options, so that it also
# links against libraries built with sanitizers.
if(TROLVANE_BUILD_TESTS)
  get_directory_property(consumer_link_options LINK_OPTIONS)
  list(JOIN consumer_link_options " " consumer_link_options)
  add_test(NAME install.consumer
    COMMAND "${CMAKE_COMMAND}"
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_BINARY_DIR}/consumer-check
      -DGENERATOR=${CMAKE_GENERATOR}
      -DCONFIG=$<CONFIG>
      -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DLINK_FLAGS=${consumer_link_options}"
      -P "${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/check_consumer.cmake")
endif()

# Debian package.
set(TROLVANE_PACKAGE_MAINTAINER "trolvane developers <trolvane@example.org>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME "trolvane")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "trolvane developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "convert mainframe EBCDIC records with packed-decimal fields to ASCII")
# CPack puts the summary on the first line and indents this text below it.
set(CPACK_PACKAGE_DESCRIPTION
  "trolvane reads a file of mainframe records (EBCDIC text with COMP-3
packed-decimal fields among it) and writes a readable ASCII file, one line
per record when a record length is given. Packed fields are written as a
sign followed by all their digits.

The package also holds the decode library, its C++ headers and a CMake
package config, for converting buffers from other programs.")
# The Python package (python/) goes in the same Debian package; its module is
# built for this interpreter's version.
if(TARGET trolvane_core)
  string(APPEND CPACK_PACKAGE_DESCRIPTION "

The Python package trolvane (for Python ${TROLVANE_PYTHON_VERSION}) converts
in memory, decodes records by copybook into dicts and pandas DataFrames, and
runs over many files on a Dask cluster (trolvane.dask).")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${TROLVANE_PYTHON_RELATION}")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pandas, python3-dask, python3-distributed")
endif()
set(CPACK_PACKAGE_CONTACT "${TROLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TROLVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR "DEB")
else()
  set(CPACK_GENERATOR "ZIP")
endif()
include(CPack)
