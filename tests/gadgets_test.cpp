// The speculation gadgets and the small routines, called as the core calls
// them: by a CALL from a snippet of the tests' own, with every general
// register and flag holding a value of its own and every instruction begun
// logged, so that the road itself is checked, not only where it ends.
#include <gtest/gtest.h>

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "harness/text.h"
#include "layer_fixture.h"
#include "tools/disassembler.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;

const tools::BlockImage& snippets() {
    static const tools::BlockImage image = harness::load_image(GADGET_SNIPPETS_ELF);
    return image;
}

constexpr std::uint64_t kCf = 0x1, kPf = 0x4, kAf = 0x10, kZf = 0x40, kSf = 0x80, kOf = 0x800;
constexpr std::uint64_t kArithmeticFlags = kCf | kPf | kAf | kZf | kSf | kOf;

// RFLAGS at the call: every arithmetic flag and DF set; all clear; and each
// arithmetic flag the opposite of what branch_history_overwrite's last SUB
// leaves, with DF set.
constexpr std::uint64_t kFlagCases[] = {
    harness::kFlagReserved1 | kArithmeticFlags | harness::kFlagDf,
    harness::kFlagReserved1,
    harness::kFlagReserved1 | kCf | kAf | kSf | kOf | harness::kFlagDf,
};

// The block as built, and as the start-up patcher leaves it with every
// feature present and every no-op run filled, the entry pads among them.
struct PadCase {
    const char* name;
    harness::MachineConfig config;
};
const PadCase kPadCases[] = {
    {"as_built", {.features = FeatureSet{}, .fill_runs = false, .log_instructions = true}},
    {"patched_filled", {.features = FeatureSet{FEATURE_ALL}, .fill_runs = true, .log_instructions = true}},
};
void PrintTo(const PadCase& c, std::ostream* os) { *os << c.name; }

// One instruction of a run, decoded from the machine's memory as it stood.
struct Step {
    tools::Instruction ins;
    std::uint64_t rsp;
    std::uint64_t address() const { return ins.address; }
};

struct Call {
    harness::Registers before;  // at the caller's CALL
    harness::RunResult run;
    std::vector<Step> road;
};

// Runs from `rip` at privilege level 0 on the kernel stack, with every
// general register but RSP holding a value of its own and RFLAGS = `flags`.
Call run_from(harness::Machine& m, std::uint64_t rip, std::uint64_t flags, std::uint64_t rsp = 0) {
    m.enter_kernel(rip, rsp ? rsp : m.cpu().kernel_stack_top - 0x100);
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), user_value(static_cast<Gpr>(i)));
    m.set_rflags(flags);
    Call c{m.registers(), m.run(), {}};
    const tools::Disassembler disassembler;
    for (const harness::Executed& e : c.run.executed) {
        std::uint8_t bytes[16];
        m.read(e.address, bytes, sizeof bytes);
        c.road.push_back({disassembler.decode(bytes, e.address), e.rsp});
    }
    return c;
}

std::string road_text(const harness::Machine& m, const std::vector<Step>& road) {
    std::string out = "road:\n";
    for (const Step& s : road)
        out += "  " + harness::hex(s.address()) + " <" + m.describe(s.address()) + ">: " + s.ins.text + "  (rsp " +
               harness::hex(s.rsp) + ")\n";
    return out;
}

// The run ended at the INT3 at `address`, which no gate catches.
void expect_stop_at(const harness::Machine& m, const Call& c, std::uint64_t address) {
    EXPECT_EQ(harness::exit_kind_name(c.run.exit.kind), std::string(harness::exit_kind_name(ExitKind::trap)))
        << m.report(c.run) << road_text(m, c.road);
    EXPECT_EQ(m.describe(c.run.exit.instruction), m.describe(address)) << m.report(c.run) << road_text(m, c.road);
}

std::vector<std::uint64_t> addresses(const std::vector<Step>& road, std::size_t from = 0) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = from; i < road.size(); ++i) out.push_back(road[i].address());
    return out;
}

