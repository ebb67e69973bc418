// The IRET return paths: return_to_user (and its isolated form),
// return_to_kernel, the table-indicator choice and the return to a stack
// segment of the local descriptor table.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "layer_fixture.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;

constexpr std::uint64_t kEntryCodeMark = 0xec0dec0dec0dec0d;
constexpr std::uint64_t kFrameRflags = 0x246;
constexpr std::uint64_t kAreaPattern = 0x1dea1dea1dea1dea;

enum class Road { iret, ud2, ldt };
const char* road_name(Road r) { return r == Road::iret ? "iret" : r == Road::ud2 ? "ud2" : "ldt"; }

class ReturnPathTest : public LayerTest {
protected:
    ReturnPathTest() {
        set_shadow(0x0000000700000005);
        for (unsigned i = 0; i < 6; ++i) m().write(cpu().ldt_write_view + 8 * i, kAreaPattern);
    }

    // A frame going back to user mode, every register slot its own value.
    static entry::EntryFrame user_frame(std::uint64_t cs = entry::kUserCs, std::uint64_t ss = entry::kUserDs,
                                        std::uint64_t rsp = kUserRsp) {
        entry::EntryFrame f{};
        std::uint64_t* slots = &f.r15;
        const Gpr order[] = {Gpr::r15, Gpr::r14, Gpr::r13, Gpr::r12, Gpr::rbp, Gpr::rbx, Gpr::r11, Gpr::r10,
                             Gpr::r9,  Gpr::r8,  Gpr::rax, Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi};
        for (std::size_t i = 0; i < std::size(order); ++i) slots[i] = user_value(order[i]);
        f.entry_code = kEntryCodeMark;
        f.rip = kUserRip;
        f.cs = cs;
        f.rflags = kFrameRflags;
        f.rsp = rsp;
        f.ss = ss;
        return f;
    }

    // Puts `f` at `at` and starts `routine` there.  return_to_kernel finds
    // the user GS base in force when the frame goes back to user mode, as
    // preserving_exit leaves it.
    harness::RunResult leave(const char* routine, const entry::EntryFrame& f, std::uint64_t at, ExitKind exit) {
        m().write_frame(at, f);
        m().enter_kernel(sym(routine), at);
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) m().set(static_cast<Gpr>(i), 0xbadbad00 + i);
        if (std::strcmp(routine, "return_to_kernel") == 0) m().set_gs_bases(harness::kUserGsBase, cpu().gs_base);
        return run_to(exit);
    }
    std::uint64_t frame_slot() { return cpu().kernel_stack_top - 0x40 - FRAME_SIZE; }

    std::array<std::uint64_t, 6> area() {
        std::array<std::uint64_t, 6> a{};
        m().read(cpu().ldt_write_view, a.data(), sizeof a);
        return a;
    }
    bool area_touched() {
        for (std::uint64_t w : area())
            if (w != kAreaPattern) return true;
        return false;
    }

    Road road(const harness::RunResult& r) {
        if (area_touched()) return Road::ldt;
        if (r.exit.instruction == sym("iret_instruction")) return Road::iret;
        return Road::ud2;
    }
};

// The fifteen general registers other than RSP hold their frame slots.
void expect_registers_from(const harness::Registers& got, const entry::EntryFrame& f, const char* when) {
    const std::pair<Gpr, std::uint64_t> regs[] = {
        {Gpr::rax, f.rax}, {Gpr::rbx, f.rbx}, {Gpr::rcx, f.rcx}, {Gpr::rdx, f.rdx}, {Gpr::rsi, f.rsi},
        {Gpr::rdi, f.rdi}, {Gpr::rbp, f.rbp}, {Gpr::r8, f.r8},   {Gpr::r9, f.r9},   {Gpr::r10, f.r10},
        {Gpr::r11, f.r11}, {Gpr::r12, f.r12}, {Gpr::r13, f.r13}, {Gpr::r14, f.r14}, {Gpr::r15, f.r15}};
    for (const auto& [r, v] : regs) EXPECT_EQ(got[r], v) << when << " " << harness::gpr_name(r);
}

