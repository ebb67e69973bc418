// What nmi_handler (nmi.cpp) saw, for the kernel's NMI checks.
#pragma once

#include <cstdint>

#include "entry/frame.h"

namespace kernel::nmi {

inline constexpr unsigned kMaxPasses = 4;

struct Pass {
    std::uint64_t frame;  // RDI
    std::uint64_t code;   // RSI
    entry::EntryFrame copy;
    std::uint64_t flags;  // RFLAGS in the handler
    std::uint64_t latest_rip;  // the saved RIP of the latest NMI, at the NMI stack's top
};

struct Record {
    unsigned passes = 0;
    Pass pass[kMaxPasses];
};

// Forgets the passes so far; with `nested`, the next pass sends a second NMI
// and ends the hold with a breakpoint, so that it arrives during that pass.
void expect(bool nested);
const Record& record();

using UserWritable = bool (*)(std::uint64_t start, std::uint64_t length);
// The system call kArmNmi: an NMI comes, while the user program runs, from
// the legacy timer through the local APIC's LINT0; nmi_handler records it
// and sets the program's byte when it struck code in [rsi, rdx), and sends
// it again when it struck elsewhere.
std::int64_t arm_for_user(const entry::EntryFrame& f, UserWritable user_writable);

}  // namespace kernel::nmi
