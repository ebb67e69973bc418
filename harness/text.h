// Readable forms of the harness's values, for failure messages.
#pragma once

#include <cstdint>
#include <string>

#include "entry/features.h"
#include "harness/trace.h"

namespace harness {

class Machine;

std::string hex(std::uint64_t v);
std::string features_text(entry::FeatureSet features);  // "table_isolation|asid_tagging", or "none"
std::string registers_text(const Registers& r);          // several lines, indented
std::string event_text(const TraceEvent& e, const Machine& m);

}  // namespace harness
