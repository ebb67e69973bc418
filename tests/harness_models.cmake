# The harness's processor models, each against its architectural rule, on
# snippets linked beside the layer into a block of their own.
add_snippet_block(harness_model_snippets ${CMAKE_CURRENT_SOURCE_DIR}/snippets/harness_models.S)

add_executable(harness_models_test harness_models_test.cpp)
target_link_libraries(harness_models_test PRIVATE harness GTest::gtest_main)
target_compile_definitions(harness_models_test PRIVATE
  HARNESS_MODEL_SNIPPETS_ELF="$<TARGET_FILE:harness_model_snippets>")
add_dependencies(harness_models_test harness_model_snippets)
gtest_discover_tests(harness_models_test)
