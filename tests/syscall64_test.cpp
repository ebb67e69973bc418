// The 64-bit system call: the frame below kernel_stack_top, the registers the
// dispatcher sees, both ways out, and the CR3 and speculation-control values
// written on the way.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "entry/cr3.h"
#include "entry/frame.h"
#include "entry/selectors.h"
#include "layer_fixture.h"

namespace layer_test {
namespace {

using harness::CoreCall;
using harness::ExitKind;
using harness::Gpr;

// The two halves differ, 5 above and 3 below, so a test can tell EDX from EAX in the entry's
// write. On the way out only the low half counts, with bit 0 cleared: 3 becomes 0x2.
constexpr std::uint64_t kShadow = 0x0000000500000003;  // high half set, IBRS set
constexpr std::uint32_t kIa32SpecCtrl = 0x48;           // the architecture's number, not the header's

// Each call goes through syscall(), which prepares the entry, registers the dispatcher, runs to
// the expected exit and counts the dispatches. Tests that need another shadow, CR3 or a machine
// per case build their own harness::Machine and use neither the helper nor its counter.
class Syscall64Test : public LayerTest {
protected:
    Syscall64Test() { set_shadow(kShadow); }

    // Enters through SYSCALL with the user context for `rax`; the dispatcher
    // runs `body` and answers `verdict`.
    template <typename Body>
    harness::RunResult syscall(std::uint64_t rax, std::uint64_t verdict, ExitKind exit, Body body) {
        m().enter_syscall64(user_context(rax));
        // The handler holds `body` by reference, and `body` lives only until this function
        // returns, so the run has to happen in here as well.
        m().on_core_call("syscall64_dispatch", [&, verdict](CoreCall& c) {
            ++dispatches_;
            body(c);
            // Set after `body`, so the verdict given to the helper wins over anything `body`
            // stores in the result.
            c.result = verdict;
        });
        harness::RunResult r = run_to(exit);
        EXPECT_EQ(dispatches_, 1) << "syscall64_dispatch must be called exactly once";
        return r;
    }
    // A dispatcher that writes nothing: the frame goes back exactly as the entry built it, which
    // is what the -38 cases rely on.
    harness::RunResult syscall(std::uint64_t rax, std::uint64_t verdict, ExitKind exit) {
        return syscall(rax, verdict, exit, [](CoreCall&) {});
    }

