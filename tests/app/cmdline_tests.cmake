# Command line and program lookup, on every platform (the relaunch itself: tests/e2e).
add_executable(cmdline_test cmdline_test.cpp lookup_test.cpp)
target_link_libraries(cmdline_test PRIVATE pf_cmdline GTest::gtest_main)
if(WIN32)
  target_link_libraries(cmdline_test PRIVATE shell32)  # CommandLineToArgvW
  gtest_discover_tests(cmdline_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
else()
  gtest_discover_tests(cmdline_test DISCOVERY_MODE PRE_TEST)
endif()
