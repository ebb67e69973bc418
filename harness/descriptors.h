// Segment descriptors as the processor reads them from the descriptor tables.
#pragma once

#include <cstdint>

namespace harness {

// Access byte: present, privilege level, code/data, type.
inline constexpr std::uint8_t kAccessPresent = 0x80;
inline constexpr std::uint8_t kAccessCodeData = 0x10;  // S: a code or data segment
inline constexpr std::uint8_t kAccessCode = 0x08;
inline constexpr std::uint8_t kAccessConforming = 0x04;  // code
inline constexpr std::uint8_t kAccessWritable = 0x02;    // data
inline constexpr std::uint8_t kAccessAccessed = 0x01;
constexpr std::uint8_t access_dpl(unsigned dpl) { return static_cast<std::uint8_t>(dpl << 5); }

inline constexpr std::uint8_t kAccessReadable = 0x02;  // code
inline constexpr std::uint8_t kKernelCodeAccess =
    kAccessPresent | kAccessCodeData | kAccessCode | kAccessReadable | kAccessAccessed;
inline constexpr std::uint8_t kKernelDataAccess = kAccessPresent | kAccessCodeData | kAccessWritable | kAccessAccessed;
inline constexpr std::uint8_t kUserCodeAccess = kKernelCodeAccess | access_dpl(3);
inline constexpr std::uint8_t kUserDataAccess = kKernelDataAccess | access_dpl(3);
inline constexpr std::uint8_t kBusyTssAccess = kAccessPresent | 0x0b;
inline constexpr std::uint8_t kLdtAccess = kAccessPresent | 0x02;

// Flags nibble: granularity, default size, long mode.
inline constexpr std::uint8_t kFlagsPageGranular = 0x8;
inline constexpr std::uint8_t kFlags32 = 0x4;
inline constexpr std::uint8_t kFlagsLong = 0x2;

constexpr std::uint64_t segment_descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access,
                                           std::uint8_t flags) {
    return (limit & 0xffffull) | (std::uint64_t{base & 0xffffffu} << 16) | (std::uint64_t{access} << 40) |
           (std::uint64_t{(limit >> 16) & 0xfu} << 48) | (std::uint64_t{flags & 0xfu} << 52) |
           (std::uint64_t{base >> 24} << 56);
}

// A 16-byte system descriptor of long mode (TSS, LDT).
struct SystemDescriptor {
    std::uint64_t low, high;
};
constexpr SystemDescriptor system_descriptor(std::uint64_t base, std::uint32_t limit, std::uint8_t access) {
    return {segment_descriptor(static_cast<std::uint32_t>(base), limit, access, 0), base >> 32};
}

// The well-known flat encodings, as a check on the encoder.
static_assert(segment_descriptor(0, 0xfffff, kKernelCodeAccess, kFlagsPageGranular | kFlagsLong) ==
              0x00af9b000000ffff);
static_assert(segment_descriptor(0, 0xfffff, kUserDataAccess, kFlagsPageGranular | kFlags32) == 0x00cff3000000ffff);

constexpr std::uint8_t descriptor_access(std::uint64_t d) { return static_cast<std::uint8_t>(d >> 40); }

}  // namespace harness