    // Never reset by syscall(), which expects exactly 1 after its run. A test that calls the
    // helper in a loop must set it to 0 before each round.
    int dispatches_ = 0;
};

// What the user finds after the call: every register from its slot.
void expect_user_state(const harness::Registers& got, const harness::Registers& want) {
    for (unsigned i = 0; i < harness::kGprCount; ++i) {
        const Gpr r = static_cast<Gpr>(i);
        EXPECT_EQ(got[r], want[r]) << "user " << harness::gpr_name(r);
    }
    EXPECT_EQ(got.rip, want.rip) << "user rip";
    EXPECT_EQ(got.rflags, want.rflags) << "user rflags";
    EXPECT_EQ(got.cs, entry::kUserCs);
    EXPECT_EQ(got.ss, entry::kUserDs);
    EXPECT_EQ(got.gs_base, harness::kUserGsBase) << "the user GS base must be back";
}

// The entry must subtract from the stack top as it stands, without rounding: with a top ending in
// 3, the frame still starts exactly FRAME_SIZE below it. Code that reaches the frame from
// kernel_stack_top depends on that distance.
TEST_P(Syscall64Test, FrameLiesBelowKernelStackTopWhateverItsAlignment) {
    for (std::uint64_t misalign : {0, 8, 3}) {
        SCOPED_TRACE("kernel_stack_top misaligned by " + std::to_string(misalign));
        // Lowered by 0x100 first, so that adding 8 or 3 keeps the whole frame below the real top
        // of the stack.
        const std::uint64_t top = cpu().kernel_stack_top - 0x100 + misalign;
        set_percpu(PERCPU_KERNEL_STACK_TOP, top);
        // Bit 32 is set to show that entry_code keeps all of RAX, although the dispatcher's RSI
        // argument is made from the low half alone.
        const std::uint64_t rax = 0x100000005;
        dispatches_ = 0;
        syscall(rax, 1, ExitKind::sysretq, [&](CoreCall& c) {
            const harness::Registers& r = c.at_call.regs;
            EXPECT_EQ(r.rdi, top - FRAME_SIZE) << "the frame's address";
            EXPECT_EQ(r.rsp, top - FRAME_SIZE - 8) << "the return address lies directly below the frame";
            const entry::EntryFrame& f = c.frame;
            EXPECT_EQ(f.ss, entry::kUserDs);
            EXPECT_EQ(f.rsp, kUserRsp);
            EXPECT_EQ(f.rflags, kUserRflags);
            EXPECT_EQ(f.cs, entry::kUserCs);
            EXPECT_EQ(f.rip, kUserRip);
            EXPECT_EQ(f.entry_code, rax) << "entry_code holds the whole call number";
            // SYSCALL itself overwrites RCX with the return address and R11 with RFLAGS, so the
            // caller's own values are gone before the entry's first instruction and these two
            // slots cannot hold them.
            EXPECT_EQ(f.rcx, kUserRip) << "rcx slot: RCX as SYSCALL left it";
            EXPECT_EQ(f.r11, kUserRflags) << "r11 slot: R11 as SYSCALL left it";
            // Filled in before the dispatcher runs, so a call that nobody answers returns -38 and
            // not its own call number.
            EXPECT_EQ(f.rax, static_cast<std::uint64_t>(entry::kSyscallNotDone));
            const std::pair<const char*, std::uint64_t> slots[] = {
                {"rdi", f.rdi}, {"rsi", f.rsi}, {"rdx", f.rdx}, {"r8", f.r8}, {"r9", f.r9},
                {"r10", f.r10}, {"rbx", f.rbx}, {"rbp", f.rbp}, {"r12", f.r12}, {"r13", f.r13},
                {"r14", f.r14}, {"r15", f.r15}};
            // Runs parallel to `slots`: the same twelve registers in the same order. The loop
            // takes its bound from this array, so a register added here needs its entry there too.
            const Gpr regs[] = {Gpr::rdi, Gpr::rsi, Gpr::rdx, Gpr::r8, Gpr::r9, Gpr::r10,
                                Gpr::rbx, Gpr::rbp, Gpr::r12, Gpr::r13, Gpr::r14, Gpr::r15};
            for (std::size_t i = 0; i < std::size(regs); ++i)
                EXPECT_EQ(slots[i].second, user_value(regs[i])) << slots[i].first << " slot";
        });
    }
}

TEST_P(Syscall64Test, DispatcherSeesOnlyKernelValuesOutsideTheFrame) {
    // Bit 31 of the low half, 0x34567890, is clear, so sign extension leaves RSI's upper half
    // zero. CallNumberReachesTheDispatcherSignExtended covers the case with bit 31 set.
    const std::uint64_t rax = 0x1234567890;
    syscall(rax, 1, ExitKind::sysretq, [&](CoreCall& c) {
        const harness::Registers& r = c.at_call.regs;
        const bool spec = has(Feature::kernel_spec_ctrl);
        EXPECT_EQ(r.rsi, 0x34567890u) << "RSI: the call number's low half, sign-extended";
        // WRMSR takes its value from EDX:EAX and its index from ECX, so with kernel_spec_ctrl the
        // three registers hold 3, 5 and 0x48 at the call. Without it RAX still carries the call
        // number and the other two are zero.
        EXPECT_EQ(r.rax, spec ? kShadow & 0xffffffff : rax);
        EXPECT_EQ(r.rdx, spec ? kShadow >> 32 : 0);
        EXPECT_EQ(r.rcx, spec ? kIa32SpecCtrl : 0);
        for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::r12, Gpr::r13, Gpr::r14,
                      Gpr::r15})
            EXPECT_EQ(r[g], 0u) << harness::gpr_name(g) << " must be scrubbed";
        // No user value reaches the core outside the frame.
        std::set<std::uint64_t> user;
        // Built from user_value and not from the RAX of this call, which may legitimately still be
        // in RAX. Scrubbed registers are 0, so the check also needs every value in this set to be
        // non-zero.
        for (unsigned i = 0; i < harness::kGprCount; ++i) user.insert(user_value(static_cast<Gpr>(i)));
        user.insert({kUserRip, kUserRsp, kUserRflags});
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            EXPECT_EQ(user.count(r[static_cast<Gpr>(i)]), 0u) << harness::gpr_name(static_cast<Gpr>(i))
                                                              << " carries a user value into the core";
        expect_kernel_state_at_call(c.at_call, kShadow);
    });
}