// Executed control transfers by kind: a jump to common_return_target is a
// return jump, and a conditional branch is taken when the next instruction
// begun is its target.
struct Kinds {
    unsigned calls = 0, returns = 0, return_jumps = 0, jumps = 0, taken = 0, not_taken = 0;
    bool operator==(const Kinds&) const = default;
};
void PrintTo(const Kinds& k, std::ostream* os) {
    *os << "{calls " << k.calls << ", returns " << k.returns << ", return jumps " << k.return_jumps
        << ", other unconditional jumps " << k.jumps << ", taken branches " << k.taken << ", not taken "
        << k.not_taken << "}";
}

Kinds kinds(const std::vector<Step>& road, std::size_t from, std::size_t to, std::uint64_t return_target) {
    Kinds k;
    for (std::size_t i = from; i < to && i + 1 < road.size(); ++i) {
        const tools::Instruction& ins = road[i].ins;
        if (ins.id == X86_INS_CALL) {
            ++k.calls;
        } else if (ins.id == X86_INS_RET) {
            ++k.returns;
        } else if (ins.id == X86_INS_JMP) {
            ++(ins.target == return_target ? k.return_jumps : k.jumps);
        } else if (ins.jump) {
            ++(ins.target == road[i + 1].address() ? k.taken : k.not_taken);
        }
    }
    return k;
}

// The address of every RET the run executed.
std::vector<std::uint64_t> returns(const std::vector<Step>& road) {
    std::vector<std::uint64_t> out;
    for (const Step& s : road)
        if (s.ins.id == X86_INS_RET) out.push_back(s.address());
    return out;
}

void expect_registers_kept(const harness::Registers& after, const harness::Registers& before,
                           std::initializer_list<Gpr> except = {}) {
    for (unsigned i = 0; i < harness::kGprCount; ++i) {
        const Gpr g = static_cast<Gpr>(i);
        if (std::find(except.begin(), except.end(), g) != except.end()) continue;
        EXPECT_EQ(harness::hex(after[g]), harness::hex(before[g])) << harness::gpr_name(g) << " changed";
    }
}

// ---- fence_jump_gadget, call_trap_gadget, drop_return_gadget ---------------

class FenceJumpTest : public testing::TestWithParam<std::uint64_t> {};

// A call comes back to the instruction after it, with RSP, every register and
// every flag as before, by the road of the gadgets' algorithm: one LFENCE and
// one RET, drop_return_gadget's, which returns past the address of the UD2
// that the last CALL pushed.  Neither the UD2 nor the INT3 runs.
TEST_P(FenceJumpTest, ReturnsToTheCallerAsBefore) {
    harness::Machine m(snippets(), kPadCases[0].config);
    const Call c = run_from(m, m.symbol("call_fence_jump_gadget"), GetParam());
    expect_stop_at(m, c, m.symbol("call_fence_jump_gadget_return"));
    expect_registers_kept(c.run.exit.state, c.before);
    EXPECT_EQ(c.run.exit.state.rflags, c.before.rflags);

    const std::uint64_t fence = m.symbol("fence_jump_gadget"), trap = m.symbol("call_trap_gadget"),
                        drop = m.symbol("drop_return_gadget");
    const std::vector<std::uint64_t> expected = {
        m.symbol("call_fence_jump_gadget"), fence, fence + 2, fence + 5, trap, drop, drop + 5,
        m.symbol("call_fence_jump_gadget_return")};
    EXPECT_EQ(addresses(c.road), expected) << road_text(m, c.road);
    EXPECT_EQ(m.read<std::uint64_t>(c.before.rsp - 16), trap + 5) << "the word dropped: the address of the UD2";
}

INSTANTIATE_TEST_SUITE_P(Flags, FenceJumpTest, testing::ValuesIn(kFlagCases),
                         [](const auto& info) { return "rflags_" + harness::hex(info.param); });

