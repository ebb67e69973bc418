// The 32-bit system calls: syscall32_refuse_entry, the frames that
// syscall32_entry and sysenter32_entry build, SYSENTER's flags, and both
// ways out of sysret32_exit.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/cr3.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/patch_site_list.h"
#include "entry/selectors.h"
#include "layer_fixture.h"

namespace layer_test {
namespace {

using harness::CoreCall;
using harness::ExitKind;
using harness::Gpr;

constexpr std::uint64_t kShadow = 0x0000000500000003;  // high half set, IBRS set
constexpr std::uint32_t kMsrCstar = 0xc0000083;
constexpr std::uint64_t kNotDone32 = 0xffffffda;
constexpr std::uint64_t kArithmetic = 0x8d5;  // CF PF AF ZF SF OF

// A 32-bit caller: its resume address in user code; the SYSENTER caller's
// resume address in EDX and stack pointer in ECX, as the stand-in
// sysenter32_dispatch takes them (like the kernel's).  Every other register
// holds a value of its own, upper half included; RSP has one too, which
// SYSCALL's ESP drops.
constexpr std::uint64_t kCallerRip = harness::kUserCodeBase + 0x80;
constexpr std::uint64_t kSysenterResume = harness::kUserCodeBase + 0x100;
constexpr std::uint64_t kSysenterStack = 0x00000000bff0f000;

harness::Registers caller(std::uint64_t rax, std::uint64_t rflags = kUserRflags) {
    harness::Registers r = user_context(rax);
    r.rip = kCallerRip;
    r.rdx = kSysenterResume;
    r.rcx = kSysenterStack;
    r.rflags = rflags;
    return r;
}

constexpr std::uint64_t low32(std::uint64_t v) { return v & 0xffffffff; }

// What the kernel's sysenter32_dispatch does on every call: the resume
// address, stack pointer and flags (IF set) that SYSENTER did not save.
void fill_like_kernel(CoreCall& c) {
    c.frame.rip = low32(c.frame.rdx);
    c.frame.rsp = low32(c.frame.rcx);
    c.frame.rflags |= harness::kFlagIf;
}

// The place of a site of the patch-site list in the block.
std::uint64_t site_place(std::string_view routine, std::string_view site) {
    for (const auto& rec : block().patch_sites())
        if (rec.id < entry::kPatchSiteCount && entry::kPatchSiteList[rec.id].routine == routine &&
            entry::kPatchSiteList[rec.id].site == site)
            return rec.place;
    ADD_FAILURE() << "no site " << routine << "/" << site;
    return 0;
}

enum class Entry { syscall32, sysenter32 };

const char* dispatcher(Entry e) { return e == Entry::syscall32 ? "syscall32_dispatch" : "sysenter32_dispatch"; }

class Syscall32Test : public LayerTest {
protected:
    Syscall32Test() { set_shadow(kShadow); }

    void enter(Entry e, const harness::Registers& r) {
        if (e == Entry::syscall32) m().enter_syscall32(r);
        else m().enter_sysenter(r);
    }

