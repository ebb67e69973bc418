// What the tests of the layer's paths share: the block, loaded once; the
// feature combinations that change a path; a machine patched for one of
// them; and a user context whose every register holds a value of its own.
#pragma once

#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry/cr3.h"
#include "entry/features.h"
#include "entry/frame.h"
#include "entry/percpu.h"
#include "harness/machine.h"
#include "tools/disassembler.h"

namespace layer_test {

using entry::Feature;
using entry::FeatureSet;

struct FeatureCase {
    const char* name;
    FeatureSet features;
};

inline constexpr FeatureCase kFeatureCases[] = {
    {"none", FeatureSet{}},
    {"table_isolation", Feature::table_isolation},
    {"table_isolation_asid_tagging", Feature::table_isolation | Feature::asid_tagging},
    {"kernel_spec_ctrl", Feature::kernel_spec_ctrl},
    {"all", FeatureSet{FEATURE_ALL}},
};

// The cases with page-table isolation, for the paths that exist only there.
inline constexpr FeatureCase kIsolationCases[] = {kFeatureCases[1], kFeatureCases[2], kFeatureCases[4]};

inline void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const testing::TestParamInfo<FeatureCase>& info) { return info.param.name; }

inline const tools::BlockImage& block() {
    static const tools::BlockImage image = harness::load_image();
    return image;
}

// Where `stub` goes on once its call of `callee` has returned: the address
// right after that call.  Fails the test when the stub makes no such call.
inline std::uint64_t after_call(const tools::BlockImage& image, std::string_view stub, std::string_view callee) {
    const tools::Symbol* s = image.symbol(stub);
    const tools::Symbol* c = image.symbol(callee);
    if (s && c) {
        std::span<const std::uint8_t> code(image.block_bytes().data() + (s->address - image.block_address()), s->size);
        for (const tools::Instruction& i : tools::Disassembler().sweep(code, s->address))
            if (i.id == X86_INS_CALL && i.target == c->address) return i.end();
    }
    ADD_FAILURE() << stub << " makes no call of " << callee;
    return 0;
}

// A machine patched for the case's features, running processor 1 (so that
// nothing passes by reading processor 0's area), on the block or on a block
// linked with snippets of a test's own.
class LayerTest : public testing::TestWithParam<FeatureCase> {
protected:
    explicit LayerTest(const tools::BlockImage& image = block()) : image_(&image) { renew_machine(); }

    // A machine as new, for the next case of a table.
    void renew_machine() {
        machine_.reset();
        machine_ = std::make_unique<harness::Machine>(*image_, harness::MachineConfig{GetParam().features, false});
        machine_->select_cpu(1);
    }

    bool has(Feature f) const { return GetParam().features.has(f); }
    harness::Machine& m() { return *machine_; }
    const harness::CpuArea& cpu() { return machine_->cpu(); }
    std::uint64_t sym(const char* name) { return machine_->symbol(name); }

    std::uint64_t percpu(std::size_t offset) { return machine_->read<std::uint64_t>(cpu().variable(offset)); }
    void set_percpu(std::size_t offset, std::uint64_t value) { machine_->write(cpu().variable(offset), value); }
    void set_shadow(std::uint64_t value) { set_percpu(PERCPU_SPEC_CTRL_SHADOW, value); }
    std::uint64_t flush_word(unsigned word) {
        return machine_->read<std::uint64_t>(cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING) + 8 * word);
    }
    void set_flush_word(unsigned word, std::uint64_t bits) {
        machine_->write(cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING) + 8 * word, bits);
    }

    // The state every entry owes the core at its call: the kernel GS base
    // with the user's swapped out, the kernel tables, IF and DF clear, and
    // with kernel_spec_ctrl the whole shadow in IA32_SPEC_CTRL.
    void expect_kernel_state_at_call(const harness::Snapshot& at, std::uint64_t shadow) {
        EXPECT_EQ(at.regs.gs_base, cpu().gs_base) << "the kernel GS base is in force at the call";
        EXPECT_EQ(at.regs.kernel_gs_base, harness::kUserGsBase) << "the user's GS base is swapped out";
        EXPECT_EQ(at.regs.cr3 & entry::kCr3UserTable, 0u) << "the kernel tables are in force at the call";
        EXPECT_EQ(at.regs.rflags & (harness::kFlagIf | harness::kFlagDf), 0u) << "IF and DF clear at the call";
        if (has(Feature::kernel_spec_ctrl)) {
            EXPECT_EQ(at.spec_ctrl, shadow) << "IA32_SPEC_CTRL holds the whole shadow";
        }
    }

    // Runs to the first way out; the exit must be `kind`, else the report
    // (exit, state, trace, the instruction disassembled) is the failure.
    harness::RunResult run_to(harness::ExitKind kind) {
        harness::RunResult r = machine_->run();
        EXPECT_EQ(harness::exit_kind_name(r.exit.kind), std::string(harness::exit_kind_name(kind)))
            << "features " << GetParam().name << "\n" << machine_->report(r);
        return r;
    }

