# The machine harness: the linked block on the emulator, with the processor
# models and the stand-in core's callbacks.
add_library(harness STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/emulator.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/machine.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/execution.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/models.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/delivery.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/trace.cpp
)
target_include_directories(harness PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(harness
  PUBLIC entry_include block_image disassembler PkgConfig::UNICORN
  PRIVATE core_patcher)
add_dependencies(harness entry_block)