// The RAX a program passes and the RSI the dispatcher must get for it.
struct CallNumber {
    std::uint64_t rax;
    std::uint64_t rsi;
};

TEST_P(Syscall64Test, CallNumberReachesTheDispatcherSignExtended) {
    // Bits 32-63 are dropped and bit 31 is copied upwards: 0x100000005 gives 5, while 0x80000000
    // gives 0xffffffff80000000. The frame's entry_code keeps RAX unchanged in each case, so the
    // two can differ.
    const CallNumber cases[] = {
        {0x100000005, 5},
        {0x100000003, 3},
        {0x80000000, 0xffffffff80000000},
        {0xffffffff, ~0ull},
        {~0ull, ~0ull},
    };
    for (const CallNumber& n : cases) {
        SCOPED_TRACE("RAX " + std::to_string(n.rax));
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.enter_syscall64(user_context(n.rax));
        fresh.on_core_call("syscall64_dispatch", [&](CoreCall& c) {
            EXPECT_EQ(c.at_call.regs.rsi, n.rsi);
            EXPECT_EQ(c.frame.entry_code, n.rax);
            c.result = 1;
        });
        const harness::RunResult r = fresh.run();
        EXPECT_EQ(r.exit.kind, ExitKind::sysretq) << fresh.report(r);
    }
}

TEST_P(Syscall64Test, FastReturnGivesTheUserItsSlots) {
    // Nothing written: -38, and every register as the user passed it.
    harness::Registers want = user_context(42);
    want.rax = static_cast<std::uint64_t>(entry::kSyscallNotDone);
    want.rcx = kUserRip;
    want.r11 = kUserRflags;
    harness::RunResult r = syscall(42, 1, ExitKind::sysretq);
    expect_user_state(r.exit.state, want);
    EXPECT_EQ(r.exit.state.rsp, kUserRsp);
}

// SYSRET loads RIP from RCX and RFLAGS from R11, so the rcx and r11 slots decide where the user
// resumes and with which flags. The rip, rflags, cs, ss and entry_code slots get values that would
// show up in the result if this path read them.
TEST_P(Syscall64Test, FastReturnTakesRcxAndR11FromTheirOwnSlots) {
    constexpr std::uint64_t kResumeAt = kUserRip + 0x10;
    // Bit 1 has to be in the value, because it always reads as 1 in RFLAGS; without it R11 and the
    // resulting flags would differ.
    constexpr std::uint64_t kFlags = 0x0a93;  // CF AF SF IF OF and bit 1
    harness::Registers want = user_context(7);
    want.rax = 0x600d;
    want.rcx = kResumeAt;
    want.r11 = kFlags;
    want.rip = kResumeAt;
    want.rflags = kFlags;
    want.rbx = 0xb;
    want.r15 = 0xf;
    want.rdi = 0xd1;
    want.rsp = kUserRsp - 0x20;
    // Here the verdict byte is 0xff, elsewhere 1: any non-zero low byte selects the fast way out.
    harness::RunResult r = syscall(7, 0xff, ExitKind::sysretq, [&](CoreCall& c) {
        c.frame.rax = 0x600d;
        c.frame.rcx = kResumeAt;
        c.frame.r11 = kFlags;
        c.frame.rbx = 0xb;
        c.frame.r15 = 0xf;
        c.frame.rdi = 0xd1;
        c.frame.rsp = kUserRsp - 0x20;
        // Ignored on this way out.
        c.frame.rip = 0xdead0000;
        c.frame.rflags = 0x100;
        c.frame.cs = 0x8;
        c.frame.ss = 0x8;
        c.frame.entry_code = 0x5a5a;
    });
    expect_user_state(r.exit.state, want);
}

