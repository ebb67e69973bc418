// nmi_handler: the core's side of an NMI, called by nmi_entry with the frame
// (RDI) and 0 (RSI), once per pass, with the kernel GS base and page tables
// in force.  The kernel's NMI gate does not lead to nmi_entry yet, so the
// layer never calls it here; it only counts.
#include <cstdint>

#include "entry/frame.h"

namespace kernel {
std::uint64_t nmi_passes = 0;
}

extern "C" void nmi_handler(entry::EntryFrame*, std::uint64_t) { ++kernel::nmi_passes; }