private:
    const tools::BlockImage* image_;
    std::unique_ptr<harness::Machine> machine_;
};

// Distinct, recognisable values for every register of a user context.
inline std::uint64_t user_value(harness::Gpr r) {
    return 0x7e57000000000000ull | ((static_cast<std::uint64_t>(r) + 1) << 36) | 0xc0de;
}

inline constexpr std::uint64_t kUserRip = harness::kUserCodeBase + 0x40;
inline constexpr std::uint64_t kUserRsp = harness::kUserStackTop - 0x88;
// CF, PF, ZF, IF, DF, OF and bit 1: flags the mask clears and flags it keeps.
inline constexpr std::uint64_t kUserRflags = 0xe47;

inline harness::Registers user_context(std::uint64_t rax) {
    harness::Registers r;
    for (unsigned i = 0; i < harness::kGprCount; ++i) r[static_cast<harness::Gpr>(i)] = user_value(static_cast<harness::Gpr>(i));
    r.rax = rax;
    r.rip = kUserRip;
    r.rsp = kUserRsp;
    r.rflags = kUserRflags;
    r.gs_base = harness::kUserGsBase;
    return r;
}

// user_table_switch: the CR3 it writes, by the features, the kernel CR3 in
// force and the owed-flush bit of that CR3's ID, and what it leaves in the
// bit string.  The same sequence stands at every way out to user mode.
struct UserSwitchCase {
    const char* name;
    FeatureSet features;
    std::uint64_t in_force;       // the kernel CR3 in force at the switch
    unsigned word;                // the 64-bit word of user_asid_flush_pending set up
    std::uint64_t pending;        // its bits before
    std::uint64_t written;        // the CR3 the switch writes
    std::uint64_t pending_after;  // the word afterwards
    std::uint64_t again;          // what the next switch from the same CR3 writes
    unsigned flag_accesses;       // instructions of one switch that touch the bit string
};

inline constexpr std::uint64_t kCr3Base = harness::kKernelCr3;
inline constexpr std::uint64_t kTable = 0x1000;     // bit 12: the user copy of the table
inline constexpr std::uint64_t kUserId = 0x800;     // bit 11: the user ID
inline constexpr std::uint64_t kKeep = 1ull << 63;  // bit 63 of a value written: keep the entries
inline constexpr std::uint64_t kHighBit = 1ull << 40;

inline constexpr FeatureSet kTi = Feature::table_isolation;
inline constexpr FeatureSet kTiAt = Feature::table_isolation | Feature::asid_tagging;

