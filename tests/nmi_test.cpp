// nmi_entry: the user-mode path, the three tests of the kernel-mode path,
// the nested action, the rerun and what the handler's changes to the frame
// do.  Every NMI here comes through the harness's NMI gate on the NMI stack.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "entry/frame.h"
#include "entry/nmi_stack.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "nmi_fixture.h"

namespace layer_test {
namespace {

using entry::InterruptFrame;
using entry::NmiStackLayout;
using harness::CoreCall;
using harness::ExitKind;
using harness::Gpr;
using harness::Registers;

// Both 32-bit halves are non-zero, so a write of the MSR that lost the EDX half would show in the
// comparisons. Bit 0 is set because the user-mode test derives its own, different value by
// clearing it.
constexpr std::uint64_t kShadow = 0x0000000300000005;
// It differs from the flag values 0 and 1 in the low half as well, so a word left alone can be
// told from one the entry code wrote.
constexpr std::uint64_t kStackPattern = 0x5eed5eed5eed5eed;
constexpr std::uint64_t kInterrupted = harness::kKernelCodeBase + 0x100;  // INT3s: the run ends on return

// The register's index goes into bits 40 and up, so a value restored into the wrong register names
// its source. Index 0 gives 0x6b0001000000beef; the + 1 keeps that field from being zero.
std::uint64_t kernel_value(Gpr r) { return 0x6b00000000000000ull | ((static_cast<std::uint64_t>(r) + 1) << 40) | 0xbeef; }

// Compares with EXPECT, so one run reports every register that differs. CR3 and MSR 0x48 are not
// compared here; a test that cares about them checks them itself.
void expect_resumed(const Registers& got, const Registers& want) {
    for (unsigned i = 0; i < harness::kGprCount; ++i) {
        const Gpr r = static_cast<Gpr>(i);
        EXPECT_EQ(got[r], want[r]) << "resumed " << harness::gpr_name(r);
    }
    EXPECT_EQ(got.rip, want.rip) << "resumed rip";
    EXPECT_EQ(got.rflags, want.rflags) << "resumed rflags";
    EXPECT_EQ(got.cs, want.cs);
    EXPECT_EQ(got.ss, want.ss);
    // SWAPGS exchanges these two, so a missing or surplus one shows up as both values in each
    // other's place.
    EXPECT_EQ(got.gs_base, want.gs_base) << "GS base";
    EXPECT_EQ(got.kernel_gs_base, want.kernel_gs_base) << "IA32_KERNEL_GS_BASE";
}

// The frame's register slots against the interrupted registers.
void expect_frame_registers(const entry::EntryFrame& f, const Registers& r) {
    // Fifteen pairs: RSP has no slot among them, since the processor pushes it as part of the
    // interrupt frame, which the tests compare through kept_frame.
    const std::pair<std::uint64_t, Gpr> slots[] = {
        {f.r15, Gpr::r15}, {f.r14, Gpr::r14}, {f.r13, Gpr::r13}, {f.r12, Gpr::r12}, {f.rbp, Gpr::rbp},
        {f.rbx, Gpr::rbx}, {f.r11, Gpr::r11}, {f.r10, Gpr::r10}, {f.r9, Gpr::r9},   {f.r8, Gpr::r8},
        {f.rax, Gpr::rax}, {f.rcx, Gpr::rcx}, {f.rdx, Gpr::rdx}, {f.rsi, Gpr::rsi}, {f.rdi, Gpr::rdi}};
    for (const auto& [slot, g] : slots) EXPECT_EQ(slot, r[g]) << harness::gpr_name(g) << " slot";
}

// Fixture for one machine per test, with the handler recorder installed before any code runs. A
// test sets up the interrupted context, takes a snapshot of it, requests the NMI, runs to the
// final IRETQ and compares with the snapshot.
class NmiTest : public LayerTest {
protected:
    // The shadow holds the value the kernel wants in MSR 0x48. The user-mode test expects to find
    // it in the MSR during the handler when kernel_spec_ctrl is present.
    NmiTest() : handler_(m()) { set_shadow(kShadow); }

    // This is the T of the messages and case tables below. The NMI_* offsets are added to it, and
    // those below the top are negative: the frame is at T - 0x108.
    std::uint64_t top() { return cpu().nmi_stack_top(); }

