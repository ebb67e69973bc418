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

constexpr std::uint64_t kShadow = 0x0000000500000003;  // high half set, IBRS set
constexpr std::uint32_t kIa32SpecCtrl = 0x48;           // the architecture's number, not the header's

class Syscall64Test : public LayerTest {
protected:
    Syscall64Test() { set_shadow(kShadow); }

    // Enters through SYSCALL with the user context for `rax`; the dispatcher
    // runs `body` and answers `verdict`.
    template <typename Body>
    harness::RunResult syscall(std::uint64_t rax, std::uint64_t verdict, ExitKind exit, Body body) {
        m().enter_syscall64(user_context(rax));
        m().on_core_call("syscall64_dispatch", [&, verdict](CoreCall& c) {
            ++dispatches_;
            body(c);
            c.result = verdict;
        });
        harness::RunResult r = run_to(exit);
        EXPECT_EQ(dispatches_, 1) << "syscall64_dispatch must be called exactly once";
        return r;
    }
    harness::RunResult syscall(std::uint64_t rax, std::uint64_t verdict, ExitKind exit) {
        return syscall(rax, verdict, exit, [](CoreCall&) {});
    }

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

TEST_P(Syscall64Test, FrameLiesBelowKernelStackTopWhateverItsAlignment) {
    for (std::uint64_t misalign : {0, 8, 3}) {
        SCOPED_TRACE("kernel_stack_top misaligned by " + std::to_string(misalign));
        const std::uint64_t top = cpu().kernel_stack_top - 0x100 + misalign;
        set_percpu(PERCPU_KERNEL_STACK_TOP, top);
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
            EXPECT_EQ(f.rcx, kUserRip) << "rcx slot: RCX as SYSCALL left it";
            EXPECT_EQ(f.r11, kUserRflags) << "r11 slot: R11 as SYSCALL left it";
            EXPECT_EQ(f.rax, static_cast<std::uint64_t>(entry::kSyscallNotDone));
            const std::pair<const char*, std::uint64_t> slots[] = {
                {"rdi", f.rdi}, {"rsi", f.rsi}, {"rdx", f.rdx}, {"r8", f.r8}, {"r9", f.r9},
                {"r10", f.r10}, {"rbx", f.rbx}, {"rbp", f.rbp}, {"r12", f.r12}, {"r13", f.r13},
                {"r14", f.r14}, {"r15", f.r15}};
            const Gpr regs[] = {Gpr::rdi, Gpr::rsi, Gpr::rdx, Gpr::r8, Gpr::r9, Gpr::r10,
                                Gpr::rbx, Gpr::rbp, Gpr::r12, Gpr::r13, Gpr::r14, Gpr::r15};
            for (std::size_t i = 0; i < std::size(regs); ++i)
                EXPECT_EQ(slots[i].second, user_value(regs[i])) << slots[i].first << " slot";
        });
    }
}

TEST_P(Syscall64Test, DispatcherSeesOnlyKernelValuesOutsideTheFrame) {
    const std::uint64_t rax = 0x1234567890;
    syscall(rax, 1, ExitKind::sysretq, [&](CoreCall& c) {
        const harness::Registers& r = c.at_call.regs;
        const bool spec = has(Feature::kernel_spec_ctrl);
        EXPECT_EQ(r.rsi, 0x34567890u) << "RSI: the call number's low half, sign-extended";
        EXPECT_EQ(r.rax, spec ? kShadow & 0xffffffff : rax);
        EXPECT_EQ(r.rdx, spec ? kShadow >> 32 : 0);
        EXPECT_EQ(r.rcx, spec ? kIa32SpecCtrl : 0);
        for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::r12, Gpr::r13, Gpr::r14,
                      Gpr::r15})
            EXPECT_EQ(r[g], 0u) << harness::gpr_name(g) << " must be scrubbed";
        // No user value reaches the core outside the frame.
        std::set<std::uint64_t> user;
        for (unsigned i = 0; i < harness::kGprCount; ++i) user.insert(user_value(static_cast<Gpr>(i)));
        user.insert({kUserRip, kUserRsp, kUserRflags});
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            EXPECT_EQ(user.count(r[static_cast<Gpr>(i)]), 0u) << harness::gpr_name(static_cast<Gpr>(i))
                                                              << " carries a user value into the core";
        EXPECT_EQ(r.gs_base, cpu().gs_base) << "the kernel GS base is in force at the call";
        EXPECT_EQ(r.kernel_gs_base, harness::kUserGsBase);
        EXPECT_EQ(r.cr3 & entry::kCr3UserTable, 0u) << "the kernel tables are in force at the call";
        EXPECT_EQ(r.rflags & (harness::kFlagIf | harness::kFlagDf), 0u);
        if (spec) {
            EXPECT_EQ(c.at_call.spec_ctrl, kShadow) << "IA32_SPEC_CTRL holds the whole shadow";
        }
    });
}

