// Which start-up features this processor can carry, from CPUID.
#pragma once

#include "entry/features.h"

namespace kernel {

// Null when the processor offers what `feature` needs; otherwise what it
// lacks, for the boot message.
const char* missing_for(entry::Feature feature);

// Turns on in CR4 what the chosen features need of the processor:
// FSGSBASE for gs_base_insns, PCIDE for asid_tagging.
void enable_for(entry::FeatureSet features);

}  // namespace kernel