    // One call through `e`: the dispatcher runs `body` (after the kernel's
    // filling, for SYSENTER) and answers `verdict`.
    harness::RunResult call(Entry e, const harness::Registers& r, std::uint64_t verdict, ExitKind exit,
                            const std::function<void(CoreCall&)>& body = {}) {
        enter(e, r);
        int calls = 0;
        m().on_core_call(dispatcher(e), [&, e, verdict](CoreCall& c) {
            ++calls;
            if (e == Entry::sysenter32) fill_like_kernel(c);
            if (body) body(c);
            c.result = verdict;
        });
        harness::RunResult result = run_to(exit);
        EXPECT_EQ(calls, 1) << dispatcher(e) << " must be called exactly once";
        return result;
    }
};

const Entry kEntries[] = {Entry::syscall32, Entry::sysenter32};

std::string entry_name(Entry e) { return e == Entry::syscall32 ? "syscall32_entry" : "sysenter32_entry"; }

// ---- syscall32_refuse_entry ---------------------------------------------------

TEST_P(Syscall32Test, RefuseEntryAnswersMinus38AndTouchesNothingElse) {
    m().set_msr_value(kMsrCstar, sym("syscall32_refuse_entry"));
    const harness::Registers r = caller(0x1234567800000005);
    m().enter_syscall32(r);
    const harness::Registers before = m().registers();
    const std::uint64_t cr3_before = m().cr3();
    const std::uint64_t spec_before = m().spec_ctrl();
    std::vector<std::uint8_t> percpu(entry::kPerCpuSize), stack(harness::kUserStackSize);
    m().read(cpu().percpu, percpu.data(), percpu.size());
    m().read(harness::kUserStackBase, stack.data(), stack.size());

    const harness::RunResult result = run_to(ExitKind::sysretl);
    harness::Registers want = before;
    want.rax = kNotDone32;  // upper half of RAX cleared
    want.rip = low32(kCallerRip);
    want.rflags = (r.rflags & harness::kSysretFlagsMask) | harness::kFlagReserved1;
    want.cs = entry::kUser32Cs;
    want.ss = entry::kUserDs;
    const harness::Registers& got = result.exit.state;
    for (unsigned i = 0; i < harness::kGprCount; ++i) {
        const Gpr g = static_cast<Gpr>(i);
        EXPECT_EQ(got[g], want[g]) << harness::gpr_name(g);
    }
    EXPECT_EQ(got.rcx, low32(kCallerRip)) << "ECX: the resume address, as SYSCALL left it";
    EXPECT_EQ(got.r11, r.rflags) << "R11: the flags, as SYSCALL left them";
    EXPECT_EQ(got.rip, want.rip);
    EXPECT_EQ(got.rflags, want.rflags);
    EXPECT_EQ(got.gs_base, harness::kUserGsBase);
    EXPECT_EQ(got.kernel_gs_base, cpu().gs_base);
    EXPECT_EQ(m().cr3(), cr3_before) << "CR3 must not change";
    EXPECT_EQ(m().spec_ctrl(), spec_before);
    EXPECT_TRUE(harness::events<harness::SwapgsEvent>(result.trace).empty());
    EXPECT_TRUE(harness::events<harness::Cr3Write>(result.trace).empty());
    EXPECT_TRUE(harness::events<harness::MsrWrite>(result.trace).empty());
    // Under the user tables the harness logs every data access of the layer.
    EXPECT_TRUE(harness::events<harness::UserTableAccess>(result.trace).empty()) << m().report(result);
    std::vector<std::uint8_t> percpu_after(percpu.size()), stack_after(stack.size());
    m().read(cpu().percpu, percpu_after.data(), percpu_after.size());
    m().read(harness::kUserStackBase, stack_after.data(), stack_after.size());
    EXPECT_EQ(percpu_after, percpu) << "the per-CPU area changed";
    EXPECT_EQ(stack_after, stack) << "the user stack changed";
}

// ---- The frames ---------------------------------------------------------------

// The frame each entry must hand its dispatcher, slot by slot, for `r`.
entry::EntryFrame expected_frame(Entry e, const harness::Registers& r) {
    entry::EntryFrame f{};
    f.r15 = r.r15, f.r14 = r.r14, f.r13 = r.r13, f.r12 = r.r12, f.rbp = r.rbp, f.rbx = r.rbx;
    f.r10 = r.r10, f.r9 = r.r9, f.rax = static_cast<std::uint64_t>(entry::kSyscallNotDone);
    f.rdx = r.rdx, f.rsi = r.rsi, f.rdi = r.rdi;
    f.entry_code = low32(r.rax);
    f.cs = entry::kUser32Cs;
    f.ss = entry::kUserDs;
    if (e == Entry::syscall32) {
        f.r11 = r.rflags, f.r8 = low32(r.rsp), f.rcx = r.rbp;
        f.rip = low32(r.rip), f.rflags = r.rflags, f.rsp = low32(r.rsp);
    } else {
        f.r11 = r.r11, f.r8 = r.r8, f.rcx = r.rcx;
        f.rip = 0, f.rsp = 0;
        f.rflags = (r.rflags & ~(harness::kFlagIf | harness::kFlagRf)) | harness::kFlagReserved1;
    }
    return f;
}

void expect_frame(const entry::EntryFrame& got, const entry::EntryFrame& want, std::uint64_t rflags_compared) {
    const std::pair<const char*, std::uint64_t entry::EntryFrame::*> slots[] = {
        {"r15", &entry::EntryFrame::r15}, {"r14", &entry::EntryFrame::r14},
        {"r13", &entry::EntryFrame::r13}, {"r12", &entry::EntryFrame::r12},
        {"rbp", &entry::EntryFrame::rbp}, {"rbx", &entry::EntryFrame::rbx},
        {"r11", &entry::EntryFrame::r11}, {"r10", &entry::EntryFrame::r10},
        {"r9", &entry::EntryFrame::r9},   {"r8", &entry::EntryFrame::r8},
        {"rax", &entry::EntryFrame::rax}, {"rcx", &entry::EntryFrame::rcx},
        {"rdx", &entry::EntryFrame::rdx}, {"rsi", &entry::EntryFrame::rsi},
        {"rdi", &entry::EntryFrame::rdi}, {"entry_code", &entry::EntryFrame::entry_code},
        {"rip", &entry::EntryFrame::rip}, {"cs", &entry::EntryFrame::cs},
        {"rsp", &entry::EntryFrame::rsp}, {"ss", &entry::EntryFrame::ss},
    };
    for (const auto& [name, slot] : slots)
        EXPECT_EQ(got.*slot, want.*slot) << std::hex << name << " slot: 0x" << got.*slot << ", expected 0x"
                                         << want.*slot;
    EXPECT_EQ(got.rflags & rflags_compared, want.rflags & rflags_compared)
        << std::hex << "rflags slot: 0x" << got.rflags << ", expected 0x" << want.rflags << " under mask 0x"
        << rflags_compared;
}

TEST_P(Syscall32Test, FramesAndRegistersAtTheDispatcher) {
    // EAX with bit 31 set stays positive in entry_code; RAX's upper half and
    // RSP's upper half are dropped.
    const std::uint64_t rax = 0xabcd000080000007;
    for (Entry e : kEntries) {
        SCOPED_TRACE(entry_name(e));
        harness::Registers r = caller(rax);
        r.rsp = 0x00001234fff0ff78;
        call(e, r, 1, ExitKind::sysretl, [&](CoreCall& c) {
            // The SYSENTER flags slot: the arithmetic flags are the table
            // switch's when it runs before the PUSHFQ.
            const bool switched = e == Entry::sysenter32 && has(Feature::table_isolation);
            entry::EntryFrame seen = c.at_call.frame.value();
            expect_frame(seen, expected_frame(e, r), switched ? ~kArithmetic : ~0ull);
            const harness::Registers& at = c.at_call.regs;
            EXPECT_EQ(at.rdi, cpu().kernel_stack_top - FRAME_SIZE) << "RDI: the frame";
            EXPECT_EQ(at.rsp, at.rdi - 8) << "the return address lies directly below the frame";
            EXPECT_EQ(at.rsi, 0u) << "no second argument";
            const bool spec = has(Feature::kernel_spec_ctrl);
            EXPECT_EQ(at.rax, spec ? low32(kShadow) : low32(rax));
            EXPECT_EQ(at.rcx, spec ? MSR_SPEC_CTRL : 0u);
            EXPECT_EQ(at.rdx, spec ? kShadow >> 32 : 0u);
            for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::r12, Gpr::r13, Gpr::r14,
                          Gpr::r15})
                EXPECT_EQ(at[g], 0u) << harness::gpr_name(g) << " must be scrubbed";
            expect_kernel_state_at_call(c.at_call, kShadow);
        });
    }
}