struct CallNumber {
    std::uint64_t rax;
    std::uint64_t rsi;
};

TEST_P(Syscall64Test, CallNumberReachesTheDispatcherSignExtended) {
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

TEST_P(Syscall64Test, FastReturnTakesRcxAndR11FromTheirOwnSlots) {
    constexpr std::uint64_t kResumeAt = kUserRip + 0x10;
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

TEST_P(Syscall64Test, ChangedRipSlotAloneIsLostOnTheFastReturn) {
    harness::RunResult r = syscall(1, 1, ExitKind::sysretq, [](CoreCall& c) { c.frame.rip = kUserRip + 0x20; });
    EXPECT_EQ(r.exit.state.rip, kUserRip) << "the user resumes at the rcx slot's address";
}

TEST_P(Syscall64Test, ZeroVerdictByteLeavesThroughIret) {
    // 0x100: bits 8-63 of RAX do not count.
    constexpr std::uint64_t kResumeAt = kUserRip + 0x30;
    harness::Registers want = user_context(9);
    want.rax = 0x51;
    want.rcx = kUserRip;
    want.r11 = kUserRflags;
    want.rip = kResumeAt;
    harness::RunResult r = syscall(9, 0x100, ExitKind::iretq, [&](CoreCall& c) {
        c.frame.rax = 0x51;
        c.frame.rip = kResumeAt;
    });
    EXPECT_EQ(r.exit.instruction, sym("iret_instruction"));
    expect_user_state(r.exit.state, want);
    EXPECT_EQ(r.exit.state.rsp, kUserRsp);
}

TEST_P(Syscall64Test, FastReturnLeavesRspAndRdiOnTheTrampolineStack) {
    const std::uint64_t rsp0 = cpu().rsp0;
    m().write<std::uint64_t>(rsp0 - 8, 0);
    m().write<std::uint64_t>(rsp0 - 16, 0);
    syscall(3, 1, ExitKind::sysretq);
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
        EXPECT_EQ(at_call.rdx, k.shadow >> 32) << std::hex << "RDX at the call, found 0x" << at_call.rdx;
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[0].msr, kIa32SpecCtrl);
        EXPECT_EQ(writes[0].value, k.shadow) << "entry writes the whole shadow";
        EXPECT_EQ(writes[1].msr, kIa32SpecCtrl);
        EXPECT_EQ(writes[1].value, k.on_exit) << "exit writes the low half, IBRS clear, high half zero";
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

INSTANTIATE_TEST_SUITE_P(Features, Syscall64IsolatedTest, testing::ValuesIn(kIsolationCases), case_name);

// CR3: the values written on the way in and out, by the features and the
// owed-flush bit of the ID in force.
struct Cr3Case {
    const char* name;
    FeatureSet features;
    std::uint64_t user_cr3;       // in force at SYSCALL
    unsigned word;                // the 64-bit word of user_asid_flush_pending to set up
    std::uint64_t pending;        // its bits before
    std::uint64_t kernel_cr3;     // written on entry
    std::uint64_t exit_cr3;       // written on the fast return
    std::uint64_t pending_after;  // the word afterwards
};

constexpr std::uint64_t kBase = harness::kKernelCr3;
constexpr std::uint64_t kKeep = entry::kCr3NoFlush;
constexpr std::uint64_t kUserBits = entry::kCr3UserTable | entry::kCr3UserAsid;
constexpr FeatureSet kTi = Feature::table_isolation;
constexpr FeatureSet kTiAt = Feature::table_isolation | Feature::asid_tagging;

const Cr3Case kCr3Cases[] = {
    {"isolation_alone", kTi, kBase | entry::kCr3UserTable, 0, 0, kBase, kBase | entry::kCr3UserTable, 0},
    {"isolation_alone_leaves_bits_alone", kTi, kBase | entry::kCr3UserTable, 0, ~0ull, kBase,
     kBase | entry::kCr3UserTable, ~0ull},
    {"id3_no_flush_owed", kTiAt, kBase | kUserBits | 3, 0, 0, kBase | 3, kBase | kUserBits | 3 | kKeep, 0},
    {"id3_flush_owed", kTiAt, kBase | kUserBits | 3, 0, 0x8, kBase | 3, kBase | kUserBits | 3, 0},
    {"id3_flush_owed_neighbours_kept", kTiAt, kBase | kUserBits | 3, 0, 0xfffffffffffffffe, kBase | 3,
     kBase | kUserBits | 3, 0xfffffffffffffff6},
    {"id3_other_bits_owed", kTiAt, kBase | kUserBits | 3, 0, ~0ull & ~0x8ull, kBase | 3,
     kBase | kUserBits | 3 | kKeep, ~0ull & ~0x8ull},
    {"id_7ff_last_bit", kTiAt, kBase | kUserBits | 0x7ff, 31, 0x8000000000000001, kBase | 0x7ff,
     kBase | kUserBits | 0x7ff, 0x0000000000000001},
    {"id_65_second_word", kTiAt, kBase | kUserBits | 65, 1, 0x2, kBase | 65, kBase | kUserBits | 65, 0},
};

class Cr3Test : public testing::TestWithParam<Cr3Case> {};

TEST_P(Cr3Test, WritesTheKernelAndUserValues) {
    const Cr3Case& k = GetParam();
    harness::Machine m(block(), {k.features, false});
    m.select_cpu(1);
    const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    m.write<std::uint64_t>(words + 8 * k.word, k.pending);
    // A neighbouring word that must not change.
    const unsigned other = k.word == 0 ? 1 : 0;
    m.write<std::uint64_t>(words + 8 * other, 0x0123456789abcdef);
    m.enter_syscall64(user_context(0));
    m.set_cr3(k.user_cr3);
    m.on_core_call("syscall64_dispatch", [](CoreCall& c) { c.result = 1; });
    const harness::RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
    const auto writes = harness::events<harness::Cr3Write>(r.trace);
    ASSERT_EQ(writes.size(), 2u) << m.report(r);
    EXPECT_EQ(writes[0].value, k.kernel_cr3) << std::hex << "entry CR3, found 0x" << writes[0].value;
    EXPECT_EQ(writes[1].value, k.exit_cr3) << std::hex << "exit CR3, found 0x" << writes[1].value;
    EXPECT_EQ(m.read<std::uint64_t>(words + 8 * k.word), k.pending_after) << "owed-flush word afterwards";
    EXPECT_EQ(m.read<std::uint64_t>(words + 8 * other), 0x0123456789abcdefu) << "another word changed";
    EXPECT_TRUE(m.user_tables()) << "the user tables must be in force after the fast return";
}

INSTANTIATE_TEST_SUITE_P(Cases, Cr3Test, testing::ValuesIn(kCr3Cases),
                         [](const testing::TestParamInfo<Cr3Case>& i) { return std::string(i.param.name); });

// The index comes from bits 0-10 of the CR3 in force: bit 11 never enters it.
TEST(Cr3Index, Bit11OfTheCr3InForceDoesNotChangeTheBit) {
    harness::Machine m(block(), {kTiAt, false});
    m.select_cpu(1);
    const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
    m.write<std::uint64_t>(words, 0x8);  // ID 3 owes a flush
    m.enter_syscall64(user_context(0));
    m.set_cr3(kBase | kUserBits | 3);
    // The core leaves bit 11 set in the CR3 in force.
    m.on_core_call("syscall64_dispatch", [](CoreCall& c) {
        c.machine.set_cr3(kBase | entry::kCr3UserAsid | 3);
        c.result = 1;
    });
    const harness::RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
    const auto writes = harness::events<harness::Cr3Write>(r.trace);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].value, kBase | kUserBits | 3) << "the flush owed by ID 3 is paid";
    EXPECT_EQ(m.read<std::uint64_t>(words), 0u);
}

TEST(Cr3Index, NoCr3AccessWithoutIsolation) {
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
