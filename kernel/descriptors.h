// The global and interrupt descriptor tables.
//
// GDT: the selectors the layer uses (0x10 kernel code, 0x18 kernel data,
// 0x23 user 32-bit code, 0x2b user data, 0x33 user 64-bit code), the 64-bit
// task-state segment at 0x40, the user program's local descriptor table at
// 0x50 and the per-CPU index descriptor 0x7b.  Every
// descriptor has its accessed bit set already: the processor reads the
// tables under the user copy of the page tables, which maps them read-only.
//
// IDT: every vector leads to the layer's stub that gates.cpp names for it.
// The NMI, the double fault, the machine check and the debug trap run on
// stacks of their own, since they can arrive where the layer runs on a user
// stack pointer; #NP, #SS and #GP too, since the layer's IRET can raise them
// with RSP in the read-only second view of the LdtReturnArea.
#pragma once

#include <cstdint>

namespace kernel {

inline constexpr std::uint16_t kTssSelector = 0x40;
inline constexpr std::uint16_t kLdtSelector = 0x50;

// Interrupt-stack-table slots.
inline constexpr unsigned kIstNmi = 1;
inline constexpr unsigned kIstDoubleFault = 2;
inline constexpr unsigned kIstMachineCheck = 3;
inline constexpr unsigned kIstDebug = 4;
inline constexpr unsigned kIstNotPresent = 5;
inline constexpr unsigned kIstStackFault = 6;
inline constexpr unsigned kIstProtection = 7;

// Loads the GDT, with its TSS descriptor pointing at `tss` and the 0x7b limit
// holding `cpu_index`, reloads the segment registers, and loads the IDT.  The
// task register is loaded separately (load_task_register), once the TSS is
// mapped and filled.
void load_descriptor_tables(std::uint64_t tss, unsigned cpu_index);
void load_task_register();

// Fills the user program's local descriptor table (user_abi.h has its
// selectors: a 16-bit writable stack segment at `stack_base`, a data segment
// at `data_base`, a code and a data segment that are not present) and loads
// it.  Every descriptor has its accessed bit set, as in the GDT.
void install_user_ldt(std::uint32_t stack_base, std::uint32_t data_base);

}  // namespace kernel
