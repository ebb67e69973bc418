// common_exception_entry, iret_fault_path and common_exception_return,
// through the tests' plain and code stubs: the user path, the kernel path and
// its two faults known by the saved RIP, a real IRET refused by the processor
// on each road that reaches iret_instruction, and the exit chosen by the cs
// slot as the handler left it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "entry/frame.h"
#include "entry/selectors.h"
#include "exception_fixture.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;

// Stands for ordinary kernel code: the saved RIP of a kernel fault that needs no repair, and the
// place the handlers send a return to kernel mode. It has to differ from iret_instruction and
// gs_selector_load, or the "other" case would take one of their paths.
constexpr std::uint64_t kKernelRip = harness::kKernelCodeBase + 0x80;
constexpr std::uint64_t kKernelRflags = 0x2;  // IF clear, as in the layer's stretches at level 0

// Runs the tests once per feature case. The helpers turn the case's features into the expected
// steps, so the test bodies compare whole step lists instead of branching on features for the
// entry side.
class CommonExceptionTest : public ExceptionTest {
protected:
    // Two different frame addresses on the kernel stack, 0x300 bytes apart, for relocate_frame and
    // rebuild_iret_fault_frame to return. Because they differ from each other and from the frame
    // in place, a pointer seen later tells which routine it came from.
    CommonExceptionTest() {
        core.relocate_to = cpu().kernel_stack_top - 0x100 - FRAME_SIZE;
        core.rebuild_to = cpu().kernel_stack_top - 0x400 - FRAME_SIZE;
    }

    // The switches of the user path and of iret_fault_path, for this case's
    // features, in their order.
    std::vector<std::string> kernel_state_switches() {
        // The list is compared by equality, so both the order and the absence of a step count.
        // With neither feature present it is just "swapgs", and a stray CR3 or MSR write then
        // fails the test.
        std::vector<std::string> s = {"swapgs"};
        if (has(Feature::table_isolation)) s.push_back("cr3 " + harness::hex(m().kernel_cr3()));
        if (has(Feature::kernel_spec_ctrl)) s.push_back("wrmsr 0x48 " + harness::hex(kShadow));
        return s;
    }

    // The kernel state in force when a core routine was entered after the switches.
    void expect_kernel_state(const Received& r) {
        // Both bases are checked because SWAPGS exchanges them: a missing or a second SWAPGS would
        // leave the pair the wrong way round.
        EXPECT_EQ(r.regs.gs_base, cpu().gs_base) << "the kernel GS base is active";
        EXPECT_EQ(r.regs.kernel_gs_base, harness::kUserGsBase) << "the user's base is swapped out";
        // Checked in every feature case. Without table isolation no CR3 write is expected, so the
        // kernel tables must simply have stayed in force.
        EXPECT_EQ(r.regs.cr3, m().kernel_cr3()) << "the kernel tables";
        if (has(Feature::kernel_spec_ctrl)) { EXPECT_EQ(r.spec_ctrl, kShadow) << "the whole shadow"; }
    }

    std::uint64_t iret() { return sym("iret_instruction"); }
};

// ---- User path ------------------------------------------------------------------

struct UserEntry {
    const char* name;
    const char* stub;
    std::uint64_t cs;                    // the saved CS
    const char* user_code;               // a real event from user mode there, else a frame built by hand
    std::optional<std::uint64_t> code;   // the error code
};

// The first two rows fault for real in user mode. The last two use selectors no real entry here
// would save: 0x31 & 3 = 1 and 0x32 & 3 = 2, which shows that a nonzero RPL other than 3 also
// takes the user path. The #GP code is the low 16 bits of RAX with the two RPL bits cleared, the
// form in which the processor reports a refused selector.
const UserEntry kUserEntries[] = {
    {"invalid_opcode_in_user_mode", "exception_stub_e01", entry::kUserCs, "test_user_ud2", std::nullopt},
    {"general_protection_in_user_mode", "exception_stub_e13", entry::kUserCs, "test_user_load_ds",
     user_value(Gpr::rax) & 0xfffc},
    {"saved_cs_rpl1", "exception_stub_e01", 0x31, nullptr, std::nullopt},
    {"saved_cs_rpl2", "exception_stub_e13", 0x32, nullptr, 0x5a5a5a5a5a5a5a5a},
};