// A dispatcher that moves the resume address must either change the rcx slot as well or answer
// with a zero low byte, since the IRET path does take RIP from the rip slot.
TEST_P(Syscall64Test, ChangedRipSlotAloneIsLostOnTheFastReturn) {
    harness::RunResult r = syscall(1, 1, ExitKind::sysretq, [](CoreCall& c) { c.frame.rip = kUserRip + 0x20; });
    EXPECT_EQ(r.exit.state.rip, kUserRip) << "the user resumes at the rcx slot's address";
}

// 0x100: bits 8-63 of RAX do not count.  A dispatcher that writes nothing
// leaves the user -38 on this way out too; what it writes reaches the user.
TEST_P(Syscall64Test, ZeroVerdictByteLeavesThroughIret) {
    constexpr std::uint64_t kResumeAt = kUserRip + 0x30;
    // `rax` and `rip` are what the user must find afterwards; `writes` says whether the dispatcher
    // puts them in the frame.
    struct Case {
        const char* name;
        bool writes;
        std::uint64_t rax, rip;
    };
    const Case cases[] = {{"nothing_written", false, static_cast<std::uint64_t>(entry::kSyscallNotDone), kUserRip},
                          {"rax_and_rip_written", true, 0x51, kResumeAt}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        dispatches_ = 0;
        harness::Registers want = user_context(9);
        want.rax = k.rax;
        // Stays at the old address even when the rip slot is changed. IRETQ takes RIP from its own
        // slot, so RCX and RIP can differ here, which they cannot after SYSRETQ.
        want.rcx = kUserRip;
        want.r11 = kUserRflags;
        want.rip = k.rip;
        harness::RunResult r = syscall(9, 0x100, ExitKind::iretq, [&](CoreCall& c) {
            if (!k.writes) return;
            c.frame.rax = 0x51;
            c.frame.rip = kResumeAt;
        });
        EXPECT_EQ(r.exit.instruction, sym("iret_instruction"));
        expect_user_state(r.exit.state, want);
        EXPECT_EQ(r.exit.state.rsp, kUserRsp);
    }
}

TEST_P(Syscall64Test, FastReturnLeavesRspAndRdiOnTheTrampolineStack) {
    const std::uint64_t rsp0 = cpu().rsp0;
    // Cleared first, so that values left by an earlier run cannot satisfy the checks below.
    m().write<std::uint64_t>(rsp0 - 8, 0);
    m().write<std::uint64_t>(rsp0 - 16, 0);
    syscall(3, 1, ExitKind::sysretq);
    // The fast return puts the user RSP in the top word and RDI in the one below, and leaves both
    // there. Syscall64IsolatedTest expects the same places when they are read back under the user
    // tables.
    EXPECT_EQ(m().read<std::uint64_t>(rsp0 - 8), kUserRsp);
    EXPECT_EQ(m().read<std::uint64_t>(rsp0 - 16), user_value(Gpr::rdi));
}

TEST_P(Syscall64Test, SpeculationControlWrites) {
    struct Case {
        std::uint64_t shadow, on_exit;
    };
    // The last shadow has bit 63 set.
    for (const Case& k : {Case{kShadow, 0x2}, Case{1, 0}, Case{0x6, 0x6}, Case{0xffffffff00000004, 0x4}}) {
        SCOPED_TRACE("shadow " + std::to_string(k.shadow));
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.select_cpu(1);
        fresh.write(fresh.cpu().variable(PERCPU_SPEC_CTRL_SHADOW), k.shadow);
        fresh.enter_syscall64(user_context(0));
        harness::Registers at_call;
        fresh.on_core_call("syscall64_dispatch", [&](CoreCall& c) {
            at_call = c.at_call.regs;
            c.result = 1;
        });
        const harness::RunResult r = fresh.run();
        ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << fresh.report(r);
        const auto writes = harness::events<harness::MsrWrite>(r.trace);
        if (!has(Feature::kernel_spec_ctrl)) {
            EXPECT_TRUE(writes.empty()) << "no MSR write without kernel_spec_ctrl";
            continue;
        }
        // The entry's write leaves each half of the shadow zero-extended:
        // the high half is shifted down logically, also with bit 63 set.
        EXPECT_EQ(at_call.rcx, kIa32SpecCtrl);
        EXPECT_EQ(at_call.rax, k.shadow & 0xffffffff) << std::hex << "RAX at the call, found 0x" << at_call.rax;
        // For the last case an arithmetic shift would leave all 64 bits set here, where the
        // logical one gives 0xffffffff.
        EXPECT_EQ(at_call.rdx, k.shadow >> 32) << std::hex << "RDX at the call, found 0x" << at_call.rdx;
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].msr, kIa32SpecCtrl);
        EXPECT_EQ(writes[0].value, k.shadow) << "entry writes the whole shadow";
        EXPECT_EQ(writes[1].msr, kIa32SpecCtrl);
        EXPECT_EQ(writes[1].value, k.on_exit) << "exit writes the low half, IBRS clear, high half zero";
        // The exit's write must also be the last one, so the user runs with this value in force.
        EXPECT_EQ(fresh.spec_ctrl(), k.on_exit);
    }
}