    // Kernel code at `rip` with every register a value of its own: the
    // kernel GS base, the kernel tables, MSR 0x48 as a kernel value.
    Registers enter_interrupted_kernel(std::uint64_t rip = kInterrupted, std::uint64_t rsp = 0,
                                       std::uint64_t rflags = 0x2) {
        // An rsp of 0 stands for the default place on the kernel stack, 0x200 below its top, so a
        // caller cannot ask for a real RSP of 0.
        m().enter_kernel(rip, rsp ? rsp : cpu().kernel_stack_top - 0x200);
        // RSP is left out because enter_kernel has just set it, and a pattern value there would
        // undo the choice of stack.
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) m().set(static_cast<Gpr>(i), kernel_value(static_cast<Gpr>(i)));
        m().set_rflags(rflags);
        m().set_spec_ctrl(kShadow);
        // The snapshot comes last, after every register is set, because the tests use it as what
        // the final IRETQ must bring back.
        return m().registers();
    }

    // Fills the words of the NMI stack that no delivery writes.
    void fill_nmi_stack() {
        // The upper bound is included, so the busy flag gets the pattern too. A test that needs a
        // certain flag value has to write it after this call.
        for (std::ptrdiff_t o = NMI_FRAME; o <= NMI_BUSY_FLAG; o += 8) set_nmi_word(m(), o, kStackPattern);
    }