// Brings in one user-mode event per row, lets the stubs run through to the final IRETQ, then
// checks the stages in order: the switches, what relocate_frame received, what the stub resumed
// with, what the handler received and the state after the exit.
TEST_P(CommonExceptionTest, UserPathSwitchesThenRelocateFrameNamesTheFrame) {
    for (const UserEntry& e : kUserEntries) {
        SCOPED_TRACE(e.name);
        // Each row expects exactly one relocation and one handler call, so nothing recorded for
        // the previous row may remain.
        renew();
        // Serves twice: for a hand-built entry it is the input to arrive, for a real event it is
        // corrected below and becomes the expectation for the frame the processor pushed.
        HardwareFrame hw{kUserRip, e.cs, 0x246, kUserRsp, entry::kUserDs, e.code};
        std::uint64_t frame = 0;
        if (e.user_code) {
            // A real event: the processor pushes its frame on rsp0 (#UD) or
            // on the gate's interrupt stack (#GP).
            m().set_gate(kVectorUd, {sym("exception_stub_e01"), 0});
            // A fault saves the address of the faulting instruction itself, so the address where
            // user mode starts is also the expected saved RIP.
            hw.rip = sym(e.user_code);
            m().enter_user(hw.rip, kUserRsp, 0x246);
            hw.rflags |= harness::kFlagRf;  // a fault's saved flags carry RF
            m().set_spec_ctrl(kUserSpecCtrl);
            set_user_registers();
            // The frame ends at the top of the stack the event arrives on. Testing e.code tells
            // the two real events apart, since #GP pushes an error code and #UD does not.
            frame = (e.code ? cpu().ist_top[1] : cpu().rsp0) - FRAME_SIZE;
        } else {
            frame = arrive(e.stub, cpu().ist_top[2], hw, true);
        }
        const auto& resumed = watch_resume(e.stub);
        const auto& executed = trace_instructions({"common_exception_entry"});
        // Needed for the RPL 1 and RPL 2 rows, whose saved CS could not be resumed as it is; for
        // the two real events it changes nothing.
        core.handle = [](entry::EntryFrame& f) { f.cs = entry::kUserCs; };  // back to user mode
        const harness::RunResult r = run_to(ExitKind::iretq);

        std::vector<std::string> want = kernel_state_switches();
        want.push_back("call relocate_frame");
        std::vector<std::string> got = up_to(steps(r.trace), "relocate_frame");
        if (e.user_code && !got.empty()) got.erase(got.begin());  // the delivery
        EXPECT_EQ(got, want) << "the switches, in order, for exactly the features present";

        ASSERT_EQ(core.relocations.size(), 1u) << m().report(r);
        const Received& rel = core.relocations[0];
        EXPECT_EQ(rel.regs.rdi, frame) << "RDI = the frame built in place";
        // The stub's call pushed 8 bytes and the jump pushed none. The RET of relocate_frame
        // therefore goes straight back into the stub, which the return address on the next line
        // confirms.
        EXPECT_EQ(rel.regs.rsp, frame - 8) << "entered by a jump: the stub's return address directly below the frame";
        EXPECT_EQ(rel.return_address, after_call(m().image(), e.stub, "common_exception_entry"));
        expect_kernel_state(rel);
        expect_user_registers_in(rel.frame);
        EXPECT_EQ(rel.frame.entry_code, e.code.value_or(kNoCode));
        EXPECT_EQ(rel.frame.rip, hw.rip);
        EXPECT_EQ(rel.frame.cs, e.cs);
        EXPECT_EQ(rel.frame.rflags, hw.rflags);
        EXPECT_EQ(rel.frame.rsp, kUserRsp);
        EXPECT_EQ(rel.frame.ss, entry::kUserDs);
        // RDI is missing from the list because it carries the frame pointer. RAX, RCX and RDX are
        // missing too: a WRMSR takes its operands in them, so they may hold kernel values here.
        for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::rsi, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::r12, Gpr::r13,
                      Gpr::r14, Gpr::r15})
            EXPECT_EQ(rel.regs[g], 0u) << harness::gpr_name(g) << " carries nothing of user mode into the core";

        // The entry has to reach its decisions without reading an MSR. The search goes through the
        // text of the instructions executed in common_exception_entry, not through the step list.
        for (const std::string& ins : executed) EXPECT_EQ(ins.find(": rdmsr"), std::string::npos) << ins;

        ASSERT_EQ(resumed.size(), 1u);
        EXPECT_EQ(resumed[0].rax, core.relocate_to) << "RAX = the frame relocate_frame returned";
        EXPECT_EQ(resumed[0].rsp, frame) << "RSP = the frame in place, the return address popped";

        ASSERT_EQ(core.handler_calls.size(), 1u);
        const Received& h = core.handler_calls[0];
        EXPECT_EQ(h.regs.rdi, core.relocate_to) << "the stub goes on with the relocated frame";
        // The stub has moved its stack to the relocated frame before calling the handler; the 8
        // bytes are the return address of that call.
        EXPECT_EQ(h.regs.rsp, core.relocate_to - 8);
        // The slot holds kNoCode by now even for an event that had an error code: the code has
        // moved to RSI. The last row's value fills all 64 bits, so a copy of only the low 32 would
        // be noticed.
        EXPECT_EQ(h.frame.entry_code, kNoCode);
        if (e.code) { EXPECT_EQ(h.regs.rsi, *e.code); }

        EXPECT_EQ(r.exit.instruction, iret());
        // The handler changed only cs, so execution must resume at the saved RIP.
        EXPECT_EQ(r.exit.state.rip, hw.rip);
        EXPECT_EQ(r.exit.state.rdi, user_value(Gpr::rdi));
        EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
    }
}

