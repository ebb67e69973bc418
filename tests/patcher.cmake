add_executable(patcher_test patcher_test.cpp)
target_link_libraries(patcher_test PRIVATE core_patcher block_image disassembler GTest::gtest_main)
gtest_discover_tests(patcher_test)

# The patcher runs inside a kernel at boot: its library may need no symbol
# from outside itself (no library call, no compiler-inserted memcpy or memset).
add_test(NAME patcher_needs_no_outside_symbol COMMAND ${CMAKE_NM} -u $<TARGET_FILE:core_patcher>)
set_tests_properties(patcher_needs_no_outside_symbol PROPERTIES FAIL_REGULAR_EXPRESSION " U ")