// With a return address on top, a jump to call_trap_gadget returns there:
// the address popped, nothing else changed.
TEST(CallTrapGadget, ActsAsAReturnToTheAddressOnTop) {
    harness::Machine m(snippets(), kPadCases[0].config);
    const std::uint64_t stack = m.cpu().kernel_stack_top - 0x100;
    const std::uint64_t resume = harness::kKernelCodeBase + 0x40;
    m.write(stack, resume);
    for (std::uint64_t flags : kFlagCases) {
        SCOPED_TRACE("rflags " + harness::hex(flags));
        const Call c = run_from(m, m.symbol("call_trap_gadget"), flags, stack);
        expect_stop_at(m, c, resume);
        EXPECT_EQ(c.run.exit.state.rsp, stack + 8);
        expect_registers_kept(c.run.exit.state, c.before, {Gpr::rsp});
        EXPECT_EQ(c.run.exit.state.rflags, flags);
        const std::uint64_t drop = m.symbol("drop_return_gadget");
        const std::vector<std::uint64_t> expected = {m.symbol("call_trap_gadget"), drop, drop + 5, resume};
        EXPECT_EQ(addresses(c.road), expected) << road_text(m, c.road);
    }
}

// ---- branch_history_overwrite and null_routine ------------------------------

// Each routine that has an entry pad, entered at the routine or at the pad's
// first byte, in the block as built and as patched.
class PaddedRoutineTest : public testing::TestWithParam<std::tuple<PadCase, bool>> {
protected:
    PaddedRoutineTest() : machine_(snippets(), std::get<0>(GetParam()).config) {}

    bool at_pad() const { return std::get<1>(GetParam()); }
    harness::Machine& m() { return machine_; }

    // Calls `routine` through its caller snippet; returns the index of the
    // routine's first instruction on the road, having checked the steps before it.
    std::size_t call(const std::string& routine, std::uint64_t flags, Call& c) {
        const std::string target = at_pad() ? routine + "_entry_pad" : routine;
        c = run_from(machine_, machine_.symbol("call_" + target), flags);
        expect_stop_at(machine_, c, machine_.symbol("call_" + target + "_return"));
        const std::uint64_t start = machine_.symbol(routine);
        const std::uint64_t pad = machine_.symbol(routine + "_entry_pad");
        std::size_t i = 1;  // past the caller's CALL
        for (; i < c.road.size() && c.road[i].address() >= pad && c.road[i].address() < start; ++i)
            EXPECT_EQ(c.road[i].ins.id, X86_INS_NOP) << road_text(machine_, c.road);
        EXPECT_EQ(i > 1, at_pad()) << "the pad runs exactly when the call enters there\n"
                                   << road_text(machine_, c.road);
        EXPECT_TRUE(i < c.road.size() && c.road[i].address() == start) << road_text(machine_, c.road);
        return i;
    }

private:
    harness::Machine machine_;
};

std::string padded_case_name(const testing::TestParamInfo<std::tuple<PadCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_at_pad" : "_at_routine");
}

// The pads as the machine holds them: 16 single-byte no-ops as built, filled
// by the patcher otherwise, so that each case runs the pad it names.
TEST(EntryPads, HoldWhatEachCaseNames) {
    for (const PadCase& pc : kPadCases) {
        harness::Machine m(snippets(), pc.config);
        for (const char* pad_name : {"branch_history_overwrite_entry_pad", "null_routine_entry_pad"}) {
            std::vector<std::uint8_t> pad(16);
            m.read(m.symbol(pad_name), pad.data(), pad.size());
            const bool single_nops = std::all_of(pad.begin(), pad.end(), [](std::uint8_t b) { return b == 0x90; });
            EXPECT_EQ(single_nops, !pc.config.fill_runs) << pc.name << ": " << pad_name;
        }
    }
}

