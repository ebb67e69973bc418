// Where the harness puts things in the emulated machine, and the values it
// holds for the processor's system-call registers.  Everything here is known
// when the harness is built; the block's own addresses come from its ELF.
#pragma once

#include <cstdint>

#include "entry/cr3.h"
#include "entry/percpu.h"
#include "entry/selectors.h"

namespace harness {

inline constexpr unsigned kCpuCount = 2;
inline constexpr std::uint64_t kPageSize = 0x1000;

// User memory: code (the snippets' user section links here), then a stack.
inline constexpr std::uint64_t kUserCodeBase = 0x400000;
inline constexpr std::uint64_t kUserCodeSize = 0x100000;
inline constexpr std::uint64_t kUserStackBase = 0x7ffffff00000;
inline constexpr std::uint64_t kUserStackSize = 0x10000;
inline constexpr std::uint64_t kUserStackTop = kUserStackBase + kUserStackSize;
inline constexpr std::uint64_t kUserGsBase = 0x00007f0000001000;

// Kernel code outside the layer, for frames that return to kernel mode:
// INT3 throughout, so it is only ever a place to resume.
inline constexpr std::uint64_t kKernelCodeBase = 0xffffffff80e00000;
inline constexpr std::uint64_t kKernelCodeSize = 0x10000;

// A page of the harness's own: the IRETQ with which it enters user mode, and
// the stack that IRETQ pops.  Never part of a run.
inline constexpr std::uint64_t kStubBase = 0xffffffff80f00000;
inline constexpr std::uint64_t kStubSize = 2 * kPageSize;

// Each processor's area: its copy of the per-CPU template first, then its
// descriptor tables and stacks, each on pages of its own with unmapped
// guard pages between them.
inline constexpr std::uint64_t kCpuAreaBase = 0xffffc90000000000;
inline constexpr std::uint64_t kCpuAreaStride = 0x1000000;

struct CpuSpan {
    std::uint64_t offset;  // from the processor's area
    std::uint64_t size;
};
inline constexpr CpuSpan kPerCpuSpan{0x00000, entry::kPerCpuSize};
inline constexpr CpuSpan kGdtSpan{0x04000, kPageSize};
inline constexpr CpuSpan kLdtSpan{0x06000, kPageSize};
inline constexpr CpuSpan kLdtWriteViewSpan{0x08000, kPageSize};
inline constexpr CpuSpan kTrampolineSpan{0x0a000, kPageSize};
inline constexpr CpuSpan kKernelStackSpan{0x0c000, 0x4000};
inline constexpr CpuSpan kNmiStackSpan{0x12000, 0x2000};  // IST 1
inline constexpr CpuSpan kIst2Span{0x16000, kPageSize};
inline constexpr CpuSpan kIst3Span{0x18000, kPageSize};
inline constexpr CpuSpan kSysenterStackSpan{0x1a000, kPageSize};  // IA32_SYSENTER_ESP, under both tables
inline constexpr unsigned kNmiIst = 1;
inline constexpr unsigned kIstCount = 3;

// The LdtReturnArea's second view: one 4 GiB window per processor, with
// bits 16-31 of its base clear.
inline constexpr std::uint64_t kLdtAliasBase = 0xffffea0000000000;
inline constexpr std::uint64_t kLdtAliasStride = 0x100000000;
inline constexpr std::uint64_t kLdtAliasStep = 0x10000;
static_assert((kLdtAliasBase & LDT_ALIAS_BASE_MUST_BE_CLEAR) == 0);

// Global descriptor table, as the core lays it out for every processor.
inline constexpr unsigned kGdtEntries = 16;
inline constexpr std::uint16_t kTssSelector = 0x38;  // 64-bit TSS, two slots
inline constexpr std::uint16_t kLdtSelector = 0x48;  // the LDT, two slots
// Local descriptor table: slot 1 is a DPL-3 data segment, a stack selector
// with the table-indicator bit.
inline constexpr std::uint16_t kLdtStackSelector = 0x0f;
inline constexpr unsigned kLdtEntries = 2;
// Bits 12-19 of the 0x7b limit: not the processor index, so the layer must
// mask them off.
inline constexpr std::uint32_t kCpuIndexLimitHigh = 0xa5000;

// Page tables are not modelled; CR3 only carries the bits the layer uses.
// The kernel copy of the pair is on an 8 KiB boundary.
inline constexpr std::uint64_t kKernelCr3 = 0x2000000;
static_assert((kKernelCr3 & (entry::kCr3UserTable | entry::kCr3UserAsid)) == 0);

// IA32_STAR: SYSCALL loads CS from bits 32-47, SYSRET derives the user
// selectors from bits 48-63.
inline constexpr std::uint64_t kStar =
    (std::uint64_t{entry::kUser32Cs} << 48) | (std::uint64_t{entry::kKernelCs} << 32);

// RFLAGS bits.
inline constexpr std::uint64_t kFlagReserved1 = 1u << 1;
inline constexpr std::uint64_t kFlagTf = 1u << 8;
inline constexpr std::uint64_t kFlagIf = 1u << 9;
inline constexpr std::uint64_t kFlagDf = 1u << 10;
inline constexpr std::uint64_t kFlagIopl = 3u << 12;
inline constexpr std::uint64_t kFlagNt = 1u << 14;
inline constexpr std::uint64_t kFlagRf = 1u << 16;
inline constexpr std::uint64_t kFlagAc = 1u << 18;
// IA32_FMASK: the flags SYSCALL clears.
inline constexpr std::uint64_t kFmask = kFlagTf | kFlagIf | kFlagDf | kFlagIopl | kFlagNt | kFlagRf | kFlagAc;
// The flags SYSRET takes from R11; the others are cleared, bit 1 is set.
inline constexpr std::uint64_t kSysretFlagsMask = 0x3c7fd7;

}  // namespace harness
