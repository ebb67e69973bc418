// The registers around one system call, as the probe loads and finds them.
#pragma once

#define RF_RAX 0x00
#define RF_RBX 0x08
#define RF_RCX 0x10
#define RF_RDX 0x18
#define RF_RSI 0x20
#define RF_RDI 0x28
#define RF_RBP 0x30
#define RF_RSP 0x38
#define RF_R8 0x40
#define RF_R9 0x48
#define RF_R10 0x50
#define RF_R11 0x58
#define RF_R12 0x60
#define RF_R13 0x68
#define RF_R14 0x70
#define RF_R15 0x78
#define RF_RFLAGS 0x80
#define RF_SS 0x88

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

struct RegisterFile {
    std::uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp, r8, r9, r10, r11, r12, r13, r14, r15, rflags;
    std::uint64_t ss;  // stored by the 32-bit probes only
};
static_assert(offsetof(RegisterFile, rbx) == RF_RBX && offsetof(RegisterFile, rsp) == RF_RSP &&
              offsetof(RegisterFile, r8) == RF_R8 && offsetof(RegisterFile, r15) == RF_R15 &&
              offsetof(RegisterFile, rflags) == RF_RFLAGS && offsetof(RegisterFile, ss) == RF_SS);

extern "C" {
// Loads every general register but RSP, and RFLAGS, from `in`; executes
// SYSCALL; stores every general register and RFLAGS as found after it into
// `out` (out->rsp: RSP after the call).  `rsp_at_call` receives RSP as it
// was at the SYSCALL.  Returns with DF and AC clear.
void syscall_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_call);
// The address right after the probe's SYSCALL: what RCX must hold.
extern char syscall_probe_return[];
// The same call from the 32-bit code segment: SYSCALL for way 0, SYSENTER
// for way 1.  `in`'s R8-R15 are loaded before the switch to 32-bit code,
// `out`'s R8-R15 are those found after the switch back; of the other
// registers only the low halves are loaded and stored.
void compat_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_call, unsigned way);
// Where each way resumes after the call (the SYSENTER caller's EDX).
extern char compat_syscall_return[], compat_sysenter_return[];
// The same from the 32-bit code segment on the local descriptor table's
// 16-bit stack segment, with ESP = in->rsp; ways 0 and 1 as compat_probe,
// way 2 raises a breakpoint (INT3, resumed at compat_breakpoint_resume,
// right after it), way 3 waits, touching only the flags, from
// compat_timer_wait to compat_timer_resume until timer_probe_flag is set.
// `out->ss` receives SS as it was after the event.
void ldt_stack_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_call, unsigned way);
extern char compat_breakpoint_resume[], compat_timer_wait[], compat_timer_resume[];
// The instruction at which the user program faults when asked to.
extern char user_fault_instruction[];
}
#endif