    NmiHandlerRecord handler_;
};

// Fills the NMI stack with a pattern, keeps a copy of its layout and compares the two after the
// run. The handler's record shows the frame and the machine state at the call, the exit state
// shows what went back to user mode.
TEST_P(NmiTest, FromUserModeTheFrameLiesBelowKernelStackTopAndTheNmiStackIsLeftAlone) {
    fill_nmi_stack();
    m().enter_user(kUserRip, kUserRsp, kUserRflags);
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m().set(static_cast<Gpr>(i), user_value(static_cast<Gpr>(i)));
    // With kShadow the low half is 5, and clearing bit 0 leaves 4. The value must differ from
    // kShadow, or the check in the handler could not tell whether the entry switched the MSR.
    const std::uint64_t user_spec_ctrl = (kShadow & 0xffffffff) & ~1ull;
    m().set_spec_ctrl(user_spec_ctrl);
    const Registers before = m().registers();
    // Taken before the NMI is requested, so that whatever the entry code writes to these words
    // counts as a change.
    const NmiStackLayout stack_before = nmi_layout(m());
    m().inject_nmi(0);

    const harness::RunResult r = run_to(ExitKind::iretq);
    ASSERT_EQ(handler_.passes().size(), 1u) << m().report(r);
    const HandlerPass& p = handler_.passes()[0];
    // FRAME_SIZE is 0xa8, or 21 words: fifteen registers, the entry code and the five words of the
    // interrupt frame.
    const std::uint64_t frame = cpu().kernel_stack_top - FRAME_SIZE;
    EXPECT_EQ(p.regs.rdi, frame) << "the frame at kernel_stack_top - 0xa8";
    EXPECT_EQ(p.regs.rsi, 0u);
    EXPECT_EQ(p.regs.rsp, frame - 8) << "the return address directly below the frame";
    expect_frame_registers(p.frame, before);
    EXPECT_EQ(p.frame.rax, user_value(Gpr::rax)) << "the interrupted RAX in the rax slot";
    EXPECT_EQ(p.frame.entry_code, static_cast<std::uint64_t>(entry::kEntryCodeNone));
    EXPECT_EQ(kept_frame(p.frame), (InterruptFrame{kUserRip, entry::kUserCs, before.rflags, kUserRsp, entry::kUserDs}));
    EXPECT_EQ(p.regs.gs_base, cpu().gs_base) << "the kernel GS base at the call";
    EXPECT_EQ(p.cr3, m().kernel_cr3());
    // Without the feature the MSR is left alone on entry, so the handler runs with the user's
    // value, 4.
    EXPECT_EQ(p.spec_ctrl, has(Feature::kernel_spec_ctrl) ? kShadow : user_spec_ctrl);

    expect_resumed(r.exit.state, before);
    EXPECT_EQ(r.exit.state.rsp, kUserRsp);
    EXPECT_EQ(m().cr3(), before.cr3);
    // Holds with and without the feature: either the exit path put the user's value back or
    // nothing ever changed it.
    EXPECT_EQ(m().spec_ctrl(), user_spec_ctrl);
    const NmiStackLayout stack_after = nmi_layout(m());
    EXPECT_EQ(stack_after.busy_flag, stack_before.busy_flag);
    EXPECT_EQ(stack_after.return_frame, stack_before.return_frame);
    EXPECT_EQ(kept_frame(stack_after.frame), kept_frame(stack_before.frame));
    // Covers the register slots as well, which the kept_frame comparison before it leaves out.
    // That one comes first because its failure message is easier to read than a memcmp result.
    EXPECT_EQ(0, std::memcmp(&stack_after.frame, &stack_before.frame, sizeof stack_before.frame))
        << "the user-mode path writes nothing of the NMI stack below the saved rdx";
}

// Looks at the NMI stack twice: from inside the handler, where the flag must be 1 and the return
// frame already filled, and after the run, where the flag must be 0 again.
TEST_P(NmiTest, FromKernelModeTheFrameIsTheNmiStacksAndTheKeptFrameIsTheHardwareOne) {
    fill_nmi_stack();
    // Has to follow the fill, which wrote the pattern here as well. 0 is the idle value that the
    // test expects to find again at the end.
    set_nmi_word(m(), NMI_BUSY_FLAG, 0);
    // The extra bits make RFLAGS 0x83, so a path that rebuilt the flags instead of restoring them
    // would be noticed.
    const Registers before = enter_interrupted_kernel(kInterrupted, 0, 0x2 | 0x80 | 0x1);  // SF, CF
    m().inject_nmi(0);
    std::uint64_t busy_in_handler = 0;
    InterruptFrame return_in_handler{};
    // The exit path clears the flag, so its value during the pass can only be seen from here;
    // after the run it would read 0.
    handler_.on_pass([&](CoreCall& c, std::size_t) {
        busy_in_handler = nmi_word(c.machine, NMI_BUSY_FLAG);
        return_in_handler = nmi_layout(c.machine).return_frame;
    });

    const harness::RunResult r = run_to(ExitKind::iretq);
    ASSERT_EQ(handler_.passes().size(), 1u) << m().report(r);
    const HandlerPass& p = handler_.passes()[0];
    EXPECT_EQ(p.regs.rdi, top() + NMI_FRAME) << "the frame at T - 0x108";
    EXPECT_EQ(p.regs.rsi, 0u);
    expect_frame_registers(p.frame, before);
    EXPECT_EQ(p.frame.entry_code, static_cast<std::uint64_t>(entry::kEntryCodeNone));
    // What the processor pushes for this context. It must turn up twice: in the kept frame, which
    // is part of the handler's frame, and in the return frame that the final IRETQ pops.
    const InterruptFrame hardware{kInterrupted, entry::kKernelCs, before.rflags, before.rsp, entry::kKernelDs};
    EXPECT_EQ(kept_frame(p.frame), hardware);
    EXPECT_EQ(return_in_handler, hardware) << "the return frame is copied from the kept one before the handler";
    EXPECT_EQ(busy_in_handler, 1u);
    EXPECT_EQ(p.regs.gs_base, cpu().gs_base);

    expect_resumed(r.exit.state, before);
    EXPECT_EQ(r.exit.state.rsp, before.rsp);
    EXPECT_EQ(nmi_word(m(), NMI_BUSY_FLAG), 0u) << "idle afterwards";
    EXPECT_EQ(m().cr3(), before.cr3);
    EXPECT_EQ(m().spec_ctrl(), kShadow);
}

// The three tests, with the interrupted code outside the rerun region: what
// the saved RSP, DF and the busy flag make of an NMI from kernel mode.
struct ClassCase {
    // One row: the state the NMI finds and whether it must be taken as nested. from_top counts
    // only when on_kernel_stack is false, and busy is the whole 64-bit word.
    const char* name;
    bool on_kernel_stack;          // else the saved RSP is T + from_top
    std::ptrdiff_t from_top;
    bool df;
    std::uint64_t busy;
    bool nested;
};
// The rows mark out the rule. An NMI is nested when the low 32 bits of the flag are 1, or when DF
// is set and the saved RSP lies from T - 0x2000 to T, both ends included. So T + 1 and T - 0x2001
// count as first NMIs, as do DF on another stack, RSP inside with DF clear, and a flag of 2.
// 0xabcd000100000001 is nested and 0x0000000100000000 is not, since the high half is ignored.
const ClassCase kClassCases[] = {
    {"rsp_at_top_df", false, 0, true, 0, true},
    {"rsp_at_bottom_df", false, -0x2000, true, 0, true},
    {"rsp_inside_df", false, -0x60, true, 0, true},
    {"rsp_one_above_top_df", false, 1, true, 0, false},
    {"rsp_one_below_bottom_df", false, -0x2001, true, 0, false},
    {"df_off_the_nmi_stack", true, 0, true, 0, false},
    {"on_the_nmi_stack_df_clear", false, -0x60, false, 0, false},
    {"busy_flag_1", true, 0, false, 1, true},
    {"busy_flag_high_half_ignored", true, 0, false, 0xabcd000100000001, true},
    {"busy_flag_only_high_half", true, 0, false, 0x0000000100000000, false},
    {"busy_flag_2", true, 0, false, 2, false},
};

// Each row gets a machine of its own, so no flag or frame is carried over from the row before. A
// failed ASSERT ends the whole test, and the trace then names the row it stopped at.
TEST_P(NmiTest, TheTestsTellANestedNmiFromAFirstOne) {
    for (const ClassCase& c : kClassCases) {
        SCOPED_TRACE(c.name);
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.select_cpu(1);
        NmiHandlerRecord handler(fresh);
        const std::uint64_t t = fresh.cpu().nmi_stack_top();
        const std::uint64_t rsp = c.on_kernel_stack ? fresh.cpu().kernel_stack_top - 0x200 : t + c.from_top;
        for (std::ptrdiff_t o = NMI_FRAME; o <= NMI_BUSY_FLAG; o += 8) set_nmi_word(fresh, o, kStackPattern);
        // Written after the fill, whose range includes this word.
        set_nmi_word(fresh, NMI_BUSY_FLAG, c.busy);
        fresh.enter_kernel(kInterrupted, rsp);
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) fresh.set(static_cast<Gpr>(i), kernel_value(static_cast<Gpr>(i)));
        fresh.set_rflags(0x2 | (c.df ? harness::kFlagDf : 0));
        const Registers before = fresh.registers();
        const NmiStackLayout stack_before = nmi_layout(fresh);
        fresh.inject_nmi(0);

        const harness::RunResult r = fresh.run();
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << fresh.report(r);
        // Applies to both kinds. A nested NMI also goes straight back to the code it interrupted;
        // what it leaves behind is the rewritten return frame, checked next.
        expect_resumed(r.exit.state, before);
        EXPECT_EQ(r.exit.state.rsp, before.rsp);
        const NmiStackLayout after = nmi_layout(fresh);
        if (c.nested) {
            EXPECT_TRUE(handler.passes().empty()) << "a nested NMI calls no handler";
            // The nested action turns the return frame into a way to the rerun: the IRETQ of the
            // interrupted pass will go to nmi_rerun_point, with RSP at the rip word of the kept
            // frame, from which the return frame is then copied afresh.
            EXPECT_EQ(after.return_frame.rip, fresh.symbol("nmi_rerun_point"));
            EXPECT_EQ(after.return_frame.cs, entry::kKernelCs);
            EXPECT_EQ(after.return_frame.rsp, t + NMI_KEPT_RIP);
            EXPECT_EQ(after.return_frame.ss, entry::kKernelDs);
            EXPECT_EQ(after.return_frame.rflags & (harness::kFlagDf | harness::kFlagIf | harness::kFlagTf), 0u)
                << "the rerun starts with the flags of the nested action";
            // Compared as a whole word, so the row with a high half of 0xabcd0001 also shows that
            // those bits survive.
            EXPECT_EQ(after.busy_flag, c.busy) << "the nested action steps over the flag";
            EXPECT_EQ(0, std::memcmp(&after.frame, &stack_before.frame, sizeof after.frame))
                << "nothing below the return frame is written";
        } else {
            ASSERT_EQ(handler.passes().size(), 1u) << "a first NMI runs the handler once\n" << fresh.report(r);
            EXPECT_EQ(handler.passes()[0].regs.rdi, t + NMI_FRAME);
            EXPECT_EQ(kept_frame(handler.passes()[0].frame),
                      (InterruptFrame{kInterrupted, entry::kKernelCs, before.rflags, rsp, entry::kKernelDs}));
            // The clearing covers all 64 bits: the rows that start with 2 or with only the high
            // half set end at 0 too.
            EXPECT_EQ(after.busy_flag, 0u);
        }
    }
}

