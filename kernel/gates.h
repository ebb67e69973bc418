// Which stub of the layer each vector of the interrupt descriptor table
// reaches, on which stack, and from which privilege level software may raise
// it.  The table and the reasons for it are in gates.cpp.
#pragma once

#include <cstdint>

#include "descriptors.h"

namespace kernel::gates {

struct Gate {
    std::uint64_t target;  // 0: no gate (not present)
    unsigned ist;          // interrupt-stack-table slot, 0 for none
    unsigned dpl;          // the lowest privilege that INT n, INT3 or INTO may use it from
};

// The device vector of the local APIC timer.
inline constexpr std::uint8_t kTimerVector = 0x30;
// The local APIC's spurious-interrupt vector.
inline constexpr std::uint8_t kSpuriousVector = 0xff;

Gate gate_of(unsigned vector);

// The processor's name of vector 0-31 ("#GP"), "interrupt" above.
const char* vector_name(unsigned vector);
bool pushes_error_code(unsigned vector);

}  // namespace kernel::gates
