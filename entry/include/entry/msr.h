/* Model-specific registers the layer reads or writes. */
#ifndef ENTRY_MSR_H
#define ENTRY_MSR_H

// Defines register numbers as macros that assembly can use, then derives typed 32-bit C++
// constants from the same macros, so the two cannot drift apart.
#define MSR_SPEC_CTRL      0x48
#define SPEC_CTRL_IBRS     0x1
#define MSR_GS_BASE        0xc0000101
#define MSR_KERNEL_GS_BASE 0xc0000102

#ifndef __ASSEMBLER__
#include <cstdint>
namespace entry {
inline constexpr std::uint32_t kMsrSpecCtrl = MSR_SPEC_CTRL;
inline constexpr std::uint32_t kMsrGsBase = MSR_GS_BASE;
inline constexpr std::uint32_t kMsrKernelGsBase = MSR_KERNEL_GS_BASE;
}  // namespace entry
#endif
#endif