// ---- SYSENTER's flags -----------------------------------------------------------

struct FlagsCase {
    const char* name;
    std::uint64_t caller_flags;
    bool reset;  // TF, NT or AC among them
};

constexpr std::uint64_t kBase = 0x2 | 0x1 | 0x40 | 0x80;  // CF ZF SF
const FlagsCase kFlagsCases[] = {
    {"none_of_them", kBase | harness::kFlagIf, false},
    {"df", kBase | harness::kFlagIf | harness::kFlagDf, false},
    {"nt", kBase | harness::kFlagIf | harness::kFlagNt, true},
    {"ac", kBase | harness::kFlagIf | harness::kFlagAc, true},
    {"nt_ac_df", kBase | harness::kFlagIf | harness::kFlagNt | harness::kFlagAc | harness::kFlagDf, true},
};

TEST_P(Syscall32Test, SysenterFlagsResetBeforeSpeculationControlAndGivenBack) {
    for (const FlagsCase& k : kFlagsCases) {
        SCOPED_TRACE(k.name);
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.select_cpu(1);
        fresh.write(fresh.cpu().variable(PERCPU_SPEC_CTRL_SHADOW), kShadow);
        // The live flags where the reset rejoins: the skip-jump before the
        // speculation-control write.
        std::vector<std::uint64_t> at_rejoin;
        fresh.on_instruction(site_place("sysenter32_entry", "spec_ctrl_kernel"), [&](const harness::Registers& r) { at_rejoin.push_back(r.rflags); });
        const harness::Registers r = caller(0x2, k.caller_flags);
        fresh.write<std::uint64_t>(fresh.cpu().sysenter_stack_top - 8, 0);
        fresh.enter_sysenter(r);
        std::uint64_t at_call = 0, slot = 0;
        fresh.on_core_call("sysenter32_dispatch", [&](CoreCall& c) {
            at_call = c.at_call.regs.rflags;
            slot = c.frame.rflags;
            fill_like_kernel(c);
            c.result = 1;
        });
        const harness::RunResult result = fresh.run();
        ASSERT_EQ(result.exit.kind, ExitKind::sysretl) << fresh.report(result);
        ASSERT_EQ(at_rejoin.size(), 1u);
        if (k.reset) {
            EXPECT_EQ(at_rejoin[0], harness::kFlagReserved1) << "live flags before speculation control";
            // The speculation-control write's shift sets arithmetic flags.
            EXPECT_EQ(at_call & ~kArithmetic, harness::kFlagReserved1) << "live flags at the dispatcher";
        } else {
            EXPECT_EQ(at_rejoin[0] & harness::kFlagDf, 0u) << "CLD clears DF";
            EXPECT_EQ(at_call & (harness::kFlagDf | harness::kFlagIf), 0u);
            EXPECT_NE(at_call, harness::kFlagReserved1) << "no reset without TF, NT or AC";
        }
        const std::uint64_t system = ~kArithmetic & ~harness::kFlagIf;
        EXPECT_EQ(slot & system, (k.caller_flags & system) | harness::kFlagReserved1)
            << std::hex << "the slot keeps the caller's flags: 0x" << slot;
        EXPECT_EQ(result.exit.state.rflags & system & harness::kSysretFlagsMask,
                  k.caller_flags & system & harness::kSysretFlagsMask)
            << "the fast return gives the caller its flags back";
        EXPECT_EQ(fresh.read<std::uint64_t>(fresh.cpu().sysenter_stack_top - 8), r.rax)
            << "RAX passes through the word below the SYSENTER stack top";
    }
}