// ---- Kernel path: the saved RIP decides -----------------------------------------

enum class Saved { other, gs_selector_load, iret, iret_low_half, iret_low_half_other_high, iret_plus_one };

// Holds the kind of saved RIP rather than the address, because symbol addresses are looked up only
// while the test runs.
struct KernelEntry {
    const char* name;
    Saved saved;
};

// The third and fourth rows must be taken for a fault of the IRET; the last two come close to its
// address but must be treated as ordinary kernel faults.
const KernelEntry kKernelEntries[] = {
    {"other_kernel_rip", Saved::other},
    {"gs_selector_load", Saved::gs_selector_load},
    {"iret_instruction", Saved::iret},
    {"iret_instruction_low_32_bits", Saved::iret_low_half},
    {"iret_low_32_bits_under_other_high_bits", Saved::iret_low_half_other_high},
    {"iret_instruction_plus_one", Saved::iret_plus_one},
};

// Crosses the plain and the code stub with the six kinds of saved RIP. The saved CS is the
// kernel's throughout, so only the RIP can select the path; the stub decides no more than whether
// an error code reaches the handler.
TEST_P(CommonExceptionTest, KernelPathGoesBySavedRipAloneWhicheverStub) {
    for (const char* stub : {"exception_stub_e01", "exception_stub_e13"}) {
        for (const KernelEntry& k : kKernelEntries) {
            SCOPED_TRACE(std::string(stub) + ", " + k.name);
            renew();
            const bool code_stub = std::string(stub) == "exception_stub_e13";
            const std::uint64_t full = iret();
            std::uint64_t rip = kKernelRip;
            switch (k.saved) {
            case Saved::other: break;
            case Saved::gs_selector_load: rip = sym("gs_selector_load"); break;
            case Saved::iret: rip = full; break;
            // The low half alone, zero-extended, counts as the IRET. Were the symbol at
            // 0xffffffff81000123, this would be 0x81000123.
            case Saved::iret_low_half: rip = full & 0xffffffff; break;
            // The same low half with bit 32 set, 0x181000123 in that example. It catches a
            // comparison that looks at the low 32 bits only.
            case Saved::iret_low_half_other_high: rip = (full & 0xffffffff) | (0x1ull << 32); break;
            case Saved::iret_plus_one: rip = full + 1; break;
            }
            const bool iret_fault = k.saved == Saved::iret || k.saved == Saved::iret_low_half;
            // Three of the six kinds arrive with the user GS base active: the two IRET forms and
            // the GS load. The other three must not run SWAPGS, which would take the kernel base
            // away.
            const bool user_gs = iret_fault || k.saved == Saved::gs_selector_load;
            // The IRET frame a refused IRET was loading: on the kernel stack.
            const std::uint64_t refused = cpu().kernel_stack_top - 0x800;
            m().write(refused, std::array<std::uint64_t, 5>{kUserRip, entry::kUserCs, 0x246, kUserRsp, entry::kUserDs});
            // An IRET that faults leaves RSP where it was, so for the IRET kinds the saved RSP
            // points at the five refused words. The rebuilt frame is made from them, and this is
            // how the run can end at kUserRip.
            const HardwareFrame hw{rip, entry::kKernelCs, kKernelRflags, iret_fault ? refused : cpu().kernel_stack_top - 0x900,
                                   entry::kKernelDs, code_stub ? std::optional<std::uint64_t>(0x18) : std::nullopt};
            const std::uint64_t frame = arrive(stub, cpu().ist_top[2], hw, false);
            // An IRET fault arrives with the state of the way to user mode;
            // a fault of the GS load with the user GS base alone.
            if (iret_fault) enter_user_state();
            else m().set_spec_ctrl(kShadow);
            // The user base is active and the kernel base is in the swapped-out place, so exactly
            // one SWAPGS puts things right.
            if (k.saved == Saved::gs_selector_load) m().set_gs_bases(harness::kUserGsBase, cpu().gs_base);
            const auto& resumed = watch_resume(stub);
            const auto& executed = trace_instructions({"common_exception_entry", "iret_fault_path"});
            // Out to kernel code, or for the IRET faults to user mode.
            core.handle = [&](entry::EntryFrame& f) { if (!iret_fault) f.rip = kKernelRip; };
            const harness::RunResult r = run_to(ExitKind::iretq);
            const std::string handler = code_stub ? "exception_handler_e13" : "exception_handler_e01";
            const std::vector<std::string> got = up_to(steps(r.trace), handler);
            ASSERT_EQ(core.handler_calls.size(), 1u) << m().report(r);
            const Received& h = core.handler_calls[0];
            if (code_stub) { EXPECT_EQ(h.regs.rsi, 0x18u); }

            // Kernel faults that keep their frame: at most one SWAPGS, then the handler, with no
            // CR3 or MSR write and no call of the two frame routines.
            if (!iret_fault) {
                std::vector<std::string> want;
                if (user_gs) want.push_back("swapgs");
                want.push_back("call " + handler);
                EXPECT_EQ(got, want) << "nothing switched but the one SWAPGS of a fault at gs_selector_load";
                if (user_gs) {
                    const auto swaps = harness::events<harness::SwapgsEvent>(r.trace);
                    ASSERT_FALSE(swaps.empty());
                    // A result of 0 from rfind with position 0 means the text starts with the
                    // prefix, so the first SWAPGS of the run was executed inside
                    // common_exception_entry and not on the way out.
                    EXPECT_EQ(m().describe(swaps[0].address).rfind("common_exception_entry+", 0), 0u);
                    EXPECT_EQ(h.regs.gs_base, cpu().gs_base) << "the handler runs on the kernel GS base";
                }
                EXPECT_TRUE(core.relocations.empty()) << "a kernel-mode frame is not relocated";
                EXPECT_TRUE(core.rebuilds.empty());
                ASSERT_EQ(resumed.size(), 1u);
                EXPECT_EQ(resumed[0].rax, frame) << "RAX = the frame in place";
                EXPECT_EQ(resumed[0].rsp, frame) << "RSP = the frame in place";
                EXPECT_EQ(resumed[0].rdi, user_value(Gpr::rdi)) << "RDI as it was";
                EXPECT_EQ(resumed[0].rcx, full) << "RCX = iret_instruction";
                EXPECT_EQ(h.regs.rdi, frame);
                EXPECT_EQ(h.frame.rip, rip) << "the rip slot is left alone";
                // Only this kind is held to running no privileged instruction at all; the GS load
                // has to run SWAPGS. The other two ordinary kinds are covered by the step list
                // above.
                if (k.saved == Saved::other) {
                    for (const std::string& ins : executed)
                        EXPECT_FALSE(privileged(ins)) << "an ordinary kernel entry ran " << ins;
                }
                EXPECT_EQ(r.exit.state.rip, kKernelRip);
                EXPECT_EQ(r.exit.state.gs_base, cpu().gs_base);
                // What follows applies to the two IRET kinds only.
                continue;
            }

            // The kernel state must be complete before the first core routine is called, and the
            // frame must be rebuilt before it is relocated.
            std::vector<std::string> want = kernel_state_switches();
            for (const char* c : {"rebuild_iret_fault_frame", "relocate_frame"}) want.push_back(std::string("call ") + c);
            want.push_back("call " + handler);
            EXPECT_EQ(got, want);
            ASSERT_EQ(core.rebuilds.size(), 1u);
            const Received& rb = core.rebuilds[0];
            EXPECT_EQ(rb.regs.rdi, frame);
            // Two return addresses lie below the frame: the stub's at frame - 8 and that of the
            // call to rebuild_iret_fault_frame at frame - 16. relocate_frame is entered by a jump,
            // so further down it sees only the first.
            EXPECT_EQ(rb.regs.rsp, frame - 16) << "a real call, the stub's return address below it";
            // In the low-half case the saved RIP was the truncated address, so the slot must have
            // been rewritten before this call.
            EXPECT_EQ(rb.frame.rip, full) << "the full address of iret_instruction in the rip slot";
            expect_kernel_state(rb);
            ASSERT_EQ(core.relocations.size(), 1u);
            EXPECT_EQ(core.relocations[0].regs.rdi, core.rebuild_to) << "relocate_frame gets the rebuilt frame";
            EXPECT_EQ(core.relocations[0].regs.rsp, frame - 8);
            EXPECT_EQ(h.regs.rdi, core.relocate_to);
            for (const std::string& ins : executed) EXPECT_EQ(ins.find(": rdmsr"), std::string::npos) << ins;
            EXPECT_EQ(r.exit.state.rip, kUserRip) << "the rebuilt frame, resumed";
        }
    }
}

