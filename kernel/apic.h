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
// An NMI to this processor: ICR high gets this processor's APIC ID (fixed
// destination), then a write of kIcrNmi to the ICR's low word sends it.
void aim_self_nmi();
inline constexpr std::uint32_t kIcrNmi = 0x4400;  // NMI delivery mode, level assert, no shorthand
std::uint64_t icr_low();  // the address of the ICR's low word
void send_self_nmi();
// LINT0, where the legacy interrupt controller's output comes in: as NMI
// delivery (each rise of that output sends this processor an NMI), or masked.
void lint0_as_nmi(bool on);

}  // namespace kernel::apic