// RAX = RCX = 0 and the flags of the last SUB, everything else as at the
// call.  Before the LFENCE the nest makes 6 calls and 6 returns (each a jump
// to common_return_target and its RET), 25 inner jumps and the jump to
// history_fence_tail, 24 taken and 6 not-taken branches; at its deepest it
// holds 7 words below the caller's return address; neither an INT3 byte nor
// the inner no-op runs.
TEST_P(PaddedRoutineTest, BranchHistoryOverwrite) {
    const std::uint64_t return_target = m().symbol("common_return_target");
    const std::uint64_t skipped_nop = m().symbol("history_loop_piece") + 7;
    const std::uint64_t block = snippets().block_address(), block_size = snippets().block_bytes().size();
    for (std::uint64_t flags : kFlagCases) {
        SCOPED_TRACE("rflags " + harness::hex(flags));
        Call c;
        const std::size_t start = call("branch_history_overwrite", flags, c);
        ASSERT_FALSE(HasFailure());
        const std::string road = road_text(m(), c.road);
        const harness::Registers& after = c.run.exit.state;
        EXPECT_EQ(after.rax, 0u);
        EXPECT_EQ(after.rcx, 0u);
        expect_registers_kept(after, c.before, {Gpr::rax, Gpr::rcx});
        EXPECT_EQ(after.rflags, (flags & ~kArithmeticFlags) | kZf | kPf);

        const auto fence = std::find_if(c.road.begin() + start, c.road.end(),
                                        [](const Step& s) { return s.ins.id == X86_INS_LFENCE; });
        ASSERT_NE(fence, c.road.end()) << road;
        const std::size_t f = fence - c.road.begin();
        EXPECT_EQ(kinds(c.road, start, f, return_target), (Kinds{6, 6, 6, 26, 24, 6})) << road;
        EXPECT_EQ(kinds(c.road, f, c.road.size(), return_target), (Kinds{0, 1, 1, 0, 0, 0})) << road;
        EXPECT_EQ(returns(c.road), std::vector<std::uint64_t>(7, return_target)) << road;

        const auto deepest = std::min_element(c.road.begin() + start, c.road.end(),
                                              [](const Step& a, const Step& b) { return a.rsp < b.rsp; });
        EXPECT_EQ(deepest->rsp, c.before.rsp - 8 - 7 * 8) << road;
        for (auto s = c.road.begin() + start; s != c.road.end() - 1; ++s) {
            const bool in_block = s->address() - block < block_size;
            EXPECT_FALSE(in_block && s->ins.bytes[0] == 0xcc) << "an INT3 byte ran\n" << road;
            EXPECT_NE(s->address(), skipped_nop) << road;
        }
    }
}

// Nothing changes but RIP: one return jump and the RET of
// common_return_target, back to the caller.
TEST_P(PaddedRoutineTest, NullRoutine) {
    for (std::uint64_t flags : kFlagCases) {
        SCOPED_TRACE("rflags " + harness::hex(flags));
        Call c;
        const std::size_t start = call("null_routine", flags, c);
        ASSERT_FALSE(HasFailure());
        expect_registers_kept(c.run.exit.state, c.before);
        EXPECT_EQ(c.run.exit.state.rflags, flags);
        const std::vector<std::uint64_t> expected = {m().symbol("null_routine"), m().symbol("common_return_target"),
                                                     m().symbol("call_null_routine" +
                                                                std::string(at_pad() ? "_entry_pad" : "") +
                                                                "_return")};
        EXPECT_EQ(addresses(c.road, start), expected) << road_text(m(), c.road);
    }
}

INSTANTIATE_TEST_SUITE_P(Entries, PaddedRoutineTest, testing::Combine(testing::ValuesIn(kPadCases), testing::Bool()),
                         padded_case_name);

// ---- kernel_data_selector_word ------------------------------------------------

// The word holds the kernel data selector, little-endian, in the block as
// built and as patched.  (That no routine of the layer reads it is the block
// checker's rule.)
TEST(KernelDataSelectorWord, HoldsTheKernelDataSelector) {
    for (const PadCase& pc : kPadCases) {
        SCOPED_TRACE(pc.name);
        harness::Machine m(snippets(), pc.config);
        std::uint8_t word[2];
        m.read(m.symbol("kernel_data_selector_word"), word, sizeof word);
        EXPECT_EQ(word[0], 0x18);
        EXPECT_EQ(word[1], 0x00);
    }
}

}  // namespace
}  // namespace layer_test
