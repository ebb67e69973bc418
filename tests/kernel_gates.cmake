# The reference kernel's vector table, built for the host.
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/kernel/gates.cpp)
  return()
endif()
add_executable(kernel_gates_test kernel_gates_test.cpp ${PROJECT_SOURCE_DIR}/kernel/gates.cpp)
target_include_directories(kernel_gates_test PRIVATE ${PROJECT_SOURCE_DIR}/kernel)
target_link_libraries(kernel_gates_test PRIVATE entry_include GTest::gtest_main)
gtest_discover_tests(kernel_gates_test)