// ---- A real refused IRET ------------------------------------------------------------

enum class Road { return_to_user, ldt_stack_return, return_to_kernel };

// One frame the processor must refuse: the road that leads it to the IRET, the words at fault, and
// the vector and error code expected from the refusal.
struct Refusal {
    const char* name;
    Road road;
    std::uint64_t rip, cs, ss;
    std::uint8_t vector;
    std::uint64_t code;
};

// GDT index 11: a user code segment that is not present.
constexpr std::uint16_t kAbsentCs = 0x5b;
// A normal long-mode user code segment except for the cleared present bit, so absence is the only
// ground for refusing it. The selector is 11 * 8 + 3 = 0x5b, and the error code drops the RPL,
// giving 0x58.
constexpr std::uint64_t kAbsentCsDescriptor = harness::segment_descriptor(
    0, 0xfffff, harness::kUserCodeAccess & ~harness::kAccessPresent, harness::kFlagsPageGranular | harness::kFlagsLong);
constexpr std::uint16_t kLdtSs = harness::kLdtStackSelector;

// GDT index 13: a user data segment that is not present.
constexpr std::uint16_t kAbsentSs = 0x6b;
// The selector is 13 * 8 + 3 = 0x6b. An absent stack segment raises #SS and not #NP, with 0x6b &
// 0xfffc = 0x68 as its error code.
constexpr std::uint64_t kAbsentSsDescriptor = harness::segment_descriptor(
    0, 0xfffff, harness::kUserDataAccess & ~harness::kAccessPresent, harness::kFlagsPageGranular | harness::kFlags32);
