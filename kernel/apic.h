// The local APIC, in xAPIC mode through its MMIO page: the timer that
// interrupts user code and the kernel through a device vector stub.
#pragma once

#include <cstdint>

namespace kernel::apic {

inline constexpr std::uint64_t kPhysBase = 0xfee00000;
// Where the kernel copy of the page tables maps the APIC's page (the user copy
// does not).
inline constexpr std::uint64_t kWindow = 0xffff8f0000000000;

// Software-enables the APIC with the spurious vector and masks the timer.
// Needs the kernel tables in force.
void init(std::uint8_t spurious_vector);
// One interrupt at `vector` after `count` ticks of the bus clock.
void arm_one_shot(std::uint8_t vector, std::uint32_t count);
void end_of_interrupt();

}  // namespace kernel::apic
