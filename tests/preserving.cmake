# The preserving pair, driven through the layer's stubs that use it, with the
# tests' kernel snippets (snippets/preserving_snippets.S) linked beside the
# layer into a block of their own.
add_snippet_block(preserving_snippets ${CMAKE_CURRENT_SOURCE_DIR}/snippets/preserving_snippets.S)

add_executable(preserving_test preserving_test.cpp)
target_link_libraries(preserving_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(preserving_test PRIVATE PRESERVING_SNIPPETS_ELF="$<TARGET_FILE:preserving_snippets>")
add_dependencies(preserving_test preserving_snippets)
gtest_discover_tests(preserving_test)