INSTANTIATE_TEST_SUITE_P(Features, Syscall64Test, testing::ValuesIn(kFeatureCases), case_name);

// Under the user tables the path touches only the rsp2 field (written on the
// way in) and the top words of the trampoline stack (read on the way out).
class Syscall64IsolatedTest : public Syscall64Test {};

TEST_P(Syscall64IsolatedTest, TouchesOnlyWhatTheUserTablesMap) {
    const harness::RunResult r = syscall(5, 1, ExitKind::sysretq);
    const std::uint64_t rsp0 = cpu().rsp0;
    const std::uint64_t rsp2 = cpu().tss() + TSS_RSP2;
    struct Want {
        std::uint64_t address;
        harness::Access access;
        const char* what;
    };
    // In the order of the trace, since the loop compares index by index. The write to rsp2 comes
    // before the entry has switched to the kernel tables; the three reads come after the exit has
    // switched back. Any further access under the user tables makes the size check fail.
    const Want want[] = {{rsp2, harness::Access::write, "rsp2: the user RSP parked"},
                         {rsp0 - 24, harness::Access::read, "RAX back from the trampoline stack"},
                         {rsp0 - 16, harness::Access::read, "the user RDI"},
                         {rsp0 - 8, harness::Access::read, "the user RSP"}};
    const auto got = harness::events<harness::UserTableAccess>(r.trace);
    ASSERT_EQ(got.size(), std::size(want)) << m().report(r);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].what);
        EXPECT_EQ(got[i].address, want[i].address) << m().describe(got[i].address);
        EXPECT_EQ(got[i].size, 8u);
        EXPECT_EQ(got[i].access, want[i].access);
    }
}

// GoogleTest ties a TEST_P to the suite it names, so the tests of Syscall64Test are not run again
// for these cases; only the fixture is shared.
INSTANTIATE_TEST_SUITE_P(Features, Syscall64IsolatedTest, testing::ValuesIn(kIsolationCases), case_name);

// CR3 on the way in and out: the entry writes the CR3 in force with bits 11
// and 12 clear; the fast return writes the user value of the case.  A second
// call with the same ID, once an owed flush is paid, keeps the entries.
class Cr3Test : public testing::TestWithParam<UserSwitchCase> {};

