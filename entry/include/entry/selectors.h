/* Segment selectors the layer pushes, compares and tests.  The descriptors
 * behind them belong to the core. */
#ifndef ENTRY_SELECTORS_H
#define ENTRY_SELECTORS_H

#define KERNEL_CS        0x10   /* index 2, kernel 64-bit code */
#define KERNEL_DS        0x18   /* index 3, kernel data and stack */
#define USER32_CS        0x23   /* index 4, user 32-bit code */
#define USER_DS          0x2b   /* index 5, user data and stack */
#define USER_CS          0x33   /* index 6, user 64-bit code */
#define CPU_INDEX_SEL    0x7b   /* index 15, limit bits 0-11 = processor index */
#define CPU_INDEX_MASK   0xfff

#define SELECTOR_RPL_MASK 0x3
#define SELECTOR_TI       0x4   /* table indicator: local descriptor table */

#ifndef __ASSEMBLER__
#include <cstdint>
namespace entry {
inline constexpr std::uint16_t kKernelCs = KERNEL_CS;
inline constexpr std::uint16_t kKernelDs = KERNEL_DS;
inline constexpr std::uint16_t kUser32Cs = USER32_CS;
inline constexpr std::uint16_t kUserDs = USER_DS;
inline constexpr std::uint16_t kUserCs = USER_CS;
inline constexpr std::uint16_t kCpuIndexSel = CPU_INDEX_SEL;
inline constexpr std::uint32_t kCpuIndexMask = CPU_INDEX_MASK;
inline constexpr unsigned kMaxCpuIndex = CPU_INDEX_MASK;
/* SYSRET derives 32-bit code, data and 64-bit code from one base. */
static_assert(kUserDs == kUser32Cs + 8 && kUserCs == kUser32Cs + 16);
static_assert((kCpuIndexSel >> 3) == 15 && (kCpuIndexSel & 3) == 3);
}  // namespace entry
#endif
#endif