// The lowest non-canonical address with 48-bit linear addresses: bit 47 is set while the bits
// above it are clear.
constexpr std::uint64_t kNonCanonical = 0x0000800000000000;

// A bad RIP gives error code 0; a bad selector gives the selector without its RPL, as 0x13 gives
// 0x10. The value 0x07 is index 0 of the LDT with RPL 3, so the table bit survives as 0x04. The
// RIP 0x100000000 is one past what 32 bits can address.
const Refusal kRefusals[] = {
    {"user_rip_not_canonical", Road::return_to_user, kNonCanonical, entry::kUserCs, entry::kUserDs, kVectorGp, 0},
    {"user_ss_not_present", Road::return_to_user, kUserRip, entry::kUserCs, kAbsentSs, kVectorSs, kAbsentSs & 0xfffc},
    {"user32_rip_beyond_the_code_limit", Road::return_to_user, 0x100000000, entry::kUser32Cs, entry::kUserDs,
     kVectorGp, 0},
    {"ldt_rip_not_canonical", Road::ldt_stack_return, kNonCanonical, entry::kUserCs, kLdtSs, kVectorGp, 0},
    {"kernel_rip_not_canonical", Road::return_to_kernel, kNonCanonical, entry::kUserCs, entry::kUserDs, kVectorGp,
     0},
    {"user_cs_not_present", Road::return_to_user, kUserRip, kAbsentCs, entry::kUserDs, kVectorNp, 0x58},
    {"user_cs_wrong_privilege", Road::return_to_user, kUserRip, entry::kKernelCs | 3, entry::kUserDs, kVectorGp, 0x10},
    {"user_ss_wrong_privilege", Road::return_to_user, kUserRip, entry::kUserCs, entry::kKernelDs | 3, kVectorGp, 0x18},
    {"ldt_cs_not_present", Road::ldt_stack_return, kUserRip, kAbsentCs, kLdtSs, kVectorNp, 0x58},
    {"ldt_cs_wrong_privilege", Road::ldt_stack_return, kUserRip, entry::kKernelCs | 3, kLdtSs, kVectorGp, 0x10},
    {"ldt_ss_null_descriptor", Road::ldt_stack_return, kUserRip, entry::kUserCs, 0x07, kVectorGp, 0x04},
    {"kernel_cs_not_present", Road::return_to_kernel, kUserRip, kAbsentCs, entry::kUserDs, kVectorNp, 0x58},
    {"kernel_cs_wrong_privilege", Road::return_to_kernel, kUserRip, entry::kKernelCs | 3, entry::kUserDs, kVectorGp,
     0x10},
    {"kernel_ss_wrong_privilege", Road::return_to_kernel, kUserRip, entry::kUserCs, entry::kKernelDs | 3, kVectorGp,
     0x18},
};