// With TF set, SYSENTER's single-step traps arrive at privilege level 0 from
// the entry's first byte (still on the caller's GS base) until the flags
// reset clears TF.  Here a gate that resumes at once (straight into the
// layer's IRETQ, touching nothing) stands for the debug vector's stub: every
// instruction up to the reset is interrupted, and the entry must still
// complete with the caller's flags in the slot.
TEST_P(Syscall32Test, SysenterCompletesThroughItsSingleStepTraps) {
    constexpr std::uint8_t kVectorDb = 1;
    m().set_gate(kVectorDb, harness::Gate{sym("iret_instruction")});
    const std::uint64_t flags = kBase | harness::kFlagIf | harness::kFlagTf | harness::kFlagDf;
    std::uint64_t slot = 0, at_call = 0;
    const harness::RunResult r = call(Entry::sysenter32, caller(0x7, flags), 1, ExitKind::sysretl, [&](CoreCall& c) {
        slot = c.at_call.frame->rflags;
        at_call = c.at_call.regs.rflags;
    });
    const auto traps = harness::events<harness::EventDelivered>(r.trace);
    ASSERT_FALSE(traps.empty()) << m().report(r);
    EXPECT_EQ(traps.front().saved_rip, sym("sysenter32_entry")) << "the first trap: at the entry's first byte";
    // Traps come before the reset rejoins the path, or inside the reset up
    // to the trap that follows its POPFQ.
    const std::uint64_t rejoin = site_place("sysenter32_entry", "spec_ctrl_kernel");
    const std::uint64_t reset = sym("sysenter32_flags_reset");
    for (const auto& t : traps) {
        EXPECT_EQ(t.vector, kVectorDb);
        EXPECT_EQ(t.from_cpl, 0u);
        EXPECT_TRUE(t.saved_rip < rejoin || t.saved_rip >= reset)
            << "a trap after the flags reset, at " << m().describe(t.saved_rip);
    }
    EXPECT_EQ(traps.back().saved_rip, reset + 3) << "the last trap follows the reset's POPFQ";
    const std::uint64_t system = ~kArithmetic & ~harness::kFlagIf;
    EXPECT_EQ(slot & system, flags & system) << std::hex << "the slot keeps TF and DF: 0x" << slot;
    EXPECT_EQ(at_call & ~kArithmetic, harness::kFlagReserved1) << "live flags at the dispatcher";
    EXPECT_EQ(r.exit.state.rflags & system, flags & system) << "the fast return gives TF and DF back";
    EXPECT_EQ(low32(r.exit.state.rax), kNotDone32);
    EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
}

