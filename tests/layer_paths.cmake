# The layer's paths, run on the machine harness for each feature combination
# that changes them.
foreach(suite syscall64 syscall32 return_paths frame_save stubs)
  add_executable(${suite}_test ${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE harness GTest::gtest_main)
  gtest_discover_tests(${suite}_test)
endforeach()