// Puts a bad frame on one of the three roads and lets the processor itself refuse it. The fault
// then passes through the code stub, the rebuild and the relocation; the handler repairs the frame
// and a second IRET reaches user mode.
TEST_P(CommonExceptionTest, RefusedIretIsRebuiltAndRelocatedOnEveryRoad) {
    for (const Refusal& c : kRefusals) {
        SCOPED_TRACE(c.name);
        renew();
        set_descriptor(kAbsentCs, kAbsentCsDescriptor);
        set_descriptor(kAbsentSs, kAbsentSsDescriptor);
        entry::EntryFrame f = user_registers_frame();
        // A marker that equals none of the table's error codes, so the entry_code checked later
        // must come from the refused IRET and not from this outgoing frame.
        f.entry_code = 0xec0d;
        f.rip = c.rip;
        f.cs = c.cs;
        f.rflags = 0x246;
        f.rsp = kUserRsp;
        f.ss = c.ss;
        // return_to_kernel with the user state in force, as preserving_exit
        // puts it back: its frame lies where the user tables map it.
        const bool to_kernel = c.road == Road::return_to_kernel;
        // The 0x40 leaves a gap above the frame, so that it does not end at the stack top, where
        // the trampoline copy is expected with table isolation.
        const std::uint64_t at = (to_kernel ? cpu().rsp0 : cpu().kernel_stack_top) - 0x40 - FRAME_SIZE;
        m().write_frame(at, f);
        m().enter_kernel(sym(to_kernel ? "return_to_kernel" : "return_to_user"), at);
        if (to_kernel) enter_user_state();
        std::vector<std::uint64_t> iret_rsp;
        // Records RSP at each execution of the IRET. The first entry belongs to the refused one, a
        // later one to the return that succeeds.
        m().on_instruction(iret(), [&](const harness::Registers& r) { iret_rsp.push_back(r.rsp); });
        const auto& executed = trace_instructions({"common_exception_entry", "iret_fault_path"});
        core.handle = [](entry::EntryFrame& g) {  // the kernel's answer: back to user mode on a sound frame
            g.rip = kUserRip;
            g.cs = entry::kUserCs;
            g.ss = entry::kUserDs;
        };
        const harness::RunResult r = run_to(ExitKind::iretq);

        const auto delivered = harness::events<harness::EventDelivered>(r.trace);
        ASSERT_EQ(delivered.size(), 1u) << m().report(r);
        const harness::EventDelivered& d = delivered[0];
        EXPECT_EQ(d.vector, c.vector);
        EXPECT_EQ(d.error_code, c.code);
        EXPECT_EQ(d.saved_rip, iret()) << "the processor refused the frame at iret_instruction";
        // #GP is delivered on interrupt stack 1, #SS and #NP on stack 2.
        const std::uint64_t ist_top = cpu().ist_top[c.vector == kVectorGp ? 1 : 2];  // the gates' stacks
        // The processor pushed six words, SS, RSP, RFLAGS, CS, RIP and the error code: 6 * 8 =
        // 0x30.
        EXPECT_EQ(d.stack, ist_top - 0x30) << "delivered on the gate's own interrupt stack";
        ASSERT_FALSE(iret_rsp.empty());
        // Where the refused IRET read its five words depends on the road. The LDT road uses an
        // alias picked by bits 16 to 31 of the user RSP. With table isolation the words are copied
        // to the top of rsp0, 5 * 8 = 0x28 below it. Otherwise they are read from the frame
        // itself.
        if (c.road == Road::ldt_stack_return)
            EXPECT_EQ(iret_rsp[0], cpu().ldt_alias(static_cast<std::uint16_t>(kUserRsp >> 16)) + LDT_RETURN_RIP)
                << "the refused IRET ran off the LdtReturnArea's second view";
        else if (has(Feature::table_isolation) && !to_kernel)
            EXPECT_EQ(iret_rsp[0], cpu().rsp0 - 0x28) << "the refused IRET ran off the trampoline copy";
        else
            EXPECT_EQ(iret_rsp[0], at + FRAME_RIP);

        // The list starts at the delivery, so the switches made earlier on the way out do not
        // count. All three vectors are expected to end in exception_handler_e13.
        std::vector<std::string> want = {"vector " + harness::hex(c.vector)};
        for (const std::string& s : kernel_state_switches()) want.push_back(s);
        for (const char* routine : {"rebuild_iret_fault_frame", "relocate_frame", "exception_handler_e13"})
            want.push_back(std::string("call ") + routine);
        EXPECT_EQ(up_to(steps_from_delivery(r.trace), "exception_handler_e13"), want);

        const std::uint64_t frame = ist_top - FRAME_SIZE;
        ASSERT_EQ(core.rebuilds.size(), 1u);
        const Received& rb = core.rebuilds[0];
        EXPECT_EQ(rb.regs.rdi, frame);
        EXPECT_EQ(rb.regs.rsp, frame - 16);
        expect_kernel_state(rb);
        expect_user_registers_in(rb.frame);
        EXPECT_EQ(rb.frame.entry_code, c.code);
        EXPECT_EQ(rb.frame.rip, iret());
        EXPECT_EQ(rb.frame.cs, entry::kKernelCs);
        // rebuild_iret_fault_frame depends on this pointer to find the words that were refused,
        // whichever road supplied them.
        EXPECT_EQ(rb.frame.rsp, iret_rsp[0]) << "the saved RSP points at the refused IRET frame";

        ASSERT_EQ(core.relocations.size(), 1u);
        EXPECT_EQ(core.relocations[0].regs.rdi, core.rebuild_to);
        EXPECT_EQ(core.relocations[0].return_address, after_call(stub_block(), "exception_stub_e13", "common_exception_entry"));
        ASSERT_EQ(core.handler_calls.size(), 1u);
        const Received& h = core.handler_calls[0];
        EXPECT_EQ(h.regs.rdi, core.relocate_to) << "the stub goes on with what relocate_frame returned";
        EXPECT_EQ(h.regs.rsi, c.code);
        // The record was taken before the handler's repair, so it still shows the bad selectors
        // that the repair then replaces.
        EXPECT_EQ(h.frame.cs, c.cs) << "the rebuilt frame: the words the IRET refused";
        EXPECT_EQ(h.frame.ss, c.ss);
        EXPECT_EQ(h.frame.rsp, kUserRsp);
        for (const std::string& ins : executed) EXPECT_EQ(ins.find(": rdmsr"), std::string::npos) << ins;

        EXPECT_EQ(r.exit.state.rip, kUserRip);
        EXPECT_EQ(r.exit.state.cs, entry::kUserCs);
        EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
        expect_user_registers_in(h.frame);
    }
}