// An interrupted context inside the kernel-mode path itself: RSP at the kept
// frame's rip word, as in the rerun region and at the push after it, with a
// kept frame that returns to kernel code.
class NmiRerunTest : public NmiTest {
protected:
    // Builds the NMI stack as a running pass would have left it and puts the machine at `label`.
    // DF is clear in the interrupted flags, so only the busy flag and the saved RIP can decide
    // what the NMI is.
    Registers enter_at(const char* label, std::uint64_t busy) {
        NmiStackLayout l{};
        l.frame.rip = kInterrupted;
        l.frame.cs = entry::kKernelCs;
        l.frame.rflags = 0x2 | 0x40;
        // Differs from the default RSP of enter_interrupted_kernel (top - 0x200), and the flags
        // differ too, so the final state shows that they came from the kept frame.
        l.frame.rsp = cpu().kernel_stack_top - 0x300;
        l.frame.ss = entry::kKernelDs;
        l.return_frame = kept_frame(l.frame);
        l.busy_flag = busy;
        set_nmi_layout(m(), l);
        const Registers before = enter_interrupted_kernel(sym(label), top() + NMI_KEPT_RIP);
        kept_ = kept_frame(l.frame);
        return before;
    }
    void expect_nmi_at(const char* label, std::uint64_t busy, std::size_t passes, const char* why);
    // Where the interrupted pass must finally return to; expect_nmi_at compares RIP, RSP and
    // RFLAGS with it instead of with the registers at the label.
    InterruptFrame kept_{};
};

