# x86-64 decoding on capstone, for the tools, the harness and the tests.
# Capstone comes along: an Instruction's id is its x86_insn.
add_library(disassembler STATIC disassembler.cpp)
target_include_directories(disassembler PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(disassembler PUBLIC PkgConfig::CAPSTONE)

# The static checker of the linked block and the layout listing.
add_library(block_check STATIC block_check.cpp site_places.cpp stub_check.cpp)
target_include_directories(block_check PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(block_check PUBLIC block_image disassembler)

add_executable(block_check_tool block_check_main.cpp)
set_target_properties(block_check_tool PROPERTIES OUTPUT_NAME block_check)
target_link_libraries(block_check_tool PRIVATE block_check)

add_executable(block_layout block_layout.cpp)
target_link_libraries(block_layout PRIVATE block_check)

# A block that breaks a rule fails the build: the check runs after every
# relink of the block or of the checker, and only a clean run leaves the stamp.
set(block_check_stamp ${CMAKE_CURRENT_BINARY_DIR}/block_check.stamp)
add_custom_command(OUTPUT ${block_check_stamp}
  COMMAND block_check_tool $<TARGET_FILE:entry_block>
  COMMAND ${CMAKE_COMMAND} -E touch ${block_check_stamp}
  DEPENDS block_check_tool entry_block
  COMMENT "Checking the layer's block"
  VERBATIM)
add_custom_target(block_check_run ALL DEPENDS ${block_check_stamp})
