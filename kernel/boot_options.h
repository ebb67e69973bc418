// The kernel command line: `features=NAME,NAME,...` names the start-up
// features for the patcher; `user_fault` makes the user program end in a
// general-protection fault instead of exiting (to see the trap report).
// The first word is the image's name, as the loader passes it.
#pragma once

#include <cstddef>

#include "entry/features.h"

namespace kernel {

struct BootOptions {
    entry::FeatureSet features;
    bool user_fault = false;
    // Set when the line has a word this kernel does not know: that word.
    const char* bad_word = nullptr;
    std::size_t bad_word_length = 0;
};

BootOptions parse_boot_options(const char* command_line);

}  // namespace kernel