// ---- sysret32_exit ----------------------------------------------------------------

TEST_P(Syscall32Test, VerdictIsAlOnlyAndNothingWrittenGivesMinus38) {
    for (Entry e : kEntries) {
        for (std::uint64_t verdict : {0x1ull, 0x100ull, 0xff00ull, 0x8001ull}) {
            SCOPED_TRACE(entry_name(e) + " verdict " + std::to_string(verdict));
            const bool fast = (verdict & 0xff) != 0;
            const harness::RunResult r =
                call(e, caller(0x1234), verdict, fast ? ExitKind::sysretl : ExitKind::iretq);
            if (!fast) {
                EXPECT_EQ(r.exit.instruction, sym("iret_instruction")) << m().report(r);
            }
            EXPECT_EQ(low32(r.exit.state.rax), kNotDone32);
            EXPECT_EQ(r.exit.state.cs, entry::kUser32Cs);
            EXPECT_EQ(r.exit.state.rip, e == Entry::syscall32 ? kCallerRip : kSysenterResume);
        }
    }
}

TEST_P(Syscall32Test, ZeroVerdictResumesEverySlotThroughIret) {
    // After SYSCALL the rcx slot holds the caller's RBP and the r8 slot its
    // ESP; return_to_user gives them back as such.
    harness::Registers r = caller(7);
    const harness::RunResult result = call(Entry::syscall32, r, 0, ExitKind::iretq);
    const harness::Registers& got = result.exit.state;
    EXPECT_EQ(got.rcx, r.rbp) << "RCX from the rcx slot: the caller's RBP";
    EXPECT_EQ(got.r8, low32(r.rsp)) << "R8 from the r8 slot: the caller's ESP";
    EXPECT_EQ(got.rsp, low32(r.rsp));
    EXPECT_EQ(got.r11, r.rflags);
    EXPECT_EQ(got.rflags, r.rflags);
    for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::rdx, Gpr::rsi, Gpr::rdi, Gpr::r9, Gpr::r10, Gpr::r12, Gpr::r13,
                  Gpr::r14, Gpr::r15})
        EXPECT_EQ(got[g], r[g]) << harness::gpr_name(g);
    EXPECT_EQ(got.gs_base, harness::kUserGsBase);
}

