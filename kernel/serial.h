// The first serial port, written by polling: every message of the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel::serial {

void init();
void put(char c);
void write(const char* text);
void write(const char* text, std::size_t length);
void hex(std::uint64_t value);  // 0x followed by the digits, no padding
void dec(std::uint64_t value);

}  // namespace kernel::serial