void expect_resumed_from(const harness::Registers& got, const entry::EntryFrame& f) {
    expect_registers_from(got, f, "resumed");
    EXPECT_EQ(got.rip, f.rip);
    EXPECT_EQ(got.rsp, f.rsp) << "the whole user stack pointer";
    EXPECT_EQ(got.rflags, f.rflags);
    EXPECT_EQ(got.cs, f.cs & 0xffff);
    EXPECT_EQ(got.ss, f.ss & 0xffff);
}

TEST_P(ReturnPathTest, UserFrameLeavesThroughTheIretInstruction) {
    const entry::EntryFrame f = user_frame();
    const harness::RunResult r = leave("return_to_user", f, frame_slot(), ExitKind::iretq);
    EXPECT_EQ(r.exit.instruction, sym("iret_instruction"));
    expect_resumed_from(r.exit.state, f);
    EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
    EXPECT_EQ(r.exit.state.kernel_gs_base, cpu().gs_base);
    EXPECT_FALSE(area_touched()) << "the LdtReturnArea is not for this frame";
    EXPECT_EQ(m().user_tables(), has(Feature::table_isolation));
    const auto msrs = harness::events<harness::MsrWrite>(r.trace);
    if (has(Feature::kernel_spec_ctrl)) {
        ASSERT_EQ(msrs.size(), 1u);
        EXPECT_EQ(msrs[0].value, 0x4u) << "the shadow's low half, IBRS clear";
    } else {
        EXPECT_TRUE(msrs.empty());
    }
}

struct Selectors {
    const char* name;
    std::uint64_t cs, ss;
    Road road;
};

// Only the low bytes of the cs and ss slots choose the road.
const Selectors kSelectorCases[] = {
    {"rpl3", entry::kUserCs, entry::kUserDs, Road::iret},
    {"rpl2", 0x32, entry::kUserDs, Road::iret},
    {"rpl1", 0x31, entry::kUserDs, Road::iret},
    {"rpl0", 0x30, entry::kUserDs, Road::ud2},
    {"rpl0_high_byte_set", 0xff00, entry::kUserDs, Road::ud2},
    {"high_bits_ignored", 0xffffffffffff0033, 0x123400000000002b, Road::iret},
    {"ss_bit2_above_low_byte", entry::kUserCs, 0x0400 | entry::kUserDs, Road::iret},
    {"ldt_stack_segment", entry::kUserCs, harness::kLdtStackSelector, Road::ldt},
    {"ldt_stack_segment_high_bits", entry::kUserCs, 0xabcd000000000000 | harness::kLdtStackSelector, Road::ldt},
};

TEST_P(ReturnPathTest, RplAndTableIndicatorChooseTheRoad) {
    for (const Selectors& s : kSelectorCases) {
        SCOPED_TRACE(s.name);
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.select_cpu(1);
        for (unsigned i = 0; i < 6; ++i) fresh.write(fresh.cpu().ldt_write_view + 8 * i, kAreaPattern);
        const entry::EntryFrame f = user_frame(s.cs, s.ss);
        const std::uint64_t at = fresh.cpu().kernel_stack_top - 0x40 - FRAME_SIZE;
        fresh.write_frame(at, f);
        fresh.enter_kernel(fresh.symbol("return_to_user"), at);
        const harness::RunResult r = fresh.run();
        std::array<std::uint64_t, 6> a{};
        fresh.read(fresh.cpu().ldt_write_view, a.data(), sizeof a);
        const bool ldt = a[1] != kAreaPattern;
        const Road got = ldt ? Road::ldt : r.exit.instruction == fresh.symbol("iret_instruction") ? Road::iret
                                                                                                  : Road::ud2;
        EXPECT_STREQ(road_name(got), road_name(s.road)) << fresh.report(r);
        if (s.road == Road::ud2) {
            EXPECT_EQ(r.exit.kind, ExitKind::trap);
            EXPECT_EQ(r.exit.vector, 6) << "invalid opcode";
            EXPECT_EQ(fresh.read<std::uint16_t>(r.exit.instruction), 0x0b0f) << "the trap is the UD2";
            EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase) << "UD2 is taken with the user GS base";
            expect_registers_from(r.exit.state, f, "at the UD2");
            EXPECT_EQ(fresh.user_tables(), has(Feature::table_isolation))
                << "after return_to_user_isolated the UD2 is taken under the user tables";
            const std::uint64_t rip_word = has(Feature::table_isolation) ? fresh.cpu().rsp0 - 0x28 : at + FRAME_RIP;
            EXPECT_EQ(r.exit.state.rsp, rip_word) << "UD2 is taken with RSP at the rip word";
        }
        if ((s.cs & 0xffff) == entry::kUserCs && (s.ss & 0xffff) == entry::kUserDs) {
            EXPECT_EQ(r.exit.kind, ExitKind::iretq) << fresh.report(r);
        }
    }
}

