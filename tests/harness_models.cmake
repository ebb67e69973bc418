# The harness's processor models, each against its architectural rule, on
# snippets linked beside the layer into a block of their own.
add_executable(harness_model_snippets
  ${PROJECT_SOURCE_DIR}/harness/core_standin.S
  ${CMAKE_CURRENT_SOURCE_DIR}/snippets/harness_models.S)
target_link_libraries(harness_model_snippets PRIVATE entry_layer core_percpu entry_include)
set_target_properties(harness_model_snippets PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE C
  LINK_DEPENDS "${PROJECT_BINARY_DIR}/harness/block.ld;${ENTRY_LDS_DIR}/block.lds")
target_link_options(harness_model_snippets PRIVATE -nostdlib -static -no-pie
  -Wl,-T,${PROJECT_BINARY_DIR}/harness/block.ld
  -Wl,--section-start=.snippet.kernel=0xffffffff80a00000
  -Wl,--section-start=.snippet.user=0x400000
  -Wl,-z,noexecstack -Wl,--build-id=none)

add_executable(harness_models_test harness_models_test.cpp)
target_link_libraries(harness_models_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(harness_models_test PRIVATE
  HARNESS_MODEL_SNIPPETS_ELF="$<TARGET_FILE:harness_model_snippets>")
add_dependencies(harness_models_test harness_model_snippets)
gtest_discover_tests(harness_models_test)
