# The preserving pair, driven through the layer's stubs that use it, on the
# block the harness links.
add_executable(preserving_test preserving_test.cpp)
target_link_libraries(preserving_test PRIVATE harness GTest::gtest_main)
gtest_discover_tests(preserving_test)
