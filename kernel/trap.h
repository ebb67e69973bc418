// Stopping the machine with a report on the serial port.
#pragma once

#include <cstdint>

namespace kernel {

// What trap_common (trap_stubs.S) leaves on the stack.
struct TrapFrame {
    std::uint64_t cr3;  // in force at the trap, and again on a resume
    std::uint64_t r15, r14, r13, r12, r11, r10, r9, r8, rdi, rsi, rbp, rbx, rdx, rcx, rax;
    std::uint64_t vector, error_code;
    std::uint64_t rip, cs, rflags, rsp, ss;
};

[[noreturn]] void panic(const char* message);

}  // namespace kernel

extern "C" [[noreturn]] void trap_panic(const kernel::TrapFrame* frame);
// Resumes (returns) only after a 32-bit SYSCALL or SYSENTER that the
// processor refused with #UD or #GP: it says so on the serial port, skips the
// instruction and hands the caller abi::kEntryNotOffered in EAX.  Every
// other trap ends in trap_panic.
extern "C" void trap_handler(kernel::TrapFrame* frame);
