# The cost of every path through the layer, per feature set.  The routines
# the core calls are entered through the callers that the tests link beside
# the layer, so it runs on their blocks as well.
add_executable(path_costs path_costs.cpp)
target_link_libraries(path_costs PRIVATE harness)
target_compile_definitions(path_costs PRIVATE
  EXCEPTION_STUBS_ELF="$<TARGET_FILE:exception_stub_snippets>"
  GADGET_CALLS_ELF="$<TARGET_FILE:gadget_snippets>")
add_dependencies(path_costs exception_stub_snippets gadget_snippets)

# Not a verdict on any figure: the table can be made, filling the no-op runs
# shortens every path that passes one, and it changes nothing but padding.
add_test(NAME path_costs COMMAND path_costs --check)
