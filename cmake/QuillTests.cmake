# For the tests that run the programs by command: run_prefix goes before a program's path (Wine
# on the Windows build), platform is what QUILL_PLATFORM tells the scripts.
if(WIN32)
  set(run_prefix "wine ")
  set(platform windows)
else()
  set(run_prefix "")
  set(platform linux)
endif()

# quill_gtest(NAME SOURCES ... [LIBS ...]): one GoogleTest program, registered with CTest. On the
# Windows build CTest runs it through the cross-compiling emulator (Wine).
function(quill_gtest name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_LIBS} quill_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QUILL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  quill_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

# quill_private_wine_prefix(TEST): on the Windows build, TEST runs in a Wine prefix of its own,
# copied from the run's template before it and removed after it (tests/listing/private_prefix.sh).
# For programs that change what other programs sharing the run's prefix would see: Wine's
# registry stores do not stand two processes writing "MY" at once, and Wine files every imported
# PKCS#12 key in the user's default container, which a test's clean-up then deletes.
function(quill_private_wine_prefix test)
  if(NOT WIN32)
    return()
  endif()
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/wineprefix-${test})
  set(script ${PROJECT_SOURCE_DIR}/tests/listing/private_prefix.sh)
  add_test(NAME ${test}_prefix_setup COMMAND bash ${script} setup ${prefix})
  add_test(NAME ${test}_prefix_cleanup COMMAND bash ${script} cleanup ${prefix})
  set_tests_properties(${test}_prefix_setup PROPERTIES FIXTURES_SETUP ${test}_prefix TIMEOUT 300)
  set_tests_properties(${test}_prefix_cleanup PROPERTIES FIXTURES_CLEANUP ${test}_prefix)
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED ${test}_prefix
                                          ENVIRONMENT "WINEPREFIX=${prefix}")
endfunction()