struct LdtCase {
    const char* from;
    std::uint64_t user_rsp;
};

TEST_P(ReturnPathTest, LdtStackSegmentReturnsFromTheSecondView) {
    const LdtCase cases[] = {
        {"return_to_user", 0x00007f000000fff0},    {"return_to_user", 0x00007f00ffff1238},
        {"return_to_user", 0x00007f00a5a51230},    {"return_to_kernel", 0x00007f000000fff0},
        {"return_to_kernel", 0x00007f00ffff1238},  {"return_to_kernel", 0x0000000012345678},
    };
    for (const LdtCase& k : cases) {
        SCOPED_TRACE(std::string(k.from) + ", user rsp " + std::to_string(k.user_rsp));
        for (unsigned i = 0; i < 6; ++i) m().write(cpu().ldt_write_view + 8 * i, kAreaPattern);
        const entry::EntryFrame f = user_frame(entry::kUserCs, harness::kLdtStackSelector, k.user_rsp);
        const std::uint16_t bits = static_cast<std::uint16_t>(k.user_rsp >> 16);
        std::uint64_t rsp_at_iret = 0;
        m().on_instruction(sym("iret_instruction"), [&](const harness::Registers& r) { rsp_at_iret = r.rsp; });
        // From return_to_kernel the frame is where preserving_entry built it: on
        // an interrupt stack, which the user tables map.
        const bool from_user = std::strcmp(k.from, "return_to_user") == 0;
        const std::uint64_t at = from_user ? frame_slot() : cpu().ist_top[1] - FRAME_SIZE;
        const harness::RunResult r = leave(k.from, f, at, ExitKind::iretq);
        EXPECT_EQ(rsp_at_iret, cpu().ldt_alias(bits) + LDT_RETURN_RIP)
            << std::hex << "the IRET reads the area's second view at bits 16-31 of the user RSP, found 0x"
            << rsp_at_iret;
        expect_resumed_from(r.exit.state, f);
        EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
        const std::array<std::uint64_t, 6> want = {f.rax, f.rip, f.cs, f.rflags, f.rsp, f.ss};
        EXPECT_EQ(area(), want) << "the LdtReturnArea: rax, then the five words of the IRET frame";
        EXPECT_EQ(m().user_tables(), has(Feature::table_isolation));
        const auto cr3 = harness::events<harness::Cr3Write>(r.trace);
        // With isolation: the isolated form's switch to the user tables (from
        // return_to_user only), then the kernel tables in and the user tables out.
        const std::size_t switches = from_user ? 3 : 2;
        EXPECT_EQ(cr3.size(), has(Feature::table_isolation) ? switches : 0u);
    }
}

// return_to_user_isolated runs only where the patcher has led to it.
class IsolatedReturnTest : public ReturnPathTest {};

