# Third-party libraries for both builds. Linux takes Debian's packages; the Windows build compiles
# GoogleTest from Debian's source tree, TinyXML from Debian's source package (fetched by ./quill
# into QUILL_TINYXML_SOURCE) and Duktape from duktape-dev's duktape.c.

find_package(Threads REQUIRED)

# TinyXML compiled from its source: always for Windows, and on Linux when QUILL_TINYXML_SOURCE is
# given, so that the sanitizer and fuzzing builds instrument the parser that reads page input.
set(QUILL_TINYXML_SOURCE "" CACHE PATH "Unpacked Debian tinyxml source package")
if(EXISTS "${QUILL_TINYXML_SOURCE}/tinyxml.h")
  add_library(tinyxml STATIC
    ${QUILL_TINYXML_SOURCE}/tinyxml.cpp ${QUILL_TINYXML_SOURCE}/tinystr.cpp
    ${QUILL_TINYXML_SOURCE}/tinyxmlerror.cpp ${QUILL_TINYXML_SOURCE}/tinyxmlparser.cpp)
  target_compile_definitions(tinyxml PUBLIC TIXML_USE_STL)
  target_include_directories(tinyxml SYSTEM PUBLIC ${QUILL_TINYXML_SOURCE})
  add_library(TinyXML::tinyxml ALIAS tinyxml)
endif()

if(WIN32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()

  if(NOT EXISTS "${QUILL_TINYXML_SOURCE}/tinyxml.h")
    message(FATAL_ERROR "QUILL_TINYXML_SOURCE must name the unpacked tinyxml source (./quill fetches it)")
  endif()

  add_library(duktape STATIC /usr/share/duktape/duktape.c)
  target_include_directories(duktape SYSTEM PUBLIC /usr/share/duktape)
  add_library(Duktape::duktape ALIAS duktape)

  # Everything the DLL and the test programs need is linked in; they import only system DLLs.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(GTest REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET TinyXML::tinyxml)
    pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
    add_library(TinyXML::tinyxml ALIAS PkgConfig::TINYXML)
    # Debian builds its libtinyxml with the STL interface; users must agree on the class layout.
    set_property(TARGET PkgConfig::TINYXML APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)
  endif()
  pkg_check_modules(DUKTAPE REQUIRED IMPORTED_TARGET duktape)
  add_library(Duktape::duktape ALIAS PkgConfig::DUKTAPE)
  if(QUILL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
