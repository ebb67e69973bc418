// Privileged instructions and the machine's exit device.
#pragma once

#include <cstdint>

#include "layout.h"

namespace kernel::cpu {

inline constexpr std::uint32_t kMsrEfer = 0xc0000080;
inline constexpr std::uint32_t kMsrStar = 0xc0000081;
inline constexpr std::uint32_t kMsrLstar = 0xc0000082;
inline constexpr std::uint32_t kMsrCstar = 0xc0000083;
inline constexpr std::uint32_t kMsrFmask = 0xc0000084;
inline constexpr std::uint32_t kMsrSysenterCs = 0x174;
inline constexpr std::uint32_t kMsrSysenterEsp = 0x175;
inline constexpr std::uint32_t kMsrSysenterEip = 0x176;
// SYSCALL raises an invalid-opcode exception while this EFER bit is clear.
inline constexpr std::uint64_t kEferSce = 1 << 0;

// RFLAGS bits: trap, interrupt enable, direction, nested task and alignment check.
inline constexpr std::uint64_t kFlagTf = 1 << 8;
inline constexpr std::uint64_t kFlagIf = 1 << 9;
inline constexpr std::uint64_t kFlagDf = 1 << 10;
inline constexpr std::uint64_t kFlagNt = 1 << 14;
inline constexpr std::uint64_t kFlagAc = 1 << 18;

inline void outb(std::uint16_t port, std::uint8_t value) {
    // The Nd constraint allows an immediate port up to 255 and otherwise puts the port in DX.
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}
inline std::uint8_t inb(std::uint16_t port) {
    std::uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}
inline void outl(std::uint16_t port, std::uint32_t value) {
    asm volatile("outl %0, %1" : : "a"(value), "Nd"(port));
}
inline std::uint64_t rdmsr(std::uint32_t msr) {
    std::uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // RDMSR returns the high half in EDX and the low half in EAX; the cast comes before the shift
    // so that the high half is not lost.
    return static_cast<std::uint64_t>(hi) << 32 | lo;
}
// The memory clobber keeps the compiler from moving memory accesses across the write, which may
// change how later code runs, as with a GS base.
inline void wrmsr(std::uint32_t msr, std::uint64_t value) {
    asm volatile("wrmsr"
                 :
                 : "c"(msr), "a"(static_cast<std::uint32_t>(value)), "d"(static_cast<std::uint32_t>(value >> 32))
                 : "memory");
}
inline std::uint64_t read_cr2() {
    std::uint64_t v;
    asm volatile("movq %%cr2, %0" : "=r"(v));
    return v;
}
inline std::uint64_t read_cr3() {
    std::uint64_t v;
    asm volatile("movq %%cr3, %0" : "=r"(v));
    return v;
}
// Changes the address space, so the clobber makes pending stores finish under the old tables and
// later loads happen under the new ones. Code and stack must be mapped in both.
inline void write_cr3(std::uint64_t v) { asm volatile("movq %0, %%cr3" : : "r"(v) : "memory"); }
inline std::uint64_t read_cr4() {
    std::uint64_t v;
    asm volatile("movq %%cr4, %0" : "=r"(v));
    return v;
}
inline void write_cr4(std::uint64_t v) { asm volatile("movq %0, %%cr4" : : "r"(v) : "memory"); }
// While this bit is clear, RDGSBASE and WRGSBASE raise an invalid-opcode exception.
inline constexpr std::uint64_t kCr4FsGsBase = 1 << 16;

struct CpuidResult {
    std::uint32_t eax, ebx, ecx, edx;
};
// ECX is always loaded, because leaves such as 7 select their data by it and would otherwise
// depend on a leftover value.
inline CpuidResult cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0) {
    CpuidResult r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

inline std::uint64_t read_rflags() {
    std::uint64_t v;
    asm volatile("pushfq; popq %0" : "=r"(v));
    return v;
}

[[noreturn]] inline void halt() {
    // CLI keeps maskable interrupts from ending the HLT; an NMI still can, and the loop then halts
    // again.
    for (;;) asm volatile("cli; hlt");
}

// Exit statuses handed to QEMU's isa-debug-exit device, which ends QEMU with
// (status << 1) | 1.  A user program's own status is its count of failed
// checks, kept below these.
inline constexpr std::uint32_t kStatusPanic = 0x70;
// QEMU ends with 0xe3 for this one: 0x71 shifted left is 0xe2, plus 1.
inline constexpr std::uint32_t kStatusRefused = 0x71;
// One below kStatusPanic, so a status up to this value cannot be taken for a kernel one.
inline constexpr std::uint32_t kStatusUserLimit = 0x6f;

[[noreturn]] inline void exit_machine(std::uint32_t status) {
    outl(DEBUG_EXIT_PORT, status);
    halt();  // without the device, stop here
}

}  // namespace kernel::cpu
