// The kernel command line: `features=NAME,NAME,...` names the start-up
// features for the patcher; `user_fault` makes the user program end in a
// general-protection fault instead of exiting (to see the trap report);
// `syscall32_refuse` points IA32_CSTAR at syscall32_refuse_entry instead of
// syscall32_entry; `no_sysenter` leaves IA32_SYSENTER_CS at 0, so that
// SYSENTER faults as on a processor that does not offer it;
// `ldt_alias_skewed` (a test of the boot checks, never for use) sets bit 16
// of ldt_fix_alias_base, so that the return to an LDT stack segment runs its
// IRET where bits 16-31 differ from the user stack pointer's.
// The first word is the image's name, as the loader passes it.
#pragma once

#include <cstddef>

#include "entry/features.h"

namespace kernel {

struct BootOptions {
    entry::FeatureSet features;
    bool user_fault = false;
    bool syscall32_refuse = false;
    bool no_sysenter = false;
    bool ldt_alias_skewed = false;
    // Set when the line has a word this kernel does not know: that word.
    const char* bad_word = nullptr;
    std::size_t bad_word_length = 0;
};

BootOptions parse_boot_options(const char* command_line);

}  // namespace kernel