inline constexpr UserSwitchCase kUserSwitchCases[] = {
    // table_isolation alone: bit 12 only, and the bit string is never touched.
    {"isolation_alone", kTi, kCr3Base, 0, 0, kCr3Base | kTable, 0, kCr3Base | kTable, 0},
    {"isolation_alone_leaves_bits_alone", kTi, kCr3Base | 3, 0, ~0ull, kCr3Base | kTable | 3, ~0ull,
     kCr3Base | kTable | 3, 0},
    // With asid_tagging: bits 11 and 12, bit 63 unless a flush is owed.
    {"id3_no_flush_owed", kTiAt, kCr3Base | 3, 0, 0, kCr3Base | kTable | kUserId | 3 | kKeep, 0,
     kCr3Base | kTable | kUserId | 3 | kKeep, 1},
    {"id3_flush_owed", kTiAt, kCr3Base | 3, 0, 0x8, kCr3Base | kTable | kUserId | 3, 0,
     kCr3Base | kTable | kUserId | 3 | kKeep, 2},
    {"id3_flush_owed_neighbours_kept", kTiAt, kCr3Base | 3, 0, 0xfffffffffffffffe, kCr3Base | kTable | kUserId | 3,
     0xfffffffffffffff6, kCr3Base | kTable | kUserId | 3 | kKeep, 2},
    {"id3_other_bits_owed", kTiAt, kCr3Base | 3, 0, ~0x8ull, kCr3Base | kTable | kUserId | 3 | kKeep, ~0x8ull,
     kCr3Base | kTable | kUserId | 3 | kKeep, 1},
    {"id_7ff_last_bit", kTiAt, kCr3Base | 0x7ff, 31, 0x8000000000000001, kCr3Base | kTable | kUserId | 0x7ff, 1,
     kCr3Base | kTable | kUserId | 0x7ff | kKeep, 2},
    {"id_65_second_word", kTiAt, kCr3Base | 65, 1, 0x2, kCr3Base | kTable | kUserId | 65, 0,
     kCr3Base | kTable | kUserId | 65 | kKeep, 2},
    {"high_bits_kept", kTiAt, kCr3Base | kHighBit | 5, 0, 0, kCr3Base | kHighBit | kTable | kUserId | 5 | kKeep, 0,
     kCr3Base | kHighBit | kTable | kUserId | 5 | kKeep, 1},
};

inline std::string switch_case_name(const testing::TestParamInfo<UserSwitchCase>& info) { return info.param.name; }

// Sets up the case's word of the bit string, and a neighbouring word that
// must not change.
inline constexpr std::uint64_t kNeighbourWord = 0x0123456789abcdef;
inline unsigned neighbour_of(const UserSwitchCase& k) { return k.word == 0 ? 1 : 0; }
inline void set_up_flush_words(harness::Machine& m, const UserSwitchCase& k) {
    const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    m.write<std::uint64_t>(words + 8 * k.word, k.pending);
    m.write<std::uint64_t>(words + 8 * neighbour_of(k), kNeighbourWord);
}
inline void expect_flush_words(const harness::Machine& m, const UserSwitchCase& k) {
    const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    EXPECT_EQ(m.read<std::uint64_t>(words + 8 * k.word), k.pending_after) << std::hex << "owed-flush word " << k.word;
    EXPECT_EQ(m.read<std::uint64_t>(words + 8 * neighbour_of(k)), kNeighbourWord) << "a neighbouring word changed";
}

// The CR3 values a run wrote, against those expected, in hex.
inline void expect_cr3_writes(const harness::RunResult& r, const std::vector<std::uint64_t>& want,
                              const harness::Machine& m) {
    std::vector<std::uint64_t> got;
    for (const auto& w : harness::events<harness::Cr3Write>(r.trace)) got.push_back(w.value);
    auto text = [](const std::vector<std::uint64_t>& v) {
        std::string s;
        char buf[24];
        for (std::uint64_t x : v) std::snprintf(buf, sizeof buf, " 0x%llx", static_cast<unsigned long long>(x)), s += buf;
        return s.empty() ? " none" : s;
    };
    EXPECT_EQ(got, want) << "CR3 writes: expected" << text(want) << ", found" << text(got) << "\n" << m.report(r);
}

// A data access made through an explicit memory operand by an instruction of
// the layer, at the address its operand formed when it ran.
struct DataAccess {
    std::uint64_t instruction;
    std::uint64_t address;
    unsigned size;
    std::string text;  // the instruction, disassembled
};