// ---- common_exception_return ------------------------------------------------------------

struct Rewrite {
    const char* name;
    bool from_user;
    std::uint64_t cs, ss;  // what the handler leaves in the two selector slots
    bool to_user;          // the road expected
};

// The first two rows cross over, entering from one mode and leaving for the other, so an exit that
// remembered where the entry came from would fail them.
const Rewrite kRewrites[] = {
    {"user_entry_made_rpl0", true, entry::kKernelCs, entry::kKernelDs, false},
    {"kernel_entry_made_rpl3", false, entry::kUserCs, entry::kUserDs, true},
    // The ss slot does not choose: its RPL 0 under an RPL 3 cs still goes to
    // user mode, where the processor refuses the frame and the core answers.
    {"kernel_entry_made_rpl3_ss_left_rpl0", false, entry::kUserCs, entry::kKernelDs, true},
};

// Enters through the plain stub, lets the handler rewrite the frame, and watches which of the two
// return routines runs and what is switched after the handler call.
TEST_P(CommonExceptionTest, ReturnGoesByTheCsSlotAsTheHandlerLeftIt) {
    for (const Rewrite& w : kRewrites) {
        SCOPED_TRACE(w.name);
        renew();
        const HardwareFrame hw = w.from_user
                                     ? HardwareFrame{kUserRip, entry::kUserCs, 0x246, kUserRsp, entry::kUserDs, {}}
                                     : HardwareFrame{kKernelRip, entry::kKernelCs, kKernelRflags,
                                                     cpu().kernel_stack_top - 0x900, entry::kKernelDs, {}};
        arrive("exception_stub_e01", cpu().ist_top[2], hw, w.from_user);
        const auto& to_kernel = watch("return_to_kernel");
        const auto& to_user = watch("return_to_user");
        // A count above 1 means that the first exit was refused and the handler was called again,
        // as the third row expects.
        std::size_t handled = 0;
        core.handle = [&](entry::EntryFrame& f) {
            if (handled++) {  // the core's answer to a refused IRET: a sound user frame
                f.cs = entry::kUserCs;
                f.ss = entry::kUserDs;
                return;
            }
            f.cs = w.cs;
            f.ss = w.ss;
            // RIP, RFLAGS and RSP are made to suit the chosen road, so that only the selectors
            // under test can cause a refusal.
            f.rip = w.to_user ? kUserRip : kKernelRip;
            f.rflags = w.to_user ? 0x246 : kKernelRflags;
            f.rsp = w.to_user ? kUserRsp : cpu().kernel_stack_top - 0x900;
        };
        const harness::RunResult r = run_to(ExitKind::iretq);
        ASSERT_FALSE(to_kernel.empty() && to_user.empty()) << m().report(r);
        EXPECT_EQ(to_kernel.empty(), w.to_user) << "return_to_kernel taken";
        EXPECT_EQ(to_user.empty(), !w.to_user) << "return_to_user taken";
        EXPECT_EQ(r.exit.state.rip, w.to_user ? kUserRip : kKernelRip);
        EXPECT_EQ(r.exit.state.gs_base, w.to_user ? harness::kUserGsBase : cpu().gs_base);
        // After a refusal the trace also holds a delivery and a second entry, so the steps behind
        // the first handler call are no longer one plain exit.
        if (handled > 1) continue;
        const std::vector<std::string> all = steps(r.trace);
        const std::vector<std::string> before = up_to(all, "exception_handler_e01");
        // up_to keeps the handler call as its last element, so the remainder starts with the first
        // step of the exit.
        const std::vector<std::string> after(all.begin() + before.size(), all.end());
        std::vector<std::string> want;
        // The exit undoes the entry in reverse: first the MSR, then CR3, and SWAPGS last. For a
        // return to kernel mode the list stays empty, so any switch at all is an error.
        if (w.to_user) {
            if (has(Feature::kernel_spec_ctrl)) want.push_back("wrmsr 0x48 " + harness::hex(kUserSpecCtrl));
            if (has(Feature::table_isolation)) {
                // No flush is owed, so with ID tagging the user ID keeps its entries.
                const std::uint64_t keep = has(Feature::asid_tagging) ? entry::kCr3NoFlush : 0;
                want.push_back("cr3 " + harness::hex(m().user_cr3() | keep));
            }
            want.push_back("swapgs");
        }
        EXPECT_EQ(after, want) << "what the exit switched";
    }
}

INSTANTIATE_TEST_SUITE_P(Features, CommonExceptionTest, testing::ValuesIn(kFeatureCases), case_name);

}  // namespace
}  // namespace layer_test
