// x86-64 decoding for the tools, the harness and the tests: one instruction at
// a time, or a linear sweep over a routine, as plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools {

struct Instruction {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    unsigned id = 0;          // capstone's x86_insn; 0 when the byte does not decode
    std::string text;         // AT&T syntax; ".byte 0x06" for a byte that does not decode
    bool lock = false;        // carries a LOCK prefix
    bool memory_operand = false;
    bool jump = false;        // any jump, conditional or not
    std::optional<std::uint64_t> target;  // a relative branch's destination
    std::optional<std::uint64_t> memory_address;  // where a RIP-relative or absolute memory operand points
    std::optional<std::uint64_t> immediate;       // an immediate operand (a relative branch's is its target)

    bool valid() const { return id != 0; }
    std::uint64_t end() const { return address + bytes.size(); }
};

// Owns one capstone handle.
class Disassembler {
public:
    Disassembler();  // aborts with a message when capstone cannot be opened
    ~Disassembler();
    Disassembler(Disassembler&& other) noexcept;
    Disassembler& operator=(Disassembler&& other) noexcept;
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // The instruction at the start of `code`; a byte that starts no
    // instruction comes back as a one-byte Instruction that is not valid().
    Instruction decode(std::span<const std::uint8_t> code, std::uint64_t address) const;
    // Instruction after instruction over all of `code`, one byte on after a byte that does not decode.
    std::vector<Instruction> sweep(std::span<const std::uint8_t> code, std::uint64_t address) const;

private:
    std::size_t handle_ = 0;  // capstone's csh
};

// "48 83 c4 08"
std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tools