// An NMI whose saved RIP is `label`, with nmi_busy_flag = `busy`: the
// passes of nmi_handler it leads to, and the interrupted code resumed from
// the kept frame with every register as before and the NMI stack idle.
void NmiRerunTest::expect_nmi_at(const char* label, std::uint64_t busy, std::size_t passes, const char* why) {
    const Registers before = enter_at(label, busy);
    m().inject_nmi(0);
    const harness::RunResult r = run_to(ExitKind::iretq);
    const auto delivered = harness::events<harness::EventDelivered>(r.trace);
    ASSERT_EQ(delivered.size(), 1u);
    // Guards the setup: if the NMI had arrived at another instruction, the count of passes would
    // say nothing about this label.
    EXPECT_EQ(delivered[0].saved_rip, sym(label));
    EXPECT_EQ(handler_.passes().size(), passes) << why << "\n" << m().report(r);
    EXPECT_EQ(r.exit.state.rip, kept_.rip);
    EXPECT_EQ(r.exit.state.rsp, kept_.rsp);
    EXPECT_EQ(r.exit.state.rflags, kept_.rflags);
    for (Gpr g : {Gpr::rax, Gpr::rbx, Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi, Gpr::rbp, Gpr::r8, Gpr::r15})
        EXPECT_EQ(r.exit.state[g], before[g]) << harness::gpr_name(g);
    EXPECT_EQ(nmi_word(m(), NMI_BUSY_FLAG), 0u);
}

// With the flag at 0 and DF clear, the saved RIP alone keeps this from being treated as a first
// NMI. Nothing is lost by ignoring it, because the interrupted region still has its call of the
// handler ahead.
TEST_P(NmiRerunTest, ASavedRipAtTheRerunPointIsIgnored) {
    expect_nmi_at("nmi_rerun_point", 0, 1, "only the region's own call: the NMI itself calls nothing");
}

// The limit itself is outside the region, so the flag decides. The interrupted code makes its own
// call, pass 1; its IRETQ then goes to the rerun point, which leads to pass 2.
TEST_P(NmiRerunTest, ASavedRipAtTheRerunLimitIsNestedThroughTheBusyFlag) {
    expect_nmi_at("nmi_rerun_limit", 1, 2, "nested: the pass it interrupted runs once more");
}

