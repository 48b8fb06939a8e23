# Command line and program lookup, on every platform.
add_executable(cmdline_test cmdline_test.cpp lookup_test.cpp)
target_link_libraries(cmdline_test PRIVATE pf_cmdline GTest::gtest_main)
if(WIN32)
  target_link_libraries(cmdline_test PRIVATE shell32)  # CommandLineToArgvW
  gtest_discover_tests(cmdline_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
  # The relaunch tests start the built program and watch its processes: POSIX's (tests/wine
  # drives the Windows program from outside).
  return()
endif()
gtest_discover_tests(cmdline_test DISCOVERY_MODE PRE_TEST)

# Runs the built program in fresh directories and checks what it writes, what it starts and how
# it ends.
add_executable(relaunch_e2e_test relaunch_e2e_test.cpp)
target_compile_definitions(relaunch_e2e_test PRIVATE PF_PROGRAM="$<TARGET_FILE:portForward>")
add_dependencies(relaunch_e2e_test portForward)
target_link_libraries(relaunch_e2e_test PRIVATE GTest::gtest_main)
gtest_discover_tests(relaunch_e2e_test DISCOVERY_MODE PRE_TEST)
