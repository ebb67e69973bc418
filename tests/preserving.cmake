# The preserving pair, driven through the tests' own stand-in stubs, linked
# beside the layer and the stand-in core into a block of their own.
add_executable(preserving_snippets
  ${PROJECT_SOURCE_DIR}/harness/core_standin.S
  ${CMAKE_CURRENT_SOURCE_DIR}/snippets/preserving_stubs.S)
target_link_libraries(preserving_snippets PRIVATE entry_layer core_percpu entry_include)
set_target_properties(preserving_snippets PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C
  LINK_DEPENDS "${PROJECT_BINARY_DIR}/harness/block.ld;${ENTRY_LDS_DIR}/block.lds")
target_link_options(preserving_snippets PRIVATE -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_BINARY_DIR}/harness/block.ld
  -Wl,--section-start=.snippet.kernel=0xffffffff80a00000
  -Wl,-z,noexecstack -Wl,--build-id=none)

add_executable(preserving_test preserving_test.cpp)
target_link_libraries(preserving_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(preserving_test PRIVATE PRESERVING_SNIPPETS_ELF="$<TARGET_FILE:preserving_snippets>")
add_dependencies(preserving_test preserving_snippets)
gtest_discover_tests(preserving_test)
