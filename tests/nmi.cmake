# nmi_entry on the machine harness: its cases, and the sweep that requests an
# NMI at every instruction boundary of every path of the layer.
add_executable(nmi_test nmi_test.cpp)
target_link_libraries(nmi_test PRIVATE harness GTest::gtest_main)
gtest_discover_tests(nmi_test)

# The sweep: one test per path and feature set, so that ctest spreads them
# over the cores.
add_executable(nmi_sweep_test nmi_sweep_test.cpp)
target_link_libraries(nmi_sweep_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(nmi_sweep_test PRIVATE EXCEPTION_STUBS_ELF="$<TARGET_FILE:exception_stub_snippets>")
add_dependencies(nmi_sweep_test exception_stub_snippets)
gtest_discover_tests(nmi_sweep_test PROPERTIES LABELS nmi_sweep TIMEOUT 600)
