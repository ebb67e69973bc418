// What the core owes the layer before the first entry, step by step.
#pragma once

#include <cstdint>

namespace kernel {

// Builds the kernel copy of the page tables and, when `isolated`, the user
// copy beside it; returns the kernel CR3 (bit 12 clear).  The tables are
// not yet in force.
std::uint64_t build_address_space(bool isolated);

// The address of processor `index`'s per-CPU area in the per-CPU window.
std::uint64_t per_cpu_area(unsigned index);

// The base of processor `index`'s second view of its LdtReturnArea (bits
// 16-31 clear), which both copies of the page tables map.
std::uint64_t ldt_view(unsigned index);

// Fills processor `index`'s per-CPU area from the template (its task-state
// segment, kernel_stack_top, spec_ctrl_shadow, the LdtReturnArea's two
// views) and its entry in per_cpu_base_table; returns its kernel GS base.
// `ldt_alias_skewed` sets bit 16 of ldt_fix_alias_base, for the boot that
// shows what the second view prevents.  Needs the kernel's own tables in
// force.
std::uint64_t setup_per_cpu(unsigned index, bool ldt_alias_skewed);

// EFER.SCE, the SYSCALL and SYSENTER MSRs, and the GS bases as the kernel
// runs: the kernel base in IA32_GS_BASE, the user's (0) in
// IA32_KERNEL_GS_BASE.  IA32_CSTAR names syscall32_refuse_entry when
// `refuse32`, else syscall32_entry; IA32_SYSENTER_CS stays 0 unless
// `sysenter`.
void setup_syscall(std::uint64_t kernel_gs_base, bool refuse32, bool sysenter);

}  // namespace kernel