// The counterpart with a nested NMI is in NmiNestingTest, where the rerun copies the kept frame
// again and the same change does take effect.
TEST_P(NmiTest, WithoutANestedNmiAChangedRipSlotDoesNotReachTheIretq) {
    const Registers before = enter_interrupted_kernel();
    m().inject_nmi(0);
    handler_.on_pass([](CoreCall& c, std::size_t) { c.frame.rip = kInterrupted + 0x40; });
    const harness::RunResult r = run_to(ExitKind::iretq);
    ASSERT_EQ(handler_.passes().size(), 1u);
    EXPECT_EQ(r.exit.state.rip, before.rip) << "the return frame was copied before the handler ran";
    EXPECT_EQ(nmi_word(m(), NMI_KEPT_RIP), kInterrupted + 0x40) << "the change stays in the kept frame";
}

// RBX and R12 are preserved across calls by the System V ABI, so an exit path that relied on the
// handler for them would resume with the old values. The expected state is the snapshot with just
// these three replaced.
TEST_P(NmiTest, AChangedRegisterSlotTakesEffect) {
    Registers want = enter_interrupted_kernel();
    m().inject_nmi(0);
    handler_.on_pass([](CoreCall& c, std::size_t) {
        c.frame.r12 = 0x1212121212121212;
        c.frame.rbx = 0xb0b0b0b0b0b0b0b0;
        c.frame.rax = 0xa0a0a0a0a0a0a0a0;
    });
    const harness::RunResult r = run_to(ExitKind::iretq);
    ASSERT_EQ(handler_.passes().size(), 1u);
    want.r12 = 0x1212121212121212;
    want.rbx = 0xb0b0b0b0b0b0b0b0;
    want.rax = 0xa0a0a0a0a0a0a0a0;
    expect_resumed(r.exit.state, want);
}

// Runs of an NMI from kernel code, each on a machine of its own: NMIs
// requested at `steps`; the first pass of the handler ends the hold, as an
// exception taken and returned from inside it would, so that later NMIs
// arrive while the pass runs.
struct NestedRun {
    // The recorder is built on the machine and declared after it, so it is destroyed first. The
    // machine stays alive with the result because the checks still read its memory, symbols and
    // disassembly.
    std::unique_ptr<harness::Machine> machine;
    std::unique_ptr<NmiHandlerRecord> handler;
    Registers before;
    harness::RunResult result;
    std::vector<harness::EventDelivered> nmis;
    unsigned rerun_point_hits = 0;
};

// Sets up the same interrupted context each time, so two calls with the same first steps run alike
// up to the first step where they differ. The tests below use this to find out in one run where to
// place an NMI in the next.
NestedRun run_nested(FeatureSet features, const std::vector<std::uint64_t>& steps,
                     std::function<void(CoreCall&, std::size_t)> body = {}) {
    NestedRun n;
    n.machine = std::make_unique<harness::Machine>(block(), harness::MachineConfig{features, false});
    harness::Machine& m = *n.machine;
    m.select_cpu(1);
    n.handler = std::make_unique<NmiHandlerRecord>(m);
    n.handler->on_pass([body](CoreCall& c, std::size_t pass) {
        // Done before `body`, and in the first pass alone. Without it, later requests would be
        // held until the pass's own IRETQ and never find the handler's pass in progress.
        if (pass == 0) c.machine.end_nmi_hold();
        if (body) body(c, pass);
    });
    // Counts executions of the instruction, however it is reached: falling into it on the first
    // pass counts as much as arriving through an IRETQ.
    m.on_instruction(m.symbol("nmi_rerun_point"), [&n](const Registers&) { ++n.rerun_point_hits; });
    // Written directly because the nesting tests do not derive from LayerTest and have no
    // set_shadow.
    m.write<std::uint64_t>(m.cpu().variable(PERCPU_SPEC_CTRL_SHADOW), kShadow);
    m.enter_kernel(kInterrupted, m.cpu().kernel_stack_top - 0x200);
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), kernel_value(static_cast<Gpr>(i)));
    m.set_rflags(0x2 | 0x4);
    m.set_spec_ctrl(kShadow);
    n.before = m.registers();
    for (std::uint64_t s : steps) m.inject_nmi(s);
    n.result = m.run();
    // Vector 2 is the NMI; other deliveries in the trace are left out, so nmis[i] is the NMI of
    // the i-th request that arrived.
    for (const auto& e : harness::events<harness::EventDelivered>(n.result.trace))
        if (e.vector == 2) n.nmis.push_back(e);
    return n;
}

