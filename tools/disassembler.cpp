/*
 * Wraps a Capstone handle to turn x86-64 bytes into Instruction values with AT&T text, operands
 * and branch targets. decode handles one instruction and sweep calls it repeatedly across a range.
 * Results are copied out of Capstone's buffer, so they outlive it.
 */
#include "tools/disassembler.h"

#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace tools {

// The handle passes between csh and handle_ without a cast, so a csh of another type must stop the
// build.
static_assert(std::is_same_v<csh, std::size_t>);

Disassembler::Disassembler() {
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
        std::fprintf(stderr, "disassembler: capstone cannot decode x86-64\n");
        std::abort();
    }
    cs_option(handle, CS_OPT_SYNTAX, CS_OPT_SYNTAX_ATT);
    // decode reads insn->detail, which Capstone fills in only with this option on.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    handle_ = handle;
}

Disassembler::~Disassembler() {
    // Zero marks an object whose handle was moved away, leaving nothing to close.
    if (handle_) {
        csh handle = handle_;
        cs_close(&handle);
    }
}

Disassembler::Disassembler(Disassembler&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

Disassembler& Disassembler::operator=(Disassembler&& other) noexcept {
    // The handle held before goes to other, whose destructor closes it.
    std::swap(handle_, other.handle_);
    return *this;
}

Instruction Disassembler::decode(std::span<const std::uint8_t> code, std::uint64_t address) const {
    Instruction out;
    out.address = address;
    if (code.empty()) return out;
    cs_insn* insn = cs_malloc(handle_);
    const std::uint8_t* p = code.data();
    std::size_t left = code.size();
    std::uint64_t at = address;
    if (cs_disasm_iter(handle_, &p, &left, &at, insn)) {
        out.bytes.assign(insn->bytes, insn->bytes + insn->size);
        out.id = insn->id;
        out.text = insn->mnemonic;
        if (insn->op_str[0]) out.text += std::string(" ") + insn->op_str;
        const cs_x86& x86 = insn->detail->x86;
        out.lock = x86.prefix[0] == X86_PREFIX_LOCK;
        for (std::uint8_t i = 0; i < x86.op_count; ++i) {
            const cs_x86_op& op = x86.operands[i];
            // With several immediates the last is kept, whereas the first memory operand wins.
            if (op.type == X86_OP_IMM) out.immediate = static_cast<std::uint64_t>(op.imm);
            if (op.type != X86_OP_MEM || out.memory) continue;
            out.memory_operand = true;
            out.memory = MemoryOperand{static_cast<unsigned>(op.mem.segment), static_cast<unsigned>(op.mem.base),
                                       static_cast<unsigned>(op.mem.index), op.mem.scale, op.mem.disp, op.size};
        }
        out.jump = cs_insn_group(handle_, insn, CS_GRP_JUMP);
        // Only a direct relative branch gets a target; one through a register or memory has no
        // fixed destination.
        if (cs_insn_group(handle_, insn, CS_GRP_BRANCH_RELATIVE) && x86.op_count == 1 &&
            x86.operands[0].type == X86_OP_IMM)
            out.target = static_cast<std::uint64_t>(x86.operands[0].imm);
    } else {
        // Undecodable input still yields one byte, so sweep always advances and picks up again at
        // the next byte.
        out.bytes = {code[0]};
        char text[16];
        std::snprintf(text, sizeof text, ".byte 0x%02x", code[0]);
        out.text = text;
    }
    cs_free(insn, 1);
    return out;
}

std::optional<std::uint64_t> Instruction::rip_relative() const {
    if (!memory || memory->base != X86_REG_RIP) return std::nullopt;
    // The displacement counts from the next instruction: 7 bytes at 0x1000 with displacement 0x20
    // give 0x1027. A negative one works through unsigned wraparound.
    return end() + static_cast<std::uint64_t>(memory->displacement);
}

std::vector<Instruction> Disassembler::sweep(std::span<const std::uint8_t> code, std::uint64_t address) const {
    std::vector<Instruction> out;
    for (std::size_t off = 0; off < code.size();) {
        out.push_back(decode(code.subspan(off), address + off));
        off += out.back().bytes.size();
    }
    return out;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, out.empty() ? "%02x" : " %02x", b);
        out += hex;
    }
    return out;
}

}  // namespace tools
