# The gadgets and small routines, called by the snippets of their own that
# are linked beside the layer.
add_executable(gadget_snippets
  ${PROJECT_SOURCE_DIR}/harness/core_standin.S
  ${CMAKE_CURRENT_SOURCE_DIR}/snippets/gadget_calls.S)
target_link_libraries(gadget_snippets PRIVATE entry_layer core_percpu entry_include)
set_target_properties(gadget_snippets PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C
  LINK_DEPENDS "${PROJECT_BINARY_DIR}/harness/block.ld;${ENTRY_LDS_DIR}/block.lds")
target_link_options(gadget_snippets PRIVATE -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_BINARY_DIR}/harness/block.ld
  -Wl,--section-start=.snippet.kernel=0xffffffff80a00000
  -Wl,-z,noexecstack -Wl,--build-id=none)

add_executable(gadgets_test gadgets_test.cpp)
target_link_libraries(gadgets_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(gadgets_test PRIVATE GADGET_SNIPPETS_ELF="$<TARGET_FILE:gadget_snippets>")
add_dependencies(gadgets_test gadget_snippets)
gtest_discover_tests(gadgets_test)