// Watches every instruction of the block as the machine holds it (after the
// patcher) and logs the address each explicit memory operand forms: base,
// index, displacement and the GS base for a %gs: operand.  Implicit stack
// accesses (push, pop, call) are not in it; LEA and no-ops access nothing.
// A bit test with a register bit offset is logged at its operand's address,
// the start of the bit string, not at the word that holds the bit.
class DataAccessLog {
public:
    explicit DataAccessLog(harness::Machine& m) {
        const tools::BlockImage& image = m.image();
        const std::uint64_t begin = image.block_address(), end = begin + image.block_bytes().size();
        for (const tools::Symbol& f : image.symbols()) {
            if (!f.function || f.size == 0 || f.address < begin || f.address >= end) continue;
            std::vector<std::uint8_t> code(f.size);
            m.read(f.address, code.data(), code.size());
            for (const tools::Instruction& ins : disassembler_.sweep(code, f.address)) {
                if (!ins.memory || ins.id == X86_INS_LEA || ins.id == X86_INS_NOP) continue;
                m.on_instruction(ins.address, [this, ins](const harness::Registers& r) {
                    log_.push_back({ins.address, address_of(ins, r), ins.memory->size, ins.text});
                });
            }
        }
    }
    DataAccessLog(const DataAccessLog&) = delete;
    DataAccessLog& operator=(const DataAccessLog&) = delete;

    const std::vector<DataAccess>& accesses() const { return log_; }
    void clear() { log_.clear(); }

    // The accesses that fall in [from, from + size).
    std::vector<DataAccess> within(std::uint64_t from, std::uint64_t size) const {
        std::vector<DataAccess> out;
        for (const DataAccess& a : log_)
            if (a.address + a.size > from && a.address < from + size) out.push_back(a);
        return out;
    }

private:
    static std::uint64_t reg(unsigned id, const harness::Registers& r) {
        using harness::Gpr;
        switch (id) {
        case X86_REG_INVALID: return 0;
        case X86_REG_RAX: return r.rax;
        case X86_REG_RCX: return r.rcx;
        case X86_REG_RDX: return r.rdx;
        case X86_REG_RBX: return r.rbx;
        case X86_REG_RSP: return r.rsp;
        case X86_REG_RBP: return r.rbp;
        case X86_REG_RSI: return r.rsi;
        case X86_REG_RDI: return r.rdi;
        case X86_REG_R8: return r.r8;
        case X86_REG_R9: return r.r9;
        case X86_REG_R10: return r.r10;
        case X86_REG_R11: return r.r11;
        case X86_REG_R12: return r.r12;
        case X86_REG_R13: return r.r13;
        case X86_REG_R14: return r.r14;
        case X86_REG_R15: return r.r15;
        default: ADD_FAILURE() << "DataAccessLog: address register " << id << " not modelled"; return 0;
        }
    }
    static std::uint64_t address_of(const tools::Instruction& ins, const harness::Registers& r) {
        const tools::MemoryOperand& m = *ins.memory;
        std::uint64_t a = ins.rip_relative() ? *ins.rip_relative()
                                             : reg(m.base, r) + reg(m.index, r) * static_cast<std::uint64_t>(m.scale) +
                                                   static_cast<std::uint64_t>(m.displacement);
        if (m.segment == X86_REG_GS) a += r.gs_base;
        return a;
    }

    tools::Disassembler disassembler_;
    std::vector<DataAccess> log_;
};

// The per-CPU variable at `offset` of the area, by name.
inline std::string per_cpu_name(std::uint64_t offset) {
    for (const auto& v : entry::kPerCpuVariables)
        if (offset >= v.offset && offset < v.offset + v.width)
            return std::string(v.name) + (offset == v.offset ? "" : "+" + std::to_string(offset - v.offset));
    return "per-CPU offset " + std::to_string(offset);
}

}  // namespace layer_test
