/* RFLAGS bits the layer tests or sets. */
#ifndef ENTRY_RFLAGS_H
#define ENTRY_RFLAGS_H

#define RFLAGS_FIXED 0x2       /* bit 1, always set */
#define RFLAGS_TF    0x100
#define RFLAGS_IF    0x200
#define RFLAGS_DF    0x400
#define RFLAGS_NT    0x4000
#define RFLAGS_AC    0x40000

/* A SYSENTER caller with any of these set has its live flags reset to
 * RFLAGS_FIXED before the kernel runs on. */
#define RFLAGS_SYSENTER_RESET (RFLAGS_TF | RFLAGS_NT | RFLAGS_AC)

#ifndef __ASSEMBLER__
#include <cstdint>
namespace entry {
inline constexpr std::uint64_t kRflagsFixed = RFLAGS_FIXED;
inline constexpr std::uint64_t kRflagsIf = RFLAGS_IF;
inline constexpr std::uint64_t kRflagsSysenterReset = RFLAGS_SYSENTER_RESET;
static_assert(kRflagsSysenterReset == 0x44100);
}  // namespace entry
#endif
#endif