// The step of each delivery, as the trace counts it.
std::vector<std::uint64_t> delivery_steps(const harness::RunResult& r) {
    std::vector<std::uint64_t> out;
    for (const auto& t : r.trace)
        if (const auto* e = std::get_if<harness::EventDelivered>(&t.event); e && e->vector == 2) out.push_back(t.step);
    return out;
}

// What holds for every nested run, whatever the number of NMIs: one return to the interrupted code
// with its registers intact, and an idle stack. A failed ASSERT leaves only this helper, so
// callers check the sizes again before they index.
void expect_resumed_once(const NestedRun& n, std::size_t passes) {
    const harness::Machine& m = *n.machine;
    ASSERT_EQ(n.result.exit.kind, ExitKind::iretq) << m.report(n.result);
    EXPECT_EQ(n.handler->passes().size(), passes) << m.report(n.result);
    expect_resumed(n.result.exit.state, n.before);
    EXPECT_EQ(n.result.exit.state.rsp, n.before.rsp);
    EXPECT_EQ(nmi_word(m, NMI_BUSY_FLAG), 0u) << "the NMI stack is idle afterwards";
    for (const HandlerPass& p : n.handler->passes()) {
        EXPECT_EQ(p.regs.rdi, m.cpu().nmi_stack_top() + NMI_FRAME);
        EXPECT_EQ(p.regs.rsi, 0u);
    }
}

class NmiNestingTest : public testing::TestWithParam<FeatureCase> {};

TEST_P(NmiNestingTest, OneNestedNmiDuringTheHandlerMakesTwoPassesAndOneResumption) {
    // The second NMI is held until the first pass ends the hold, and then
    // arrives as soon as the handler has returned.
    const NestedRun n = run_nested(GetParam().features, {0, 1});
    expect_resumed_once(n, 2);
    ASSERT_EQ(n.nmis.size(), 2u);
    // The processor starts at the same address for each NMI and so overwrites the words the first
    // one pushed. This is why the first NMI's frame has to be copied to the kept frame before
    // another can arrive.
    EXPECT_EQ(n.nmis[1].stack, n.machine->cpu().nmi_stack_top() + NMI_HARDWARE_RIP)
        << "every NMI arrives at the top of the NMI stack";
    EXPECT_EQ(n.rerun_point_hits, 2u) << "once falling through, once through the final IRETQ";
    const auto& passes = n.handler->passes();
    ASSERT_EQ(passes.size(), 2u);
    expect_frame_registers(passes[1].frame, n.before);
    EXPECT_EQ(kept_frame(passes[1].frame), kept_frame(passes[0].frame));
}

TEST_P(NmiNestingTest, ThreeNestedNmisInOnePassCauseOneRerun) {
    // Each later NMI is requested while the one before it is being taken,
    // so it arrives right after that one's IRETQ, still inside the pass.
    std::vector<std::uint64_t> steps = {0, 1};
    // Each round runs the steps known so far, reads when the last NMI was taken and requests the
    // next one a step later. If the deliveries were at 0 and 40, the third request would be for
    // 41. Two rounds turn {0, 1} into four requests.
    for (int more = 0; more < 2; ++more) {
        const NestedRun probe = run_nested(GetParam().features, steps);
        const auto at = delivery_steps(probe.result);
        // Ensures that every request so far was delivered; otherwise at.back() would belong to an
        // earlier NMI than the last one requested.
        ASSERT_EQ(at.size(), steps.size()) << probe.machine->report(probe.result);
        steps.push_back(at.back() + 1);
    }
    const NestedRun n = run_nested(GetParam().features, steps);
    expect_resumed_once(n, 2);
    ASSERT_EQ(n.nmis.size(), 4u);
    const std::uint64_t limit = n.machine->symbol("nmi_rerun_limit");
    // Starts at 1 because NMI 0 interrupts the ordinary kernel code. The others must lie past the
    // region, or they would be ignored by the RIP test and prove nothing about several nested NMIs
    // sharing one rerun.
    for (std::size_t i = 1; i < n.nmis.size(); ++i)
        EXPECT_GT(n.nmis[i].saved_rip, limit) << "NMI " << i << " arrived at "
                                              << n.machine->describe(n.nmis[i].saved_rip) << ", not after the handler";
    EXPECT_EQ(n.rerun_point_hits, 2u);
}