TEST_P(Syscall32Test, FastReturnReloadsOnlyWhat32BitCodeSees) {
    for (Entry e : kEntries) {
        SCOPED_TRACE(entry_name(e));
        constexpr std::uint64_t kResume = harness::kUserCodeBase + 0x200;
        constexpr std::uint64_t kFlags = 0x0a93;  // CF AF SF IF OF and bit 1
        constexpr std::uint64_t kNoStack = 0x00000000deadb000;  // unmapped: no access may follow its load
        const harness::RunResult result = call(e, caller(1), 1, ExitKind::sysretl, [&](CoreCall& c) {
            c.frame.rax = 0x1111, c.frame.rbx = 0x2222, c.frame.rbp = 0x3333, c.frame.rdx = 0x4444;
            c.frame.rsi = 0x5555, c.frame.rdi = 0x6666;
            c.frame.rip = kResume, c.frame.rflags = kFlags, c.frame.rsp = kNoStack;
            // Not taken back on this way out.
            c.frame.rcx = 0xbad1, c.frame.r8 = 0xbad2, c.frame.r9 = 0xbad3, c.frame.r10 = 0xbad4;
            c.frame.r11 = 0xbad5, c.frame.r12 = 0xbad6, c.frame.r13 = 0xbad7, c.frame.r14 = 0xbad8;
            c.frame.r15 = 0xbad9, c.frame.cs = 0x8, c.frame.ss = 0x8, c.frame.entry_code = 0x5a5a;
            // What the dispatcher leaves in R12-R15 goes out as it is.
            c.machine.set(Gpr::r12, 0xc12), c.machine.set(Gpr::r13, 0xc13);
            c.machine.set(Gpr::r14, 0xc14), c.machine.set(Gpr::r15, 0xc15);
        });
        const harness::Registers& got = result.exit.state;
        EXPECT_EQ(got.rax, 0x1111u);
        EXPECT_EQ(got.rbx, 0x2222u);
        EXPECT_EQ(got.rbp, 0x3333u);
        EXPECT_EQ(got.rdx, 0x4444u);
        EXPECT_EQ(got.rsi, 0x5555u);
        EXPECT_EQ(got.rdi, 0x6666u);
        EXPECT_EQ(got.rcx, kResume) << "RCX from the rip slot";
        EXPECT_EQ(got.r11, kFlags) << "R11 from the rflags slot";
        EXPECT_EQ(got.rip, kResume);
        EXPECT_EQ(got.rflags, kFlags);
        EXPECT_EQ(got.rsp, kNoStack);
        EXPECT_EQ(got.r8, 0u);
        EXPECT_EQ(got.r9, 0u);
        EXPECT_EQ(got.r10, 0u);
        EXPECT_EQ(got.r12, 0xc12u);
        EXPECT_EQ(got.r13, 0xc13u);
        EXPECT_EQ(got.r14, 0xc14u);
        EXPECT_EQ(got.r15, 0xc15u);
        EXPECT_EQ(got.cs, entry::kUser32Cs);
        EXPECT_EQ(got.ss, entry::kUserDs);
        EXPECT_EQ(got.gs_base, harness::kUserGsBase);
        EXPECT_EQ(got.kernel_gs_base, cpu().gs_base);
        EXPECT_EQ(m().user_tables(), has(Feature::table_isolation));
    }
}

