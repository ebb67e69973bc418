// The little of x86 instruction decoding that the processor models need:
// prefixes, REX and the opcode bytes.  Internal to the harness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace harness::detail {

constexpr bool canonical(std::uint64_t a) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(a << 16) >> 16) == a;
}

constexpr bool legacy_prefix(std::uint8_t b) {
    switch (b) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3: return true;
    default: return false;
    }
}

// An instruction as far as the models look at it: its prefixes and the bytes
// from the opcode on.
struct Decoded {
    bool rep = false;  // F3
    std::uint8_t rex = 0;
    std::size_t prefixes = 0;  // bytes before the opcode
    std::array<std::uint8_t, 3> op{};
    bool rex_w() const { return rex & 8; }
    // Fields of the ModRM byte at op[at]: 2 after a 0F opcode, 1 after a one-byte one.
    unsigned modrm_reg(unsigned at = 2) const { return ((op[at] >> 3) & 7) | ((rex & 4) << 1); }
    unsigned modrm_rm(unsigned at = 2) const { return (op[at] & 7) | ((rex & 1) << 3); }
    bool modrm_register(unsigned at = 2) const { return (op[at] >> 6) == 3; }
};

inline Decoded decode(const std::uint8_t* b, std::size_t n) {
    Decoded d;
    std::size_t i = 0;
    for (; i < n && legacy_prefix(b[i]); ++i) d.rep |= b[i] == 0xf3;
    if (i < n && (b[i] & 0xf0) == 0x40) d.rex = b[i++];
    d.prefixes = i;
    for (std::size_t k = 0; k < d.op.size() && i + k < n; ++k) d.op[k] = b[i + k];
    return d;
}

// Vectors and their classes, for delivery and for a fault during delivery.
inline constexpr std::uint8_t kVectorDb = 1, kVectorNmi = 2, kVectorBp = 3, kVectorOf = 4, kVectorUd = 6,
                              kVectorDf = 8, kVectorNp = 11, kVectorSs = 12, kVectorGp = 13, kVectorPf = 14;

constexpr bool has_error_code(unsigned v) {
    return v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21 || v == 29 || v == 30;
}
// Exceptions that restart their instruction: the processor saves RF = 1 with them.
constexpr bool fault_class(unsigned v) {
    return v == 0 || v == 5 || v == 6 || v == 7 || (v >= 10 && v <= 14) || v == 16 || v == 17 || v == 19 ||
           v == 20 || v == 21;
}
constexpr bool contributory(unsigned v) { return v == 0 || (v >= 10 && v <= 13); }

// Descriptor fields beyond the access byte.
constexpr bool descriptor_long(std::uint64_t d) { return (d >> 53) & 1; }
constexpr bool descriptor_big(std::uint64_t d) { return (d >> 54) & 1; }  // D/B
constexpr std::uint64_t descriptor_limit(std::uint64_t d) {
    const std::uint64_t raw = (d & 0xffff) | (((d >> 48) & 0xf) << 16);
    return (d >> 55) & 1 ? (raw << 12) | 0xfff : raw;
}

}  // namespace harness::detail
