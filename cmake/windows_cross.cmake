# What the mingw cross build needs beyond the toolchain: tl::expected, the XmlLite import
# library mingw lacks, and GoogleTest built from Debian's sources with the same compiler.

# tl::expected is header-only. Its host package config would put all of /usr/include on the
# include path, so only the tl/ folder is copied into the build tree and used from there.
find_path(SES_TL_EXPECTED_ROOT tl/expected.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(COPY ${SES_TL_EXPECTED_ROOT}/tl DESTINATION ${CMAKE_BINARY_DIR}/tl-expected/include)
add_library(tl::expected INTERFACE IMPORTED)
set_target_properties(tl::expected PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/tl-expected/include)

# mingw-w64 ships xmllite.h but no import library for xmllite.dll: make one from its exports.
set(SES_XMLLITE_DEF ${CMAKE_BINARY_DIR}/xmllite/xmllite.def)
set(SES_XMLLITE_LIB ${CMAKE_BINARY_DIR}/xmllite/libxmllite.a)
file(WRITE ${SES_XMLLITE_DEF}
  "LIBRARY xmllite.dll\nEXPORTS\nCreateXmlReader\nCreateXmlReaderInputWithEncodingName\n")
execute_process(COMMAND ${CMAKE_DLLTOOL} -d ${SES_XMLLITE_DEF} -l ${SES_XMLLITE_LIB}
                RESULT_VARIABLE SES_DLLTOOL_RESULT)
if(NOT SES_DLLTOOL_RESULT EQUAL 0)
  message(FATAL_ERROR "${CMAKE_DLLTOOL} could not make the xmllite import library")
endif()
add_library(xmllite STATIC IMPORTED)
set_target_properties(xmllite PROPERTIES IMPORTED_LOCATION ${SES_XMLLITE_LIB})

# zlib (Debian's libz-mingw-w64-dev) decodes gzip answers. The static archive is named for
# FindZLIB on purpose: the import library next to it would make the executable need a
# zlib1.dll that Windows does not ship.
find_path(ZLIB_INCLUDE_DIR zlib.h REQUIRED)
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)

if(SES_TESTS)
  # Debian's libgtest-dev holds host libraries only; build GoogleTest for Windows instead.
  set(SES_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${SES_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    # Our warning flags are for our code, not GoogleTest's.
    set_property(TARGET ${lib} PROPERTY COMPILE_OPTIONS "")
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Test discovery runs the test executables, which needs Wine: do it when ctest runs them,
  # not at build time.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