TEST_P(Syscall32Test, SpeculationControlOncePerSide) {
    for (Entry e : kEntries) {
        for (std::uint64_t verdict : {1ull, 0ull}) {
            SCOPED_TRACE(entry_name(e) + (verdict ? " fast" : " iret"));
            const harness::RunResult r = call(e, caller(0), verdict, verdict ? ExitKind::sysretl : ExitKind::iretq);
            const auto writes = harness::events<harness::MsrWrite>(r.trace);
            if (!has(Feature::kernel_spec_ctrl)) {
                EXPECT_TRUE(writes.empty());
                continue;
            }
            ASSERT_EQ(writes.size(), 2u) << m().report(r);
            EXPECT_EQ(writes[0].value, kShadow) << "entry: the whole shadow";
            EXPECT_EQ(writes[1].value, 0x2u) << "exit: low half, IBRS clear, high half zero";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Features, Syscall32Test, testing::ValuesIn(kFeatureCases), case_name);

// Under the user tables SYSCALL's path touches no memory at all, and
// SYSENTER's only the word below the SYSENTER stack top, which it writes
// there and reads back under the kernel tables.
class Syscall32IsolatedTest : public Syscall32Test {};

TEST_P(Syscall32IsolatedTest, TouchesOnlyWhatTheUserTablesMap) {
    for (Entry e : kEntries) {
        SCOPED_TRACE(entry_name(e));
        const harness::RunResult r = call(e, caller(3), 1, ExitKind::sysretl);
        const auto got = harness::events<harness::UserTableAccess>(r.trace);
        if (e == Entry::syscall32) {
            EXPECT_TRUE(got.empty()) << m().report(r);
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << m().report(r);
        EXPECT_EQ(got[0].address, cpu().sysenter_stack_top - 8);
        EXPECT_EQ(got[0].size, 8u);
        EXPECT_EQ(got[0].access, harness::Access::write);
    }
}

INSTANTIATE_TEST_SUITE_P(Features, Syscall32IsolatedTest, testing::ValuesIn(kIsolationCases), case_name);

// The user tables on the fast return, by the owed-flush bit of the ID in
// force, as at the 64-bit exit.
struct Cr3Case {
    const char* name;
    FeatureSet features;
    std::uint64_t user_cr3;
    std::uint64_t pending, exit_cr3, pending_after;
};

constexpr std::uint64_t kCr3 = harness::kKernelCr3;
constexpr std::uint64_t kUserBits = entry::kCr3UserTable | entry::kCr3UserAsid;
const Cr3Case kCr3Cases[] = {
    {"isolation_alone", Feature::table_isolation, kCr3 | entry::kCr3UserTable, 0x8, kCr3 | entry::kCr3UserTable,
     0x8},
    {"id3_no_flush_owed", Feature::table_isolation | Feature::asid_tagging, kCr3 | kUserBits | 3, 0x7,
     kCr3 | kUserBits | 3 | entry::kCr3NoFlush, 0x7},
    {"id3_flush_owed", Feature::table_isolation | Feature::asid_tagging, kCr3 | kUserBits | 3, 0xf,
     kCr3 | kUserBits | 3, 0x7},
};

class Sysret32Cr3Test : public testing::TestWithParam<Cr3Case> {};

TEST_P(Sysret32Cr3Test, WritesTheUserValueAndPaysAnOwedFlush) {
    const Cr3Case& k = GetParam();
    for (Entry e : kEntries) {
        SCOPED_TRACE(entry_name(e));
        harness::Machine m(block(), {k.features, false});
        m.select_cpu(1);
        const std::uint64_t words = m.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
        m.write<std::uint64_t>(words, k.pending);
        const harness::Registers r = caller(0);
        if (e == Entry::syscall32) m.enter_syscall32(r);
        else m.enter_sysenter(r);
        m.set_cr3(k.user_cr3);
        m.on_core_call(dispatcher(e), [e](CoreCall& c) {
            if (e == Entry::sysenter32) fill_like_kernel(c);
            c.result = 1;
        });
        const harness::RunResult result = m.run();
        ASSERT_EQ(result.exit.kind, ExitKind::sysretl) << m.report(result);
        const auto writes = harness::events<harness::Cr3Write>(result.trace);
        ASSERT_EQ(writes.size(), 2u) << m.report(result);
        EXPECT_EQ(writes[0].value, k.user_cr3 & entry::kCr3KernelMask) << "entry: the kernel CR3";
        EXPECT_EQ(writes[1].value, k.exit_cr3) << std::hex << "exit CR3, found 0x" << writes[1].value;
        EXPECT_EQ(m.read<std::uint64_t>(words), k.pending_after);
        EXPECT_EQ(result.exit.state.r8, 0u) << "R8, the switch's value register, is zeroed after it";
        EXPECT_EQ(result.exit.state.r9, 0u) << "R9, its copy register, too";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Sysret32Cr3Test, testing::ValuesIn(kCr3Cases),
                         [](const testing::TestParamInfo<Cr3Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace layer_test