// Both calls run on one machine, so the flush state left by the first decides what the second
// writes on its way out.
TEST_P(Cr3Test, WritesTheKernelAndUserValues) {
    const UserSwitchCase& k = GetParam();
    harness::Machine m(block(), {k.features, false});
    m.select_cpu(1);
    DataAccessLog log(m);
    set_up_flush_words(m, k);
    const std::uint64_t flags = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    // The user's CR3 is the kernel value plus the table bit, and with asid_tagging the user ID bit
    // as well. The entry has to strip these to get back to `in_force`.
    const std::uint64_t user_cr3 = k.in_force | kTable | (k.features.has(Feature::asid_tagging) ? kUserId : 0);
    m.on_core_call("syscall64_dispatch", [](CoreCall& c) { c.result = 1; });
    for (const std::uint64_t exit : {k.written, k.again}) {
        SCOPED_TRACE(exit == k.written ? "first call" : "second call");
        // Keeps the access count below to a single call.
        log.clear();
        m.enter_syscall64(user_context(0));
        m.set_cr3(user_cr3);
        const harness::RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
        expect_cr3_writes(r, {k.in_force, exit}, m);
        EXPECT_TRUE(m.user_tables()) << "the user tables must be in force after the fast return";
        // Chosen by value and not by round: where `written` equals `again`, these checks run after
        // both calls and the expected words and access count must hold each time.
        if (exit == k.written) {
            expect_flush_words(m, k);
            EXPECT_EQ(log.within(flags, PERCPU_USER_ASID_FLUSH_BYTES).size(), k.flag_accesses)
                << "instructions that touched user_asid_flush_pending";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Cr3Test, testing::ValuesIn(kUserSwitchCases), switch_case_name);

// kernel_table_switch clears bits 11 and 12 and nothing else, and writes the
// value back when both are clear already.
TEST(KernelTableSwitch, ClearsOnlyBits11And12) {
    struct Case {
        std::uint64_t in_force, written;
    };
    // The last case sets all of bits 0-10 and a high bit, so a mask that is too wide would show.
    // In the second nothing needs clearing, yet the write is still expected.
    const Case cases[] = {
        {kCr3Base | kTable | kUserId | 3, kCr3Base | 3},
        {kCr3Base | 3, kCr3Base | 3},
        {kCr3Base | kHighBit | kTable | 0x7ff, kCr3Base | kHighBit | 0x7ff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_force));
        harness::Machine m(block(), {kTi, false});
        m.enter_syscall64(user_context(0));
        m.set_cr3(c.in_force);
        harness::Registers at_call;
        m.on_core_call("syscall64_dispatch", [&](CoreCall& call) {
            at_call = call.at_call.regs;
            call.result = 1;
        });
        const harness::RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
        const auto writes = harness::events<harness::Cr3Write>(r.trace);
        // Guards the index below. The number of writes is left open because the exit adds its own;
        // only the first belongs to the entry.
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes[0].value, c.written) << std::hex << "entry CR3, found 0x" << writes[0].value;
        EXPECT_EQ(at_call.cr3, c.written) << "the kernel CR3 in force at the call";
    }
}

// The index comes from bits 0-10 of the CR3 in force: bit 11 never enters it.
TEST(Cr3Index, Bit11OfTheCr3InForceDoesNotChangeTheBit) {
    harness::Machine m(block(), {kTiAt, false});
    m.select_cpu(1);
    const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    // One bit per ID: bit 3 is 0x8.
    m.write<std::uint64_t>(words, 0x8);  // ID 3 owes a flush
    m.enter_syscall64(user_context(0));
    m.set_cr3(kCr3Base | kTable | kUserId | 3);
    // The core leaves bit 11 set in the CR3 in force.
    m.on_core_call("syscall64_dispatch", [](CoreCall& c) {
        // If bit 11 entered the index, the exit would look up 0x803 instead of 3, miss the owed
        // flush and leave bit 3 set in the word.
        c.machine.set_cr3(kCr3Base | kUserId | 3);
        c.result = 1;
    });
    const harness::RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
    const auto writes = harness::events<harness::Cr3Write>(r.trace);
    ASSERT_EQ(writes.size(), 2u);
    // The no-flush bit is absent, so this write itself performs the flush; the pending bit must
    // then be cleared, or the next return would flush again.
    EXPECT_EQ(writes[1].value, kCr3Base | kTable | kUserId | 3) << "the flush owed by ID 3 is paid";
    EXPECT_EQ(m.read<std::uint64_t>(words), 0u);
}

TEST(Cr3Index, NoCr3AccessWithoutIsolation) {
    // asid_tagging is included on its own because it must have no effect on CR3 without
    // table_isolation: neither the entry nor the exit may write the register.
    for (FeatureSet f : {FeatureSet{}, FeatureSet{Feature::asid_tagging}, FeatureSet{Feature::kernel_spec_ctrl}}) {
        harness::Machine m(block(), {f, false});
        m.enter_syscall64(user_context(0));
        m.on_core_call("syscall64_dispatch", [](CoreCall& c) { c.result = 1; });
        const harness::RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
        EXPECT_TRUE(harness::events<harness::Cr3Write>(r.trace).empty()) << "features " << int(f.bits());
    }
}

}  // namespace
}  // namespace layer_test