TEST_P(IsolatedReturnTest, CopiesCorrectlyAlsoWhenTheFrameEndsAtTheTrampolineTop) {
    const std::uint64_t rsp0 = cpu().rsp0;
    for (std::uint64_t at : {frame_slot(), rsp0 - FRAME_SIZE}) {
        SCOPED_TRACE(at == frame_slot() ? "frame on the kernel stack" : "frame ending at rsp0");
        const entry::EntryFrame f = user_frame();
        std::uint64_t rsp_at_iret = 0;
        m().on_instruction(sym("iret_instruction"), [&](const harness::Registers& r) { rsp_at_iret = r.rsp; });
        const harness::RunResult r = leave("return_to_user", f, at, ExitKind::iretq);
        expect_resumed_from(r.exit.state, f);
        EXPECT_EQ(rsp_at_iret, rsp0 - 0x28) << "the IRET runs off the trampoline copy";
        EXPECT_TRUE(m().user_tables());
        const std::uint64_t want[] = {f.ss, f.rsp, f.rflags, f.cs, f.rip, f.rdi};
        for (std::size_t i = 0; i < std::size(want); ++i)
            EXPECT_EQ(m().read<std::uint64_t>(rsp0 - 8 * (i + 1)), want[i]) << "trampoline word rsp0-" << 8 * (i + 1);
        // Also where the frame itself ends at rsp0: its entry_code slot is
        // overwritten by the copy of the user rdi.
        for (std::uint64_t a = rsp0 - 0x40; a < rsp0; a += 8)
            EXPECT_NE(m().read<std::uint64_t>(a), kEntryCodeMark) << "entry_code in the trampoline copy";
    }
}

TEST_P(ReturnPathTest, KernelFrameLeavesWithNothingSwitched) {
    entry::EntryFrame f = user_frame(entry::kKernelCs, entry::kKernelDs, cpu().kernel_stack_top - 0x800);
    f.rip = sym("common_return_target");  // kernel code outside the layer: the run stops there
    m().write_frame(frame_slot(), f);
    m().enter_kernel(sym("return_to_kernel"), frame_slot());
    const harness::RunResult r = m().run();
    EXPECT_EQ(r.exit.instruction, sym("iret_instruction")) << m().report(r);
    EXPECT_TRUE(harness::events<harness::SwapgsEvent>(r.trace).empty());
    EXPECT_TRUE(harness::events<harness::Cr3Write>(r.trace).empty());
    EXPECT_TRUE(harness::events<harness::MsrWrite>(r.trace).empty());
    EXPECT_FALSE(area_touched());
}

INSTANTIATE_TEST_SUITE_P(Features, ReturnPathTest, testing::ValuesIn(kFeatureCases), case_name);
INSTANTIATE_TEST_SUITE_P(Features, IsolatedReturnTest, testing::ValuesIn(kIsolationCases), case_name);

// Starts `routine` on a frame that goes back to user mode with stack
// selector `ss`, all its register slots zero: on the kernel stack for
// return_to_user; for return_to_kernel on an interrupt stack, which the user
// tables map, and with the user GS base in force, as preserving_exit leaves
// them.
void start_return(harness::Machine& m, const char* routine, std::uint64_t ss) {
    entry::EntryFrame f{};
    f.rip = kUserRip;
    f.cs = entry::kUserCs;
    f.rflags = kFrameRflags;
    f.rsp = kUserRsp;
    f.ss = ss;
    const bool to_user = std::strcmp(routine, "return_to_user") == 0;
    const std::uint64_t at = to_user ? m.cpu().kernel_stack_top - 0x40 - FRAME_SIZE : m.cpu().ist_top[1] - FRAME_SIZE;
    m.write_frame(at, f);
    m.enter_kernel(m.symbol(routine), at);
    if (!to_user) m.set_gs_bases(harness::kUserGsBase, m.cpu().gs_base);
}

// With the patcher having changed nothing, return_to_user reads no per-CPU
// variable and ldt_stack_return reads only the two that place the area; the
// speculation write shows that the log sees a per-CPU read when one is made.
struct PerCpuCase {
    const char* name;
    FeatureSet features;
    const char* routine;
    std::uint64_t ss;
    std::vector<std::string> reads;
};

