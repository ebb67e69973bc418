# The common exception entry and the GS selector load, run on the machine
# harness through the layer's stubs, with the tests' snippets
# (snippets/exception_stubs.S) linked beside the layer into a block of their
# own.
add_snippet_block(exception_stub_snippets ${CMAKE_CURRENT_SOURCE_DIR}/snippets/exception_stubs.S)

foreach(suite common_exception gs_selector)
  add_executable(${suite}_test ${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE harness GTest::gtest_main)
  target_compile_definitions(${suite}_test PRIVATE
    EXCEPTION_STUBS_ELF="$<TARGET_FILE:exception_stub_snippets>")
  add_dependencies(${suite}_test exception_stub_snippets)
  gtest_discover_tests(${suite}_test)
endforeach()
