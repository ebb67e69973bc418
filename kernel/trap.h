// Stopping the machine with a report on the serial port.
#pragma once

#include <cstdint>

namespace kernel {

// What trap_common (trap_stubs.S) leaves on the stack.
struct TrapFrame {
    std::uint64_t vector, error_code;
    std::uint64_t rip, cs, rflags, rsp, ss;
};

[[noreturn]] void panic(const char* message);

}  // namespace kernel

extern "C" [[noreturn]] void trap_panic(const kernel::TrapFrame* frame);