// Only pass 0 changes the slot, so finding the new value in pass 1 and in the exit state shows
// that the kept frame was carried over and copied again.
TEST_P(NmiNestingTest, WithANestedNmiAChangedRipSlotIsWhereTheNmiReturns) {
    const std::uint64_t elsewhere = kInterrupted + 0x40;
    const NestedRun n = run_nested(GetParam().features, {0, 1}, [&](CoreCall& c, std::size_t pass) {
        if (pass == 0) c.frame.rip = elsewhere;
    });
    ASSERT_EQ(n.result.exit.kind, ExitKind::iretq) << n.machine->report(n.result);
    ASSERT_EQ(n.handler->passes().size(), 2u);
    EXPECT_EQ(n.handler->passes()[1].frame.rip, elsewhere) << "the second pass finds the first pass's change";
    EXPECT_EQ(n.result.exit.state.rip, elsewhere) << "the rerun copied the changed rip into the return frame";
    EXPECT_EQ(n.result.exit.state.rsp, n.before.rsp);
}

TEST_P(NmiNestingTest, AnNmiInTheExitWindowSendsTheFinalIretqToTheRerunPoint) {
    // Without a second NMI the final IRETQ is the run's last instruction;
    // the two before it are the STD and the clearing of the flag.
    const NestedRun alone = run_nested(GetParam().features, {0});
    ASSERT_EQ(alone.result.exit.kind, ExitKind::iretq) << alone.machine->report(alone.result);
    // Steps count from 0, so a run of N instructions executes its last one, the IRETQ, at step N -
    // 1. An NMI requested for a step arrives before that step's instruction.
    const std::uint64_t iretq_step = alone.result.instructions - 1;
    const std::uint64_t iretq = alone.result.exit.instruction;
    struct Window {
        const char* name;
        // In the first window the flag is already clear, and only DF together with an RSP on the
        // NMI stack marks the NMI as nested. In the other two the flag is still 1 and is enough by
        // itself.
        std::uint64_t step;
        const char* arrives_at;  // the instruction the NMI interrupts
    } windows[] = {{"flag clear, DF set", iretq_step, "iretq"},
                   {"flag set, DF set", iretq_step - 1, "mov"},
                   {"flag set, DF clear", iretq_step - 2, "std"}};
    for (const Window& w : windows) {
        SCOPED_TRACE(w.name);
        const NestedRun n = run_nested(GetParam().features, {0, w.step});
        expect_resumed_once(n, 2);
        ASSERT_EQ(n.nmis.size(), 2u);
        const std::string at = n.machine->disassemble(n.nmis[1].saved_rip);
        // Confirms that the NMI struck the intended instruction. If the exit sequence changes,
        // this fails first and shows that the window table needs new steps.
        EXPECT_NE(at.find(std::string(": ") + w.arrives_at), std::string::npos) << at;
        // IRETQ is two bytes long, so this says that the NMI arrived no later than at that
        // instruction.
        EXPECT_LT(n.nmis[1].saved_rip, iretq + 2);
        EXPECT_EQ(n.rerun_point_hits, 2u) << "the final IRETQ went to nmi_rerun_point";
    }
}

INSTANTIATE_TEST_SUITE_P(Features, NmiNestingTest, testing::ValuesIn(kFeatureCases), case_name);

INSTANTIATE_TEST_SUITE_P(Features, NmiTest, testing::ValuesIn(kFeatureCases), case_name);
// A separate instantiation is needed: gtest binds parameters to the suite by name, and a suite
// derived from NmiTest inherits neither its parameters nor its tests.
INSTANTIATE_TEST_SUITE_P(Features, NmiRerunTest, testing::ValuesIn(kFeatureCases), case_name);

}  // namespace
}  // namespace layer_test
