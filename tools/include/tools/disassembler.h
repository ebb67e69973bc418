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

// An explicit memory operand, with capstone's x86_reg ids (0: none).
struct MemoryOperand {
    unsigned segment = 0;  // an override such as %gs
    unsigned base = 0;     // X86_REG_RIP for a RIP-relative operand
    unsigned index = 0;
    int scale = 1;
    std::int64_t displacement = 0;
    unsigned size = 0;  // bytes accessed
};

struct Instruction {
    std::uint64_t address = 0;
    std::vector<std::uint8_t> bytes;
    unsigned id = 0;          // capstone's x86_insn; 0 when the byte does not decode
    std::string text;         // AT&T syntax; ".byte 0x06" for a byte that does not decode
    bool lock = false;        // carries a LOCK prefix
    bool memory_operand = false;
    std::optional<MemoryOperand> memory;  // the first explicit memory operand
    bool jump = false;        // any jump, conditional or not
    std::optional<std::uint64_t> target;  // a relative branch's destination
    std::optional<std::uint64_t> immediate;       // an immediate operand (a relative branch's is its target)

    bool valid() const { return id != 0; }
    std::uint64_t end() const { return address + bytes.size(); }
    // Where a RIP-relative memory operand points, before any segment base.
    std::optional<std::uint64_t> rip_relative() const;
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
