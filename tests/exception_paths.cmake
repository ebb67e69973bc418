# The common exception entry and the GS selector load, run on the machine
# harness through the tests' own stubs (snippets/exception_stubs.S), linked
# beside the layer into a block of their own.
add_executable(exception_stub_snippets
  ${PROJECT_SOURCE_DIR}/harness/core_standin.S
  ${CMAKE_CURRENT_SOURCE_DIR}/snippets/exception_stubs.S)
target_link_libraries(exception_stub_snippets PRIVATE entry_layer core_percpu entry_include)
set_target_properties(exception_stub_snippets PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C
  LINK_DEPENDS "${PROJECT_BINARY_DIR}/harness/block.ld;${ENTRY_LDS_DIR}/block.lds")
target_link_options(exception_stub_snippets PRIVATE -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_BINARY_DIR}/harness/block.ld
  -Wl,--section-start=.snippet.kernel=0xffffffff80a00000
  -Wl,--section-start=.snippet.user=0x400000
  -Wl,-z,noexecstack -Wl,--build-id=none)

foreach(suite common_exception gs_selector)
  add_executable(${suite}_test ${suite}_test.cpp)
  target_link_libraries(${suite}_test PRIVATE harness GTest::gtest_main)
  target_compile_definitions(${suite}_test PRIVATE
    EXCEPTION_STUBS_ELF="$<TARGET_FILE:exception_stub_snippets>")
  add_dependencies(${suite}_test exception_stub_snippets)
  gtest_discover_tests(${suite}_test)
endforeach()
