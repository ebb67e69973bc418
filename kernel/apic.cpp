/*
 * Drives the local APIC by 32-bit loads and stores at register offsets from kWindow. Each function
 * needs page tables that map that window, and init comes before arm_one_shot, since it sets the
 * divider and enables the APIC.
 */
#include "apic.h"

namespace kernel::apic {

namespace {

constexpr std::uint32_t kId = 0x20;
constexpr std::uint32_t kIcrLow = 0x300;
constexpr std::uint32_t kIcrHigh = 0x310;
constexpr std::uint32_t kEoi = 0xb0;
constexpr std::uint32_t kSpurious = 0xf0;
constexpr std::uint32_t kLvtTimer = 0x320;
constexpr std::uint32_t kLvtLint0 = 0x350;
constexpr std::uint32_t kDeliveryNmi = 0x400;
constexpr std::uint32_t kInitialCount = 0x380;
constexpr std::uint32_t kDivide = 0x3e0;
constexpr std::uint32_t kSoftwareEnable = 1u << 8;
constexpr std::uint32_t kMasked = 1u << 16;
constexpr std::uint32_t kDivideByOne = 0xb;

// Volatile keeps the compiler from dropping, merging or reordering these register accesses.
void write(std::uint32_t reg, std::uint32_t value) {
    *reinterpret_cast<volatile std::uint32_t*>(kWindow + reg) = value;
}

std::uint32_t read(std::uint32_t reg) { return *reinterpret_cast<volatile std::uint32_t*>(kWindow + reg); }

}  // namespace

// The ID and the destination field both occupy bits 24-31, so the masked value needs no shift.
void aim_self_nmi() { write(kIcrHigh, read(kId) & 0xff000000); }

std::uint64_t icr_low() { return kWindow + kIcrLow; }

// The destination must be in place first, because the write to the low word sends.
void send_self_nmi() {
    aim_self_nmi();
    write(kIcrLow, kIcrNmi);
}

void lint0_as_nmi(bool on) { write(kLvtLint0, on ? kDeliveryNmi : kMasked); }

void init(std::uint8_t spurious_vector) {
    write(kLvtTimer, kMasked);
    write(kDivide, kDivideByOne);
    write(kSpurious, kSoftwareEnable | spurious_vector);
}

void arm_one_shot(std::uint8_t vector, std::uint32_t count) {
    write(kLvtTimer, vector);  // one-shot, not masked
    // Writing the count starts the countdown, so the vector is set beforehand; a count of 0 leaves
    // the timer stopped.
    write(kInitialCount, count);
}

void end_of_interrupt() { write(kEoi, 0); }

}  // namespace kernel::apic