TEST(ReturnPathPerCpu, ReadsOnlyWhatThePathNeeds) {
    const PerCpuCase cases[] = {
        {"return_to_user", FeatureSet{}, "return_to_user", entry::kUserDs, {}},
        {"return_to_user_ldt", FeatureSet{}, "return_to_user", harness::kLdtStackSelector,
         {"ldt_fix_write_ptr", "ldt_fix_alias_base"}},
        {"return_to_kernel_ldt", FeatureSet{}, "return_to_kernel", harness::kLdtStackSelector,
         {"ldt_fix_write_ptr", "ldt_fix_alias_base"}},
        {"return_to_user_kernel_spec_ctrl", Feature::kernel_spec_ctrl, "return_to_user", entry::kUserDs,
         {"spec_ctrl_shadow"}},
    };
    for (const PerCpuCase& c : cases) {
        SCOPED_TRACE(c.name);
        harness::Machine m(block(), {c.features, false});
        m.select_cpu(1);
        DataAccessLog log(m);
        start_return(m, c.routine, c.ss);
        const harness::RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m.report(r);
        std::vector<std::string> reads;
        std::string shown;
        for (const DataAccess& a : log.within(m.cpu().percpu, entry::kPerCpuSize)) {
            reads.push_back(per_cpu_name(a.address - m.cpu().percpu));
            shown += "\n  " + reads.back() + " by `" + a.text + "` at " + m.describe(a.instruction);
        }
        EXPECT_EQ(reads, c.reads) << "per-CPU accesses:" << (shown.empty() ? " none" : shown);
    }
}

// The CR3 values of the two other ways out to user mode, by the cases of
// user_table_switch: return_to_user_isolated's switch, and ldt_stack_return's
// switch to the kernel tables and back (from return_to_kernel with the kernel
// tables in force, so its kernel switch writes the value in force back; from
// return_to_user after the isolated switch, so its own switch is the second
// one with the same ID).  Each road is run twice on one machine.
struct Cr3Road {
    const char* name;
    const char* routine;
    std::uint64_t ss;
};

const Cr3Road kCr3Roads[] = {
    {"isolated", "return_to_user", entry::kUserDs},
    {"ldt_from_kernel", "return_to_kernel", harness::kLdtStackSelector},
    {"ldt_from_user", "return_to_user", harness::kLdtStackSelector},
};

class ReturnCr3Test : public testing::TestWithParam<UserSwitchCase> {};

TEST_P(ReturnCr3Test, WritesTheUserValueOfEachRoad) {
    const UserSwitchCase& k = GetParam();
    for (const Cr3Road& road : kCr3Roads) {
        SCOPED_TRACE(road.name);
        harness::Machine m(block(), {k.features, false});
        m.select_cpu(1);
        DataAccessLog log(m);
        set_up_flush_words(m, k);
        const std::uint64_t flags = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
        const bool from_user = std::strcmp(road.routine, "return_to_user") == 0;
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(run == 0 ? "first exit" : "second exit");
            log.clear();
            start_return(m, road.routine, road.ss);
            m.set_cr3(k.in_force);
            const harness::RunResult r = m.run();
            ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m.report(r);
            const std::uint64_t user = run == 0 ? k.written : k.again;
            std::vector<std::uint64_t> want;
            if (std::strcmp(road.name, "isolated") == 0) want = {user};
            else if (!from_user) want = {k.in_force, user};
            else want = {user, k.in_force, k.again};
            expect_cr3_writes(r, want, m);
            EXPECT_TRUE(m.user_tables());
            if (run == 0) {
                expect_flush_words(m, k);
                if (want.size() < 3) {
                    EXPECT_EQ(log.within(flags, PERCPU_USER_ASID_FLUSH_BYTES).size(), k.flag_accesses)
                        << "instructions that touched user_asid_flush_pending";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReturnCr3Test, testing::ValuesIn(kUserSwitchCases), switch_case_name);

}  // namespace
}  // namespace layer_test
