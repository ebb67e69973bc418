// The harness's processor models, each held to the processor's rule on a
// small snippet (tests/snippets/harness_models.S), and the machine it sets
// up: per-CPU areas, descriptor tables, the LdtReturnArea's two views, the
// stand-in core's calls and the user-table check.
#include <gtest/gtest.h>

#include <string>

#include "entry/cr3.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "harness/descriptors.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {

// Stands in namespace harness itself, not in the unnamed namespace below: argument-dependent
// lookup ignores using-directives, so gtest would not find it there and would print a failed
// comparison of access logs as raw bytes.
void PrintTo(const UserTableAccess& a, std::ostream* os) {
    *os << access_name(a.access) << " of " << a.size << " bytes at " << hex(a.address) << " by "
        << hex(a.instruction);
}

namespace {

using entry::EntryFrame;
using entry::Feature;
using entry::FeatureSet;

// Loaded on the first call and kept for the life of the test program, so the machines built from
// it can refer to one image without reading the ELF file again for each test.
const tools::BlockImage& snippets() {
    static const tools::BlockImage image = load_image(HARNESS_MODEL_SNIPPETS_ELF);
    return image;
}

// The real entry block, from load_image's default file. Syscall builds its machines on it, while
// the Models fixtures run the small snippets.
const tools::BlockImage& block() {
    static const tools::BlockImage image = load_image();
    return image;
}

// Base of the model tests. gtest builds a new fixture for each test and each parameter, so gates,
// injections, descriptors and MSR values set in one test do not reach the next. Within a test the
// machine is often run several times and does keep them.
class Models : public ::testing::Test {
protected:
    // The configuration is fixed when the machine is built. A test that needs another one derives
    // a fixture that passes it, as GsBaseInsnModels does, or builds a Machine of its own.
    explicit Models(MachineConfig config = {}) : m(snippets(), config) {}

    // Looks up labels inside a snippet as well as its start, so tests can name one instruction,
    // such as the _access or _write label, instead of counting bytes to it.
    std::uint64_t at(std::string_view name) const { return m.symbol(name); }
    // Gives an RSP inside the selected processor's kernel stack. The 0x100 bytes left above it by
    // default also hold the IRETQ frames that tests write at RSP, which take 40 bytes upwards.
    std::uint64_t stack(std::uint64_t below_top = 0x100) const { return m.cpu().kernel_stack_top - below_top; }

    // Entry and run in one step, for snippets that need no register but RSP. Gates and injections
    // have to be set before the call; a test that sets registers or flags calls enter_kernel and
    // run itself.
    RunResult run_kernel(std::string_view snippet, std::uint64_t rsp) {
        m.enter_kernel(at(snippet), rsp);
        return m.run();
    }

    // The run ended on `vector` with no gate set for it, at `instruction`.
    void expect_trap(const RunResult& r, std::uint8_t vector, std::uint64_t instruction) const {
        // These are EXPECTs, so the caller goes on after a mismatch. Handlers in the snippets end
        // in UD2 or INT3 with no gate for that vector, which is how most runs here stop: vector 6
        // or 3 at a known address.
        EXPECT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);
        EXPECT_EQ(r.exit.vector, vector) << m.report(r);
        EXPECT_EQ(r.exit.instruction, instruction) << "expected the trap at " << m.describe(instruction) << "\n"
                                                   << m.report(r);
    }

    // Reads n quadwords from the lowest address up. For an event frame that gives the order error
    // code (if there is one), RIP, CS, RFLAGS, RSP, SS, the reverse of the order in which the
    // processor pushes them.
    std::vector<std::uint64_t> words(std::uint64_t address, unsigned n) const {
        std::vector<std::uint64_t> out(n);
        m.read(address, out.data(), 8 * n);
        return out;
    }

    Machine m;
};

// The same machine with the GS base instructions enabled. Plain Models leaves the feature out, and
// there the instructions must raise #UD.
class GsBaseInsnModels : public Models {
protected:
    GsBaseInsnModels() : Models({FeatureSet(Feature::gs_base_insns)}) {}
};

// ---- SYSRET ---------------------------------------------------------------------

struct SysretCase {
    // RCX and R11 are the inputs SYSRET turns into RIP and RFLAGS; the last three fields are what
    // user mode must then see. SS is the same for both widths, so the test checks it without a
    // field.
    const char* name;
    const char* snippet;
    std::uint64_t rcx, r11;
    ExitKind kind;
    std::uint64_t rip, rflags, cs;
    // Prints the case by name; without it gtest would dump the bytes of the struct, pointers
    // included.
    friend void PrintTo(const SysretCase& c, std::ostream* os) { *os << c.name; }
};

class Sysret : public Models, public ::testing::WithParamInterface<SysretCase> {};

// The run ends at the SYSRET itself, with exit.state holding the user state it produced, so no
// user code has to exist at the target address.
TEST_P(Sysret, LeavesTheArchitecturalUserState) {
    const SysretCase& c = GetParam();
    // RSP gets a user address although the snippet starts at level 0: SYSRET does not load RSP, so
    // the kernel has to put the user's value there first, and the test expects it back untouched.
    m.enter_kernel(at(c.snippet), 0x00007ffffff0eee0);
    m.set(Gpr::rcx, c.rcx);
    m.set(Gpr::r11, c.r11);
    m.set(Gpr::rbx, 0x1111);
    // Taken after the last set, so RSP and the GS base are compared with their values at the
    // SYSRET.
    const Registers before = m.registers();
    const RunResult r = m.run();

    ASSERT_EQ(r.exit.kind, c.kind) << m.report(r);
    EXPECT_EQ(r.exit.instruction, at(c.snippet));
    const Registers& u = r.exit.state;
    EXPECT_EQ(u.rip, c.rip);
    EXPECT_EQ(u.rflags, c.rflags);
    EXPECT_EQ(u.cs, c.cs);
    EXPECT_EQ(u.ss, entry::kUserDs);
    EXPECT_EQ(u.rsp, before.rsp);
    EXPECT_EQ(u.rcx, c.rcx);
    EXPECT_EQ(u.r11, c.r11);
    EXPECT_EQ(u.rbx, 0x1111u);
    // SYSRET does not exchange the GS bases. The snippet has no SWAPGS, so the base that was
    // active before it is still active in user mode.
    EXPECT_EQ(u.gs_base, before.gs_base);
}

// In the 32-bit case R11 = 0x10246 also carries RF (0x10000), which is dropped, leaving 0x246. CS
// differs by width: SYSRETQ gives the 64-bit user code selector and SYSRETL the 32-bit one.
INSTANTIATE_TEST_SUITE_P(
    Harness, Sysret,
    ::testing::Values(
        // Every bit of R11: RF, VM and the reserved bits 3, 5, 15, 22+ are dropped.
        SysretCase{"q_all_flags", "snippet_sysretq", 0x00007fff12345678, ~0ull, ExitKind::sysretq,
                   0x00007fff12345678, 0x3c7fd7, entry::kUserCs},
        // No bit of R11: the reserved bit 1 is set all the same.
        SysretCase{"q_no_flags", "snippet_sysretq", 0x401000, 0, ExitKind::sysretq, 0x401000, 0x2, entry::kUserCs},
        // SYSRETL takes ECX: the upper half of RCX is dropped.
        SysretCase{"l_drops_upper_rcx", "snippet_sysretl", 0xdeadbeef00401000, 0x10246, ExitKind::sysretl, 0x401000,
                   0x246, entry::kUser32Cs}),
    [](const auto& info) { return std::string(info.param.name); });

// 0x0000800000000000 has bit 47 set and bits 48-63 clear, so it is the first address past the
// lower canonical half. The model raises #GP before the change of privilege, as Intel processors
// do: CS is still the kernel's at the fault.
TEST_F(Models, SysretqWithNonCanonicalRcxFaultsAtLevelZero) {
    m.enter_kernel(at("snippet_sysretq"), stack());
    m.set(Gpr::rcx, 0x0000800000000000);
    const RunResult r = m.run();
    expect_trap(r, 13, at("snippet_sysretq"));
    EXPECT_EQ(r.exit.state.cs, entry::kKernelCs);
}

// ---- RDGSBASE / WRGSBASE ------------------------------------------------------------

TEST_F(GsBaseInsnModels, ReadAndWriteTheGsBaseInBothWidths) {
    // g is a kernel address and b a canonical user one. The top half of t is not zero and makes it
    // non-canonical, so a 64-bit write of it would fault; the 32-bit write must drop that half and
    // leave 0x9abcdef0.
    constexpr std::uint64_t g = 0xffff888012345678, b = 0x00007f0000abc000, t = 0x123456789abcdef0;
    m.enter_kernel(at("snippet_gs_base"), stack());
    // Gives the two bases distinct values, so a read or write that reached the inactive base would
    // show up in RAX or in kernel_gs_base.
    m.set_gs_bases(g, kUserGsBase);
    m.set(Gpr::rbx, b);
    m.set(Gpr::r10, t);
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_gs_base_end"));
    EXPECT_EQ(r.exit.state.rax, g);
    // The 32-bit read zero-extends: 0xffff888012345678 gives 0x12345678 in R9, with nothing of the
    // old upper half left.
    EXPECT_EQ(r.exit.state.r9, g & 0xffffffff);
    EXPECT_EQ(r.exit.state.r11, b);
    EXPECT_EQ(r.exit.state.r12, t & 0xffffffff);
    EXPECT_EQ(r.exit.state.gs_base, t & 0xffffffff);
    EXPECT_EQ(r.exit.state.kernel_gs_base, kUserGsBase);
}

// RBX is the operand of the snippet's first write, so the reads before it succeed and the #GP
// comes at the label of the write.
TEST_F(GsBaseInsnModels, WrgsbaseOfANonCanonicalAddressFaults) {
    m.enter_kernel(at("snippet_gs_base"), stack());
    m.set(Gpr::rbx, 0x0000800000000000);
    expect_trap(m.run(), 13, at("snippet_gs_base_write"));
}

// Vector 6 at the snippet's first instruction: without the feature even the read is refused, and
// the active base keeps the processor's own value.
TEST_F(Models, GsBaseInstructionsAreInvalidWithoutTheFeature) {
    m.enter_kernel(at("snippet_gs_base"), stack());
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_gs_base"));
    EXPECT_EQ(r.exit.state.gs_base, m.cpu().gs_base);
}

// ---- MSRs -----------------------------------------------------------------------------

TEST_F(Models, SpecCtrlKeepsAll64BitsAndEveryWrmsrIsTraced) {
    // WRMSR takes EDX:EAX. With 5 in the upper half and 3 in the lower, a model that kept only EAX
    // would read back 3, and one that swapped the halves would differ too. The value for the
    // kernel GS base comes in R9:R8 in the same way.
    constexpr std::uint64_t value = 0x0000000500000003, kgs = 0xffffc90000001000;
    m.enter_kernel(at("snippet_msr"), stack());
    m.set(Gpr::rdx, value >> 32);
    m.set(Gpr::rax, value & 0xffffffff);
    m.set(Gpr::r9, kgs >> 32);
    m.set(Gpr::r8, kgs & 0xffffffff);
    const RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);

    // SPEC_CTRL is kept by the harness and the kernel GS base by the emulator, so the two writes
    // take different ways through the harness. Both must appear in the trace, in program order and
    // with the full 64-bit value.
    EXPECT_EQ(m.spec_ctrl(), value);
    EXPECT_EQ(r.exit.state.rsi, value & 0xffffffff);  // RDMSR: EAX
    EXPECT_EQ(r.exit.state.rdi, value >> 32);         // and EDX
    EXPECT_EQ(r.exit.state.kernel_gs_base, kgs);     // the emulator ran this one
    const auto writes = events<MsrWrite>(r.trace);
    ASSERT_EQ(writes.size(), 2u) << m.report(r);
    EXPECT_EQ(writes[0].address, at("snippet_msr_spec_ctrl_write"));
    EXPECT_EQ(writes[0].msr, entry::kMsrSpecCtrl);
    EXPECT_EQ(writes[0].value, value);
    EXPECT_EQ(writes[1].address, at("snippet_msr_gs_write"));
    EXPECT_EQ(writes[1].msr, entry::kMsrKernelGsBase);
    EXPECT_EQ(writes[1].value, kgs);
}

// ---- CR3 -------------------------------------------------------------------------------

TEST_F(Models, Cr3WritesAreRecordedAsWrittenAndReadBackWithoutBit63) {
    // The three values cover both marks of a CR3 write: user tables with and without the no-flush
    // bit, then kernel tables with it. The last one leaves the machine on the kernel tables, which
    // the final two checks rely on.
    const std::uint64_t k = m.kernel_cr3();
    const std::uint64_t values[] = {k | entry::kCr3UserTable | entry::kCr3UserAsid | entry::kCr3NoFlush,  // from RAX
                                    k | entry::kCr3UserTable,                                             // from R9
                                    k | entry::kCr3NoFlush};                                              // from R15
    m.enter_kernel(at("snippet_cr3"), stack());
    m.set(Gpr::rax, values[0]);
    m.set(Gpr::r9, values[1]);
    m.set(Gpr::r15, values[2]);
    const RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);

    const auto writes = events<Cr3Write>(r.trace);
    ASSERT_EQ(writes.size(), 3u) << m.report(r);
    // Expected decoding of each recorded value. The middle write has bit 63 clear, so it is the
    // one that does not keep the TLB.
    const bool user[] = {true, true, false}, keep[] = {true, false, true};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE("write " + std::to_string(i));
        EXPECT_EQ(writes[i].value, values[i]);
        EXPECT_EQ(writes[i].user_tables(), user[i]);
        EXPECT_EQ(writes[i].keeps_tlb(), keep[i]);
    }
    // Bit 63 is a command to the processor and is not stored in CR3, so a read after a no-flush
    // write gives the value without it. The trace still has the bit, since it records what was
    // written.
    EXPECT_EQ(r.exit.state.rbx, values[0] & ~entry::kCr3NoFlush);
    EXPECT_EQ(r.exit.state.r12, values[1]);
    EXPECT_EQ(r.exit.state.r13, values[2] & ~entry::kCr3NoFlush);
    EXPECT_EQ(m.cr3(), k);
    EXPECT_FALSE(m.user_tables());
}

// ---- The user-table check -------------------------------------------------------------------

struct AccessCase {
    // A snippet that makes one access, and where it goes. With mapped false the run has to end in
    // a user-table violation at that access.
    const char* name;
    const char* snippet;
    // A function rather than a value: stack and per-CPU addresses come from the machine, which
    // does not exist yet when the cases are listed.
    std::uint64_t (*address)(const Machine&);
    bool mapped;              // under the user tables
    bool kernel_view = true;  // writable under the kernel tables (the second view is not)
    friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class UserTables : public Models, public ::testing::WithParamInterface<AccessCase> {
protected:
    // Hands the snippet the CR3 to load in RAX and the address to touch in RDI, so one snippet
    // serves both the run under the user tables and the one under the kernel tables.
    RunResult run_case(std::uint64_t cr3) {
        const AccessCase& c = GetParam();
        m.enter_kernel(at(c.snippet), stack());
        m.set(Gpr::rax, cr3);
        m.set(Gpr::rdi, c.address(m));
        return m.run();
    }
    // Derives the kind of access from the snippet's name. Any name but the two listed counts as a
    // fetch, so a new load or store snippet has to be added here or the test will expect no log
    // entry for it. The name is copied to a std::string because == on two char pointers compares
    // addresses.
    Access access() const {
        const std::string s = GetParam().snippet;
        return s == "snippet_user_load" ? Access::read : s == "snippet_user_store" ? Access::write : Access::fetch;
    }
};

TEST_P(UserTables, AnAccessPassesOnlyWhereTheCoreMapsItUnderThem) {
    const AccessCase& c = GetParam();
    const std::uint64_t address = c.address(m);
    RunResult r = run_case(m.user_cr3());
    // The log holds the data access, the refused one too; a fetch is not in it.
    std::vector<UserTableAccess> logged;
    // The snippet marks its load or store with a label of its own name plus _access. The access is
    // expected in the log whether or not it is allowed.
    if (access() != Access::fetch) logged.push_back({at(std::string(c.snippet) + "_access"), address, 8, access()});
    EXPECT_EQ(events<UserTableAccess>(r.trace), logged) << m.report(r);
    if (c.mapped) {
        EXPECT_EQ(r.exit.kind, ExitKind::trap) << "an access the user tables map was refused\n" << m.report(r);
        // An allowed access runs on to the UD2. For the jump case that would be at the target, so
        // vector 6 alone is checked and no address.
        EXPECT_EQ(r.exit.vector, 6) << m.report(r);
    } else {
        ASSERT_EQ(r.exit.kind, ExitKind::user_table_violation) << m.report(r);
        EXPECT_EQ(r.exit.access_address, address);
        EXPECT_EQ(r.exit.access, access());
        // A refused fetch has no instruction at the jump that can be blamed: the address that
        // could not be fetched is itself the instruction reported.
        const std::uint64_t instruction =
            access() == Access::fetch ? address : at(std::string(c.snippet) + "_access");
        EXPECT_EQ(r.exit.instruction, instruction) << m.report(r);
    }
    // The same data access under the kernel tables is not checked.
    if (access() == Access::fetch || !c.kernel_view) return;
    // Runs the same snippet again on the same machine with the other CR3. This shows that a
    // refusal came from the user tables and not from an address that is bad in itself.
    r = run_case(m.kernel_cr3());
    EXPECT_EQ(r.exit.kind, ExitKind::trap) << "under the kernel tables\n" << m.report(r);
    EXPECT_EQ(r.exit.vector, 6);
}

// Cases marked true are what the user tables must show of either processor: TSS, entry and
// exception stacks, the block, the second view. The second view appears twice at one address,
// readable but refused for a write. The kernel stack, per-CPU variables, the writable view and the
// core's code must be out of reach.
INSTANTIATE_TEST_SUITE_P(
    Harness, UserTables,
    ::testing::Values(
        AccessCase{"tss_rsp2_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(0).tss() + TSS_RSP2; }, true},
        AccessCase{"other_cpu_tss_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(1).tss() + TSS_RSP2; }, true},
        AccessCase{"trampoline_stack_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(0).rsp0 - 8; }, true},
        AccessCase{"nmi_stack_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(0).nmi_stack_top() - 8; }, true},
        AccessCase{"ist2_stack_read", "snippet_user_load",
                   [](const Machine& m) { return m.cpu(1).ist_top[1] - 8; }, true},
        AccessCase{"second_view_read", "snippet_user_load",
                   [](const Machine& m) { return m.cpu(0).ldt_alias(0x1234) + LDT_RETURN_RIP; }, true},
        AccessCase{"user_stack_write", "snippet_user_store", [](const Machine&) { return kUserStackTop - 8; }, true},
        AccessCase{"sysenter_stack_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(1).sysenter_stack_top - 8; }, true},
        AccessCase{"block_read", "snippet_user_load",
                   [](const Machine& m) { return m.symbol("syscall64_entry"); }, true},
        AccessCase{"second_view_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(0).ldt_alias(0x1234) + LDT_RETURN_RIP; }, false, false},
        AccessCase{"kernel_stack_top_read", "snippet_user_load",
                   [](const Machine& m) { return m.cpu(0).variable(PERCPU_KERNEL_STACK_TOP); }, false},
        AccessCase{"kernel_stack_write", "snippet_user_store",
                   [](const Machine& m) { return m.cpu(0).kernel_stack_top - 0x800; }, false},
        AccessCase{"ldt_write_view_read", "snippet_user_load", [](const Machine& m) { return m.cpu(0).ldt_write_view; },
                   false},
        AccessCase{"per_cpu_base_table_read", "snippet_user_load",
                   [](const Machine& m) { return m.symbol("per_cpu_base_table"); }, false},
        AccessCase{"core_fetch", "snippet_user_jump", [](const Machine& m) { return m.symbol("nmi_handler"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The log of the layer's data accesses under the user tables -------------------------------

// The snippet switches to the user tables and jumps to an IRETQ, which pops a
// frame on the trampoline stack and resumes a load from the IST 2 stack.
TEST_F(Models, TheUserTableLogHoldsTheLayersDataAccessesInOrder) {
    // Two different stacks that the user tables map, so the accesses of the IRETQ and of the
    // resumed load cannot be mistaken for each other in the log.
    const std::uint64_t frame = m.cpu().rsp0 - 0x40, loaded = m.cpu().ist_top[1] - 0x18;
    const std::uint64_t load = at("snippet_ldt_views") + 4;  // past the 4-byte store
    // The frame returns to level 0 inside the snippets, so the run goes on after the IRETQ. The
    // RSP in it is frame + 0x28, just past the five words, which stays on the mapped trampoline
    // stack.
    m.write(frame, std::array<std::uint64_t, 5>{load, entry::kKernelCs, 0x2, frame + 0x28, entry::kKernelDs});
    m.enter_kernel(at("snippet_user_jump"), frame);
    // The jump snippet loads CR3 from RAX and then jumps to RDI. RSP already points to the frame
    // at that moment, so the IRETQ finds it without any setup under the user tables.
    m.set(Gpr::rax, m.user_cr3());
    m.set(Gpr::rdi, at("snippet_iretq"));
    // The load adds LDT_RETURN_SS to RSI, so the offset is taken off here to make it hit the
    // chosen address.
    m.set(Gpr::rsi, loaded - LDT_RETURN_SS);
    const RunResult r = m.run();
    expect_trap(r, 6, load + 4);

    // The IRETQ's reads of the GDT for CS and SS are the processor's, not in the log.
    const std::uint64_t iretq = at("snippet_iretq");
    std::vector<UserTableAccess> expected;
    // The five pops are logged as separate 8-byte reads from RIP up to SS, all with the address of
    // the IRETQ. The comparison is on the whole vector, so order and count matter too.
    for (unsigned i = 0; i < 5; ++i) expected.push_back({iretq, frame + 8 * i, 8, Access::read});
    expected.push_back({load, loaded, 8, Access::read});
    EXPECT_EQ(events<UserTableAccess>(r.trace), expected) << m.report(r);
}

// A store and a load, each with its kind; nothing under the kernel tables,
// nor from user code under the user tables.
TEST_F(Models, TheUserTableLogTellsWritesFromReadsAndHoldsOnlyTheLayersAccesses) {
    // The store goes to processor 0's trampoline stack and the load to processor 1's NMI stack;
    // both are mapped, so the run reaches the UD2 after them.
    const std::uint64_t stored = m.cpu(0).rsp0 - 0x40, loaded = m.cpu(1).nmi_stack_top() - 0x40;
    const std::uint64_t store = at("snippet_ldt_views"), load = store + 4;
    // Sets CR3 from outside instead of by a snippet, so the store and the load are the whole run.
    // It has to follow enter_kernel, which sets up the state the run starts from.
    auto run = [&](std::uint64_t cr3) {
        m.enter_kernel(store, stack());
        m.set_cr3(cr3);
        m.set(Gpr::rdi, stored - LDT_RETURN_SS);
        m.set(Gpr::rsi, loaded - LDT_RETURN_SS);
        const RunResult r = m.run();
        expect_trap(r, 6, load + 4);
        return r;
    };
    RunResult r = run(m.user_cr3());
    EXPECT_EQ(events<UserTableAccess>(r.trace),
              (std::vector<UserTableAccess>{{store, stored, 8, Access::write}, {load, loaded, 8, Access::read}}))
        << m.report(r);
    r = run(m.kernel_cr3());
    EXPECT_TRUE(events<UserTableAccess>(r.trace).empty()) << m.report(r);

    // User code: push %rax; ud2.  The #UD goes to a stop that reads CR3 back.
    const std::uint64_t program = kUserCodeBase + 0x800, user_rsp = kUserStackTop - 0x40;
    // 0x50 is PUSH RAX and 0x0f 0x0b is UD2. The push makes one data access from level 3, which
    // the log must leave out.
    m.write(program, std::array<std::uint8_t, 3>{0x50, 0x0f, 0x0b});
    // With this gate the #UD is delivered to a handler instead of ending the run. The handler
    // moves CR3 to RAX and stops at an INT3 three bytes in, so RAX tells which tables were in
    // force.
    m.set_gate(6, {at("snippet_privileged_stop")});
    m.enter_user(program, user_rsp);
    m.set_cr3(m.user_cr3());
    m.set(Gpr::rax, 0x5a5a);
    r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);
    EXPECT_EQ(m.read<std::uint64_t>(user_rsp - 8), 0x5a5au) << "the push did not happen";
    EXPECT_EQ(r.exit.state.rax, m.user_cr3()) << "the user tables were not in force throughout";
    // Empty although the run also pushed an event frame on the stack of rsp0: pushes of an event
    // delivery belong to the processor, like the descriptor reads of the IRETQ above.
    EXPECT_TRUE(events<UserTableAccess>(r.trace).empty()) << m.report(r);
}

// Code that a test writes over code that already ran is the code that runs
// next: the emulator's translation cache must not hand back the old bytes.
TEST_F(Models, CodeRewrittenBetweenRunsIsTheCodeThatRuns) {
    // Both rounds use the same address with code of the same length. Only the immediate differs,
    // so old bytes would show as RAX = 1 in the second round.
    const std::uint64_t program = kUserCodeBase + 0x900, user_rsp = kUserStackTop - 0x40;
    for (std::uint8_t value : {1, 2}) {
        SCOPED_TRACE("mov $" + std::to_string(value) + ", %eax; int3");
        // 0xb8 with a 32-bit immediate takes five bytes, which puts the INT3 (0xcc) at program +
        // 5. The exit reports the INT3's own address, not the one after it.
        m.write(program, std::array<std::uint8_t, 6>{0xb8, value, 0, 0, 0, 0xcc});
        m.enter_user(program, user_rsp);
        const RunResult r = m.run();
        expect_trap(r, 3, program + 5);
        EXPECT_EQ(r.exit.state.rax, value) << m.report(r);
    }
}

// ---- NMI --------------------------------------------------------------------------------------

TEST_F(Models, AnNmiIsHeldBackUntilTheNextIretThenDelivered) {
    const std::uint64_t nops = at("snippet_nops");
    // The NMI gate uses the NMI's IST stack, so each delivery starts at the top of that stack,
    // whatever RSP was.
    m.set_gate(2, {at("snippet_nmi_handler"), kNmiIst});
    m.inject_nmi(2);  // taken at once
    m.inject_nmi(4);  // arrives at the handler's IRETQ: held back until it completes
    const RunResult r = run_kernel("snippet_nops", stack());
    // The snippet is eight one-byte NOPs and a UD2. Reaching nops + 8 shows that both handlers
    // returned and that the interrupted code ran to its end.
    expect_trap(r, 6, nops + 8);

    // Keeps the whole trace entries because events<> gives the events without their step, and the
    // step is what this test is about.
    std::vector<TraceEntry> deliveries;
    for (const auto& e : r.trace)
        if (std::holds_alternative<EventDelivered>(e.event)) deliveries.push_back(e);
    ASSERT_EQ(deliveries.size(), 2u) << m.report(r);
    // The handler is nop, nop, iretq: steps 2-4.  The second NMI comes at
    // step 5, on the instruction the IRETQ returned to.
    EXPECT_EQ(deliveries[0].step, 2u);
    EXPECT_EQ(deliveries[1].step, 5u);
    for (const auto& d : deliveries) {
        const auto& e = std::get<EventDelivered>(d.event);
        EXPECT_EQ(e.vector, 2);
        // Both NMIs save the same RIP. The first came after two NOPs, and the second came before
        // the instruction the IRETQ returned to had run.
        EXPECT_EQ(e.saved_rip, nops + 2);
        // 40 bytes are five words, since an NMI has no error code. The second frame lies where the
        // first was, which is harmless here because the IRETQ has already popped the first.
        EXPECT_EQ(e.stack, m.cpu().nmi_stack_top() - 40);
    }
}

TEST_F(Models, WithoutAnIretTheHeldNmiNeverArrives) {
    m.set_gate(2, {at("snippet_nmi_handler_without_iret"), kNmiIst});
    m.inject_nmi(1);
    // Marked as allowed to stay pending. Otherwise an injection that was not delivered would turn
    // the run's exit into a failure and hide the trap checked below.
    m.inject_nmi(3, /*may_stay_unfired=*/true);
    const RunResult r = run_kernel("snippet_nops", stack());
    expect_trap(r, 6, at("snippet_nmi_handler_without_iret") + 4);
    EXPECT_EQ(events<EventDelivered>(r.trace).size(), 1u) << m.report(r);
    ASSERT_EQ(r.unfired.size(), 1u) << m.report(r);
    EXPECT_EQ(r.unfired[0].step, 3u);
    EXPECT_TRUE(r.unfired[0].nmi);
    // expected repeats the may_stay_unfired flag of the injection, so a caller can tell a pending
    // injection the test allowed from one it did not.
    EXPECT_TRUE(r.unfired[0].expected);
    EXPECT_TRUE(r.nmi_held);
    EXPECT_FALSE(m.nmi_held()) << "the hold does not outlive the run";
}

// ---- Event delivery: stack, frame, flags ----------------------------------------------------------

struct DeliveryCase {
    const char* name;
    // 0 means no IST entry, so delivery from level 0 stays on the current stack; 1 and up name an
    // IST stack.
    unsigned ist;
    std::uint64_t below_top;  // RSP at the event: kernel stack top minus this
    bool trap_gate;
    std::uint64_t rflags;
    friend void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }
};

class Delivery : public Models, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(Delivery, PushesTheFrameOnTheChosenStackAlignedTo16) {
    const DeliveryCase& c = GetParam();
    const std::uint64_t rsp = stack(c.below_top);
    // The vector has no special meaning to the processor and no error code, so the frame is the
    // plain five words.
    m.set_gate(0x40, {at("snippet_privileged_stop"), c.ist, c.trap_gate});
    // Step 0 delivers the interrupt before the first NOP has run. The saved RIP is therefore the
    // start of the snippet, and a TF set in RFLAGS has no instruction to trap on first.
    m.inject_interrupt(0x40, 0);
    m.enter_kernel(at("snippet_nops"), rsp);
    // IF (0x200) is set in every case, as a maskable interrupt would otherwise wait. The case with
    // 0x302 adds TF.
    m.set_rflags(c.rflags);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);

    // IST numbers start at 1 and ist_top at index 0, hence the minus one. Without an IST stack the
    // processor rounds RSP down to 16 bytes before it pushes, so an RSP ending in 8 loses 8 bytes
    // there.
    const std::uint64_t top = c.ist ? m.cpu().ist_top[c.ist - 1] : rsp & ~0xfull;
    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].stack, top - 40);
    EXPECT_EQ(d[0].error_code, std::nullopt);
    // The frame holds the state from before the delivery: RSP not rounded, and RFLAGS with TF
    // still set when it was. The handler's return depends on both.
    EXPECT_EQ(words(top - 40, 5),
              (std::vector<std::uint64_t>{at("snippet_nops"), entry::kKernelCs, c.rflags, rsp, entry::kKernelDs}));
    EXPECT_EQ(r.exit.state.rsp, top - 40);
    EXPECT_EQ(r.exit.state.ss, entry::kKernelDs);
    EXPECT_EQ(r.exit.state.rflags & kFlagTf, 0u);
    // An interrupt gate clears IF and a trap gate leaves it; TF is cleared by both, so the handler
    // itself is not single-stepped.
    EXPECT_EQ(r.exit.state.rflags & kFlagIf, c.trap_gate ? kFlagIf : 0) << "IF after the delivery";
}

INSTANTIATE_TEST_SUITE_P(Harness, Delivery,
                         ::testing::Values(DeliveryCase{"current_stack", 0, 0x100, false, 0x202},
                                           DeliveryCase{"current_stack_aligned_down", 0, 0x108, false, 0x202},
                                           DeliveryCase{"ist_stack", 2, 0x108, false, 0x202},
                                           DeliveryCase{"tf_cleared", 0, 0x100, false, 0x302},
                                           DeliveryCase{"trap_gate_keeps_if", 0, 0x100, true, 0x202}),
                         [](const auto& info) { return std::string(info.param.name); });

struct UserEventCase {
    const char* name;
    std::uint8_t vector;
    unsigned ist;
    // Chooses the source of the event. When false, the user code runs into its own UD2; when true,
    // an NMI is injected one instruction in.
    bool nmi;
    // The stack top the frame must hang from, as a function because the areas belong to the
    // machine of the test.
    std::uint64_t (*top)(const CpuArea&);
    friend void PrintTo(const UserEventCase& c, std::ostream* os) { *os << c.name; }
};

class FromUser : public Models, public ::testing::WithParamInterface<UserEventCase> {};

// From level 3 the processor cannot stay on the current stack: without an IST entry it takes RSP0
// from the TSS, and an IST entry overrides that.
TEST_P(FromUser, AnEventSwitchesToRsp0OrItsIstStackAndToLevelZero) {
    const UserEventCase& c = GetParam();
    const std::uint64_t user_rsp = kUserStackTop - 0x18;
    m.set_gate(c.vector, {at("snippet_privileged_stop"), c.ist});
    if (c.nmi) m.inject_nmi(1);
    m.enter_user(at("snippet_user_code"), user_rsp);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);

    // Read from the selected processor, whose TSS supplied the stack.
    const std::uint64_t top = c.top(m.cpu());
    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].from_cpl, 3u);
    EXPECT_EQ(d[0].stack, top - 40);
    const std::uint64_t rflags = 0x202 | (c.nmi ? 0 : kFlagRf);  // #UD is a fault, the NMI an interrupt
    // The saved RIP is the UD2 in both kinds of case: the #UD is a fault and points to the
    // instruction itself, and the NMI at step 1 arrives just before it runs.
    EXPECT_EQ(words(top - 40, 5),
              (std::vector<std::uint64_t>{at("snippet_user_ud2"), entry::kUserCs, rflags, user_rsp, entry::kUserDs}));
    EXPECT_EQ(r.exit.state.cs, entry::kKernelCs);
    EXPECT_EQ(r.exit.state.ss, 0u) << "SS is null after a change of privilege";
    EXPECT_EQ(r.exit.state.rax, m.cr3()) << "the handler's MOV from CR3 needs level 0";
    // The user's base is still active at the handler's first instruction, so an entry routine
    // needs a SWAPGS before it can use per-CPU data.
    EXPECT_EQ(r.exit.state.gs_base, kUserGsBase) << "delivery does not touch the GS base";
}

INSTANTIATE_TEST_SUITE_P(
    Harness, FromUser,
    ::testing::Values(UserEventCase{"ud_to_rsp0", 6, 0, false, [](const CpuArea& c) { return c.rsp0; }},
                      UserEventCase{"ud_to_ist2", 6, 2, false, [](const CpuArea& c) { return c.ist_top[1]; }},
                      UserEventCase{"nmi_to_nmi_stack", 2, kNmiIst, true,
                                    [](const CpuArea& c) { return c.nmi_stack_top(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The way into user mode stops at the user address also after a run that
// has run the code there (and so left the emulator a block for it).
TEST_F(Models, EnteringUserModeAgainAfterARunThatRanTheUserCode) {
    const std::uint64_t user_rsp = kUserStackTop - 0x18;
    m.set_gate(6, {at("snippet_privileged_stop"), 0});
    // The second round is the one under test. The first makes the emulator translate the user
    // code, which must not let the next enter_user run past the first user instruction.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        m.enter_user(at("snippet_user_code"), user_rsp);
        // Checked before run, so code executed too early shows here as a moved RIP, not as a
        // confusing trap later.
        EXPECT_EQ(m.registers().rip, at("snippet_user_code"));
        EXPECT_EQ(m.registers().cs, entry::kUserCs);
        expect_trap(m.run(), 3, at("snippet_privileged_stop") + 3);
    }
}

// ---- Error codes of the faults the emulator raises -------------------------------------------------

struct FaultCase {
    const char* name;
    const char* snippet;
    // Used by the case that loads DS from AX; the IRETQ and NOP cases leave it 0.
    std::uint64_t rax;
    std::array<std::uint64_t, 5> iret_frame;  // at RSP, for the IRETQ snippet
    std::uint8_t vector;
    std::optional<std::uint64_t> code;
    std::uint64_t rip_offset;  // of the faulting instruction in the snippet
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class Faults : public Models, public ::testing::WithParamInterface<FaultCase> {};

// Needs gates for both possible vectors. A fault with no gate would end the run at once, and there
// would be no pushed frame to examine.
TEST_P(Faults, AreDeliveredWithRipAtTheInstructionAndTheirErrorCode) {
    const FaultCase& c = GetParam();
    const std::uint64_t rsp = stack(0x100);
    // Written for every case. Where the snippet is not the IRETQ the words are zeros above the
    // pushed frame and have no effect.
    m.write(rsp, c.iret_frame);
    m.set_gate(6, {at("snippet_privileged_stop")});
    m.set_gate(13, {at("snippet_privileged_stop")});
    m.enter_kernel(at(c.snippet), rsp);
    m.set(Gpr::rax, c.rax);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);

    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    const std::uint64_t rip = at(c.snippet) + c.rip_offset;
    // An error code is a sixth word. It is pushed last, so the handler's RSP points to it, and the
    // frame starts at rsp - 0x30 instead of rsp - 0x28.
    const unsigned n = c.code ? 6 : 5;
    EXPECT_EQ(d[0].vector, c.vector);
    EXPECT_EQ(d[0].error_code, c.code);
    EXPECT_EQ(d[0].saved_rip, rip);
    EXPECT_EQ(d[0].stack, rsp - 8 * n);
    // Each of these is a fault: the saved RFLAGS have RF set.
    std::vector<std::uint64_t> expected{rip, entry::kKernelCs, 0x2 | kFlagRf, rsp, entry::kKernelDs};
    // Goes to the front because words() reads from the lowest address up.
    if (c.code) expected.insert(expected.begin(), *c.code);
    EXPECT_EQ(words(rsp - 8 * n, n), expected);
}

// A selector error code is the selector without its RPL bits: CS 0x63 gives 0x60. SS 0x18 has RPL
// 0 while CS 0x33 has RPL 3, and the mismatch is a #GP with code 0x18. The invalid opcode is the
// UD2 after eight NOPs, hence the offset 8.
INSTANTIATE_TEST_SUITE_P(
    Harness, Faults,
    ::testing::Values(
        FaultCase{"selector_beyond_the_gdt", "snippet_load_ds", 0x1234, {}, 13, 0x1234, 0},
        FaultCase{"iretq_cs_not_code", "snippet_iretq", 0, {0x401000, 0x63, 0x202, 0x1000, 0x2b}, 13, 0x60, 0},
        FaultCase{"iretq_ss_rpl_differs", "snippet_iretq", 0, {0x401000, 0x33, 0x202, 0x1000, 0x18}, 13, 0x18, 0},
        FaultCase{"invalid_opcode_has_no_code", "snippet_nops", 0, {}, 6, std::nullopt, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- IRETQ and run control ---------------------------------------------------------------------------

enum class Resume { user_code, kernel_code, core };

struct IretCase {
    const char* name;
    std::uint64_t cs, ss;
    Resume at;
    friend void PrintTo(const IretCase& c, std::ostream* os) { *os << c.name; }
};

class IretExit : public Models, public ::testing::WithParamInterface<IretCase> {};

// Covers the exit the entry tests rely on: the state handed back is what the interrupted code
// would resume with, so no stray instruction may have run on it.
TEST_P(IretExit, RunsToTheFirstInstructionOutsideTheLayer) {
    const IretCase& c = GetParam();
    const std::uint64_t rsp = stack(0x100);
    const std::uint64_t rip = c.at == Resume::user_code     ? at("snippet_user_code")
                              : c.at == Resume::kernel_code ? kKernelCodeBase + 0x40
                                                            : at("common_return_target");
    // In 64-bit mode IRETQ pops SS and RSP even when the level does not change. The kernel cases
    // therefore get the same new RSP as the user ones.
    m.write(rsp, std::array<std::uint64_t, 5>{rip, c.cs, 0x246, 0x00007fffff3e0008, c.ss});
    m.enter_kernel(at("snippet_iretq"), rsp);
    // Neither register is touched by IRETQ, so any other value at the exit would mean that code
    // ran after it.
    m.set(Gpr::rbx, 0xb0b0);
    m.set(Gpr::r15, 0xf0f0);
    const RunResult r = m.run();

    ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m.report(r);
    EXPECT_EQ(r.exit.instruction, at("snippet_iretq"));
    const Registers& s = r.exit.state;
    EXPECT_EQ(s.rip, rip);
    EXPECT_EQ(s.cs, c.cs);
    EXPECT_EQ(s.ss, c.ss);
    EXPECT_EQ(s.rsp, 0x00007fffff3e0008u);
    EXPECT_EQ(s.rflags, 0x246u);
    EXPECT_EQ(s.rbx, 0xb0b0u);
    EXPECT_EQ(s.r15, 0xf0f0u);
    // IRETQ leaves the GS base alone. A return to user mode without a SWAPGS before it keeps the
    // kernel's base active, as here.
    EXPECT_EQ(s.gs_base, m.cpu().gs_base);
}

INSTANTIATE_TEST_SUITE_P(Harness, IretExit,
                         ::testing::Values(
                             IretCase{"to_user", entry::kUserCs, entry::kUserDs, Resume::user_code},
                             IretCase{"to_user_on_an_ldt_stack", entry::kUserCs, kLdtStackSelector, Resume::user_code},
                             IretCase{"to_kernel_code", entry::kKernelCs, entry::kKernelDs, Resume::kernel_code},
                             // No event of the run interrupted the core there.
                             IretCase{"to_the_core", entry::kKernelCs, entry::kKernelDs, Resume::core}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Models, TheInstructionLimitEndsARun) {
    m.enter_kernel(at("snippet_spin"), stack());
    // The snippet loops forever, so the limit is what stops it. Exactly 50 are counted, neither
    // one less nor one more for the instruction the limit interrupts.
    const RunResult r = m.run(50);
    EXPECT_EQ(r.exit.kind, ExitKind::instruction_limit) << m.report(r);
    EXPECT_EQ(r.instructions, 50u);
}

// ---- The stand-in core ---------------------------------------------------------------------------------

class CoreCalls : public Models {
protected:
    // RSP and RDI at a frame below the kernel stack top, every other
    // register a value of its own.
    void enter(std::string_view snippet) {
        // Places the frame directly below the stack top, where an entry frame built on an empty
        // kernel stack would lie.
        frame_address = m.cpu().kernel_stack_top - entry::kFrameSize;
        // Cleared first because a test may call enter more than once.
        frame = {};
        frame.rax = 0xaaaa;
        frame.entry_code = 0xecec;
        frame.rip = 0x401000;
        frame.cs = entry::kUserCs;
        m.write_frame(frame_address, frame);
        m.enter_kernel(at(snippet), frame_address);
        // Register i gets 0x1000 + i, so a register that comes back with another's value is
        // noticed. RSP is left out, as it has to stay on the frame.
        for (unsigned i = 0; i < kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), 0x1000 + i);
        // Has to follow the loop, which gave RDI a filler value like the others.
        m.set(Gpr::rdi, frame_address);
        // The state just before the snippet's CALL, used to check which registers the routine
        // passes on and which it must keep.
        before = m.registers();
    }

    std::uint64_t frame_address = 0;
    EntryFrame frame{};
    Registers before;
};

// One call seen from both sides: the callback checks what the routine receives, and the checks
// after the run show what the layer gets back.
TEST_F(CoreCalls, TheCallbackSeesTheCallAndTheReturnPoisonsCallerSavedRegisters) {
    enter("snippet_call_dispatch");
    m.set_spec_ctrl(0x5);
    // The checks inside the callback would be skipped without notice if it were not called, so the
    // test stops when this stays false.
    bool called = false;
    m.on_core_call("syscall64_dispatch", [&](CoreCall& call) {
        called = true;
        const Registers& s = call.at_call.regs;
        EXPECT_EQ(s.rip, at("syscall64_dispatch"));
        EXPECT_EQ(s.rsp, frame_address - 8) << "the return address lies below the frame";
        // The CALL takes five bytes, and RSP at the routine's first instruction points to the
        // address after it.
        EXPECT_EQ(call.machine.read<std::uint64_t>(s.rsp), at("snippet_call_dispatch") + 5);
        EXPECT_EQ(s.rdi, frame_address);
        EXPECT_EQ(s.rsi, before.rsi);
        EXPECT_EQ(s.rbx, before.rbx);
        EXPECT_EQ(s.cs, entry::kKernelCs);
        EXPECT_EQ(s.gs_base, m.cpu().gs_base);
        EXPECT_EQ(s.kernel_gs_base, kUserGsBase);
        EXPECT_EQ(s.cr3, m.kernel_cr3());
        EXPECT_EQ(call.at_call.spec_ctrl, 0x5u);
        // at_call is a record of the moment of the call. It carries a copy of the frame RDI points
        // to, which may be absent, hence the ASSERT before it is read.
        ASSERT_TRUE(call.at_call.frame);
        EXPECT_EQ(call.at_call.frame->entry_code, 0xececu);
        EXPECT_EQ(call.frame.rax, 0xaaaau);
        // call.frame is the callback's way to change the frame in memory. 7 replaces 0xaaaa, and
        // the layer would pop it as the user's RAX.
        call.frame.rax = 0x7;
        // Becomes RAX when the routine returns.
        call.result = 0x101;
    });
    const RunResult r = m.run();
    ASSERT_TRUE(called) << m.report(r);
    expect_trap(r, 6, at("snippet_call_dispatch") + 5);

    const Registers& s = r.exit.state;
    EXPECT_EQ(s.rax, 0x101u);
    // The caller-saved registers apart from RAX, which holds the result. A real routine may
    // destroy them, so layer code that still relied on one would see the poison.
    for (Gpr g : {Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11})
        EXPECT_EQ(s[g], poison_value(g)) << gpr_name(g) << " is not poisoned";
    // The callee-saved registers must come back unchanged, as the calling convention demands of a
    // C routine.
    for (Gpr g : {Gpr::rbx, Gpr::rbp, Gpr::r12, Gpr::r13, Gpr::r14, Gpr::r15})
        EXPECT_EQ(s[g], before[g]) << gpr_name(g) << " is not kept";
    EXPECT_EQ(s.rsp, frame_address);
    EXPECT_EQ(m.read_frame(frame_address).rax, 0x7u) << "the callback's change to the frame";
    const auto calls = events<CoreCallEvent>(r.trace);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].routine, "syscall64_dispatch");
    EXPECT_EQ(calls[0].at_call.regs.rdi, frame_address);
}

TEST_F(CoreCalls, AnNmiAtTheRoutinesFirstInstructionReturnsIntoTheCall) {
    enter("snippet_call_dispatch");
    m.set_gate(2, {at("snippet_nmi_handler"), kNmiIst});
    // Step 0 is the CALL, so the NMI comes when RIP is already at the routine but the callback has
    // not run. The handler's IRETQ then returns to an address in the core, and the harness has to
    // resume the call there instead of ending the run.
    m.inject_nmi(1);  // after the CALL, at syscall64_dispatch
    unsigned calls = 0;
    m.on_core_call("syscall64_dispatch", [&](CoreCall& call) {
        ++calls;
        call.result = 1;
    });
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_call_dispatch") + 5);
    // The callback must run once, after the NMI has returned, and not a second time for the return
    // to the same address.
    EXPECT_EQ(calls, 1u);
    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].saved_rip, at("syscall64_dispatch"));
    EXPECT_EQ(r.exit.state.rax, 1u);
}

// nmi_handler may leave the result unset, unlike syscall64_dispatch in the next test. RAX is then
// as undefined as the other caller-saved registers.
TEST_F(CoreCalls, ARoutineWithoutAResultLeavesRaxPoisoned) {
    enter("snippet_call_handler");
    m.on_core_call("nmi_handler", [](CoreCall&) {});
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_call_handler") + 5);
    EXPECT_EQ(r.exit.state.rax, poison_value(Gpr::rax));
    // Poison differs by register, so a failure shows which register a wrong value was taken from.
    EXPECT_NE(poison_value(Gpr::rax), poison_value(Gpr::rcx));
}

// Three ways to get a callback wrong. Two show up as a failed run with a message, while a misspelt
// routine name is refused at once when the callback is registered.
TEST_F(CoreCalls, AMissingCallbackOrResultFailsTheRunByName) {
    enter("snippet_call_dispatch");
    RunResult r = m.run();
    EXPECT_EQ(r.exit.kind, ExitKind::failure);
    EXPECT_NE(r.exit.detail.find("syscall64_dispatch"), std::string::npos) << r.exit.detail;

    // The first run has used up the state, so the call is set up again before the second try.
    enter("snippet_call_dispatch");
    m.on_core_call("syscall64_dispatch", [](CoreCall&) {});
    r = m.run();
    EXPECT_EQ(r.exit.kind, ExitKind::failure);
    EXPECT_NE(r.exit.detail.find("set none"), std::string::npos) << r.exit.detail;

    EXPECT_THROW(m.on_core_call("no_such_routine", [](CoreCall&) {}), MachineError);
}

// ---- Processors ------------------------------------------------------------------------------------------

TEST_F(Models, EachProcessorFindsItsIndexBaseAndVariables) {
    for (unsigned i = 0; i < kCpuCount; ++i) {
        SCOPED_TRACE("cpu " + std::to_string(i));
        const CpuArea& c = m.cpu(i);
        EXPECT_TRUE(c.gs_base >> 63) << hex(c.gs_base);
        // The base is the processor's area minus the link address of the template. A variable
        // linked at template + x, read through GS by its symbol, is then found at percpu + x, so
        // the block's code needs no further arithmetic.
        EXPECT_EQ(c.gs_base, c.percpu - at("percpu_template_start"));
        m.select_cpu(i);
        // Uses the stack top itself as RSP, so the snippet starts with an empty stack of the
        // processor just selected.
        const RunResult r = run_kernel("snippet_cpu_index", c.kernel_stack_top);
        ASSERT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);
        // The index sits in the low bits of the segment limit, under a fixed high part. RBX is
        // expected to hold the index alone, with that part masked off.
        EXPECT_EQ(r.exit.state.r8, kCpuIndexLimitHigh | i) << "the whole 0x7b limit";
        EXPECT_EQ(r.exit.state.rbx, i);
        EXPECT_EQ(r.exit.state.rcx, c.gs_base);
        EXPECT_EQ(r.exit.state.rdx, c.kernel_stack_top);
    }
}

TEST_F(Models, TheSecondViewShowsTheWritableViewAtEvery64KiBStep) {
    // Put into processor 1's area before any run. The runs below are on processor 0, so a changed
    // value at the end would mean that the two share memory.
    m.write<std::uint64_t>(m.cpu(1).ldt_write_view + LDT_RETURN_SS, 0x1111);
    for (unsigned i = 0; i < kCpuCount; ++i) {
        const CpuArea& c = m.cpu(i);
        EXPECT_EQ(m.read<std::uint64_t>(c.variable(PERCPU_LDT_FIX_WRITE_PTR)), c.ldt_write_view);
        EXPECT_EQ(m.read<std::uint64_t>(c.variable(PERCPU_LDT_FIX_ALIAS_BASE)), c.ldt_alias_base);
        // The base needs these bits clear because the address of a step is formed by filling them
        // in. With one already set, some steps would land at the wrong address.
        EXPECT_EQ(c.ldt_alias_base & LDT_ALIAS_BASE_MUST_BE_CLEAR, 0u);
    }
    m.select_cpu(0);
    // The steps include both ends of the 16-bit range and 0x8000, where a shift or sign extension
    // done wrong would show.
    for (std::uint16_t x : {0x0000, 0x0001, 0x1234, 0x8000, 0xffff}) {
        SCOPED_TRACE("x = " + hex(x));
        // Differs for each step, so a value left by an earlier round cannot pass for this one: x =
        // 0x1234 stores 0xa11a6234.
        const std::uint64_t value = 0xa11a5000 + x;
        m.enter_kernel(at("snippet_ldt_views"), stack());
        m.set(Gpr::rax, value);
        m.set(Gpr::rdi, m.cpu(0).ldt_write_view);
        m.set(Gpr::rsi, m.cpu(0).ldt_alias(x));
        const RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);
        // The snippet stores RAX through the writable view and loads RBX through the second one.
        // Equal values show that both addresses lead to the same memory.
        EXPECT_EQ(r.exit.state.rbx, value);
        EXPECT_EQ(m.read<std::uint64_t>(m.cpu(1).ldt_alias(x) + LDT_RETURN_SS), 0x1111u) << "cpu 1 has its own area";
    }
}

// ---- The NMI hold ---------------------------------------------------------------------------------

std::vector<std::uint8_t> delivered_vectors(const RunResult& r) {
    std::vector<std::uint8_t> out;
    for (const auto& d : events<EventDelivered>(r.trace)) out.push_back(d.vector);
    return out;
}

// The NMI handler's IRETQ faults on a non-canonical RIP while a second NMI
// is held back.  The processor ends the hold on the IRET all the same, so
// the second NMI arrives on top of the #GP handler; with the hold kept, it
// never does.
TEST_F(Models, AnIretThatFaultsEndsTheNmiHoldUnlessTheMachineSaysOtherwise) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "the fault ends the hold" : "the hold is kept");
        MachineConfig config;
        config.iret_fault_ends_nmi_hold = ends;
        // Built here because the hold rule is part of the configuration; the fixture's own machine
        // has the default.
        Machine n(snippets(), config);
        const std::uint64_t bad = n.cpu().kernel_stack_top - 0x200;
        // An IRETQ frame with a non-canonical RIP. The handler receives its address in RDI, so its
        // IRETQ raises #GP in place of returning.
        n.write(bad, std::array<std::uint64_t, 5>{0x0000800000000000, entry::kKernelCs, 0x2, bad, entry::kKernelDs});
        n.set_gate(2, {n.symbol("snippet_nmi_iret_frame"), kNmiIst});
        n.set_gate(13, {n.symbol("snippet_privileged_stop")});
        n.inject_nmi(0);
        // Arrives at step 2, before the faulting IRETQ has finished. If the hold is kept it stays
        // pending to the end of the run, so only that round allows it to.
        n.inject_nmi(2, /*may_stay_unfired=*/!ends);  // while the first is handled
        n.enter_kernel(n.symbol("snippet_nops"), n.cpu().kernel_stack_top - 0x100);
        n.set(Gpr::rdi, bad);
        const RunResult r = n.run();

        const auto d = events<EventDelivered>(r.trace);
        ASSERT_EQ(delivered_vectors(r), (ends ? std::vector<std::uint8_t>{2, 13, 2} : std::vector<std::uint8_t>{2, 13}))
            << n.report(r);
        // The #GP is reported at the IRETQ, which has not returned: the saved RIP is neither the
        // bad address nor the interrupted NOP.
        EXPECT_EQ(d[1].saved_rip, n.symbol("snippet_nmi_iret_frame_iretq"));
        if (ends) {
            EXPECT_EQ(d[2].saved_rip, n.symbol("snippet_privileged_stop")) << "on the #GP handler's first instruction";
            EXPECT_EQ(r.exit.kind, ExitKind::trap) << n.report(r);
            EXPECT_EQ(r.exit.instruction, n.symbol("snippet_nmi_iret_frame_stop")) << n.report(r);
            EXPECT_TRUE(r.unfired.empty());
        } else {
            // The #GP handler runs undisturbed to its INT3, and the second NMI appears in the list
            // of pending injections with its step.
            EXPECT_EQ(r.exit.kind, ExitKind::trap) << n.report(r);
            EXPECT_EQ(r.exit.vector, 3);
            ASSERT_EQ(r.unfired.size(), 1u);
            EXPECT_EQ(r.unfired[0].step, 2u);
        }
    }
}

// A core callback inside the NMI handler ends the hold, as an exception
// taken and returned there would; the NMI held back then arrives on the
// instruction the routine returns to (its gate moved by the callback).
TEST_F(Models, ACoreCallbackEndsTheNmiHoldAndTheHeldNmiArrives) {
    m.set_gate(2, {at("snippet_call_handler"), kNmiIst});
    m.inject_nmi(0);
    // Step 0 is the handler's CALL, so this one arrives while the first NMI still holds others
    // back.
    m.inject_nmi(1);  // at nmi_handler, held back
    std::vector<bool> held;
    // Records the hold on both sides of end_nmi_hold, to show that it was in force when the
    // routine was called and gone right after.
    m.on_core_call("nmi_handler", [&](CoreCall& call) {
        held.push_back(call.machine.nmi_held());
        call.machine.end_nmi_hold();
        held.push_back(call.machine.nmi_held());
        // The second NMI must not enter the calling handler again, or it would invoke this
        // callback a second time. The new handler stops without a core call.
        call.machine.set_gate(2, {at("snippet_nmi_handler_without_iret"), kNmiIst});
    });
    m.enter_kernel(at("snippet_nops"), stack());
    m.set(Gpr::rdi, stack());  // a frame for the stand-in core to read
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_nmi_handler_without_iret") + 4);
    EXPECT_EQ(held, (std::vector<bool>{true, false})) << m.report(r);
    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 2u) << m.report(r);
    EXPECT_EQ(d[0].saved_rip, at("snippet_nops"));
    // The held NMI is not taken inside the routine. It waits until the routine has returned, to
    // the instruction after the five-byte CALL.
    EXPECT_EQ(d[1].saved_rip, at("snippet_call_handler") + 5);
    EXPECT_TRUE(r.unfired.empty());
    EXPECT_TRUE(r.nmi_held) << "the second NMI's hold";
}

// A run that ends inside an NMI handler leaves no hold for the next run.
TEST_F(Models, AHoldLeftByARunDoesNotReachTheNextOne) {
    m.set_gate(2, {at("snippet_nmi_handler_without_iret"), kNmiIst});
    m.inject_nmi(0);
    // Ends inside the handler with no IRET executed, so the hold is still on when the run stops.
    RunResult r = run_kernel("snippet_nops", stack());
    ASSERT_EQ(delivered_vectors(r), std::vector<std::uint8_t>{2}) << m.report(r);
    EXPECT_TRUE(r.nmi_held);

    // The hold must be gone whether the next run is prepared with an entry helper or just by
    // setting registers, so clearing it cannot depend on the helper.
    for (const bool helper : {true, false}) {
        SCOPED_TRACE(helper ? "after an entry helper" : "with only RIP and RSP set");
        if (helper) {
            m.enter_kernel(at("snippet_nops"), stack());
        } else {
            m.set_rip(at("snippet_nops"));
            m.set(Gpr::rsp, stack());
        }
        m.inject_nmi(1);
        r = m.run();
        // One delivery of vector 2 proves it: with the hold left over, this NMI would have stayed
        // pending.
        EXPECT_EQ(delivered_vectors(r), std::vector<std::uint8_t>{2}) << m.report(r);
        EXPECT_TRUE(r.unfired.empty()) << m.report(r);
    }
}

// hold_nmi() after an entry helper starts the run inside an NMI's hold:
// the NMI waits for the handler's IRETQ.
TEST_F(Models, HoldNmiStartsARunInsideTheHold) {
    const std::uint64_t rsp = stack(0x100);
    // The frame the handler's IRETQ pops. It sits on the kernel stack because no NMI was delivered
    // to build one, and its RSP of rsp + 40 is the value just past the frame.
    m.write(rsp, std::array<std::uint64_t, 5>{at("snippet_nops"), entry::kKernelCs, 0x2, rsp + 40, entry::kKernelDs});
    m.set_gate(2, {at("snippet_nmi_handler_without_iret"), kNmiIst});
    m.enter_kernel(at("snippet_nmi_handler"), rsp);
    // Must come after enter_kernel, which starts a run without a hold.
    m.hold_nmi();
    // Step 0 is at once, yet it is held back. Without the hold, the delivery would be at step 0
    // with the handler's first NOP as saved RIP.
    m.inject_nmi(0);
    const RunResult r = m.run();
    expect_trap(r, 6, at("snippet_nmi_handler_without_iret") + 4);
    std::vector<TraceEntry> d;
    for (const auto& e : r.trace)
        if (std::holds_alternative<EventDelivered>(e.event)) d.push_back(e);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].step, 3u) << "after nop, nop, iretq";
    EXPECT_EQ(std::get<EventDelivered>(d[0].event).saved_rip, at("snippet_nops"));
}

// Injections the run never delivered are listed with the reason, and fail
// the run unless the test allowed it.
TEST_F(Models, AnInjectionThatNeverFiresIsReportedAndFailsTheRun) {
    // Only 0x40 needs a gate. The interrupt at 0x41 is set for step 600, long after the snippet's
    // eight NOPs, and never looks for one.
    m.set_gate(0x40, {at("snippet_privileged_stop")});
    m.inject_nmi(500);                     // the run ends first
    m.inject_interrupt(0x40, 1);           // IF stays clear
    m.inject_interrupt(0x41, 600, true);   // allowed
    const RunResult r = run_kernel("snippet_nops", stack());
    // The run did end in its usual trap, but an injection that missed its moment means the test
    // did not exercise what it meant to, so the kind becomes failure and the old exit moves into
    // the text.
    EXPECT_EQ(r.exit.kind, ExitKind::failure) << m.report(r);
    EXPECT_NE(r.exit.detail.find("NMI injected at step 500 never fired"), std::string::npos) << r.exit.detail;
    EXPECT_NE(r.exit.detail.find("IF stayed clear"), std::string::npos) << r.exit.detail;
    EXPECT_NE(r.exit.detail.find("trap"), std::string::npos) << "the exit the run had: " << r.exit.detail;
    // Listed in the order they were injected, the allowed one included.
    ASSERT_EQ(r.unfired.size(), 3u);
    EXPECT_EQ(r.unfired[0].step, 500u);
    EXPECT_FALSE(r.unfired[0].expected);
    EXPECT_EQ(r.unfired[1].vector, 0x40);
    EXPECT_FALSE(r.unfired[1].expected);
    EXPECT_TRUE(r.unfired[2].expected);

    // Allowed alone, the run keeps its own exit.
    m.inject_nmi(500, true);
    const RunResult ok = run_kernel("snippet_nops", stack());
    expect_trap(ok, 6, at("snippet_nops") + 8);
    // One entry and not four: pending injections are dropped at the end of a run and do not carry
    // over to the next.
    EXPECT_EQ(ok.unfired.size(), 1u);
}

// ---- IRETQ's checks ------------------------------------------------------------------------------------

// Descriptors the cases add to the GDT's free slots 11-13.
constexpr std::uint16_t kSmallCompatCs = (11 << 3) | 3;  // 32-bit user code, limit 0xfff
constexpr std::uint16_t kAbsentUserSs = (12 << 3) | 3;   // user data, not present
constexpr std::uint16_t kSmallUserSs = (13 << 3) | 3;    // 16-bit user data

// Writes to the GDT of the selected processor, so it has to be called before the run and on the
// processor the run will use. A descriptor takes 8 bytes, which gives the address of each slot.
void add_descriptors(Machine& m) {
    const std::uint64_t gdt = m.cpu().gdt;
    // No page granularity here, so the limit counts bytes: 0xfff is the last offset inside the
    // segment and 0x1000 the first outside.
    m.write(gdt + 8 * 11, segment_descriptor(0, 0xfff, kUserCodeAccess, kFlags32));
    m.write(gdt + 8 * 12, segment_descriptor(0, 0xfffff, kUserDataAccess & ~kAccessPresent,
                                             kFlagsPageGranular | kFlags32));
    // Flags of 0 give a 16-bit segment with a byte limit. Returning to such a stack loads only SP,
    // which the compatibility-mode test below depends on.
    m.write(gdt + 8 * 13, segment_descriptor(0, 0xffff, kUserDataAccess, 0));
}

struct IretCheckCase {
    const char* name;
    // The words the IRETQ pops, in the order RIP, CS, RFLAGS, RSP, SS. One of them is bad, except
    // in the nested-task case, where the flag is in the current RFLAGS.
    std::array<std::uint64_t, 5> frame;
    std::uint64_t rflags;  // at the IRETQ
    std::uint8_t vector;
    std::uint64_t code;
    friend void PrintTo(const IretCheckCase& c, std::ostream* os) { *os << c.name; }
};

class IretChecks : public Models, public ::testing::WithParamInterface<IretCheckCase> {};

TEST_P(IretChecks, FaultAtTheIretqAtLevelZeroWithTheirCode) {
    const IretCheckCase& c = GetParam();
    add_descriptors(m);
    const std::uint64_t rsp = stack(0x100);
    m.write(rsp, c.frame);
    // All three vectors a return can raise get a handler, so a fault of the wrong kind is reported
    // as a wrong vector and not as an early end of the run.
    for (std::uint8_t v : {11, 12, 13}) m.set_gate(v, {at("snippet_privileged_stop")});
    m.enter_kernel(at("snippet_iretq"), rsp);
    m.set_rflags(c.rflags);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);

    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].vector, c.vector);
    EXPECT_EQ(d[0].error_code, c.code);
    EXPECT_EQ(d[0].from_cpl, 0u);
    EXPECT_EQ(d[0].stack, rsp - 48) << "nothing popped: the frame is pushed below the IRETQ's";
    // The saved RSP is the address of the frame that failed. A recovery routine can therefore
    // still find and repair that frame.
    EXPECT_EQ(words(rsp - 48, 6), (std::vector<std::uint64_t>{c.code, at("snippet_iretq"), entry::kKernelCs,
                                                              c.rflags | kFlagRf, rsp, entry::kKernelDs}));
}

// Lowest address past the lower canonical half. The kernel case uses one just below the upper half
// instead: bits 48-63 set with bit 47 clear.
constexpr std::uint64_t kHigh = 0x0000800000000000;
// The error code is 0 unless a selector is to blame: a bad RIP, a null SS and NT (0x4000) in
// RFLAGS all give 0. The absent stack segment is a #SS, vector 12, with the selector less its RPL,
// 0x63 becoming 0x60.
INSTANTIATE_TEST_SUITE_P(
    Harness, IretChecks,
    ::testing::Values(
        IretCheckCase{"non_canonical_rip_to_user", {kHigh, entry::kUserCs, 0x202, 0x1000, entry::kUserDs}, 0x2, 13, 0},
        IretCheckCase{"non_canonical_rip_to_kernel",
                      {0xffff7fffffff0000, entry::kKernelCs, 0x2, 0x1000, entry::kKernelDs}, 0x2, 13, 0},
        IretCheckCase{"compat_rip_beyond_the_limit", {0x1000, kSmallCompatCs, 0x202, 0x1000, entry::kUserDs}, 0x2,
                      13, 0},
        // The RIP is checked before the stack selector.
        IretCheckCase{"non_canonical_rip_before_a_bad_ss", {kHigh, entry::kUserCs, 0x202, 0x1000, 0x18}, 0x2, 13, 0},
        IretCheckCase{"stack_segment_not_present", {0x401000, entry::kUserCs, 0x202, 0x1000, kAbsentUserSs}, 0x2, 12,
                      kAbsentUserSs & 0xfffc},
        IretCheckCase{"null_ss_to_user", {0x401000, entry::kUserCs, 0x202, 0x1000, 0}, 0x2, 13, 0},
        IretCheckCase{"nested_task_flag", {0x401000, entry::kUserCs, 0x202, 0x1000, entry::kUserDs}, 0x4002, 13,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// What a return to compatibility mode leaves in RSP: the stack segment's
// size decides.  The RIP at the limit itself is still inside it.
TEST_F(Models, AnIretqToCompatibilityModeLoadsRspAsItsStackSegmentSays) {
    add_descriptors(m);
    struct Case {
        const char* name;
        std::uint16_t cs, ss;
        std::uint64_t rip, popped, rsp;
    };
    const std::uint64_t rsp = stack(0x100);
    // With a 16-bit stack only the low word is loaded: 0x1234abcd5678 gives 0x5678 under the upper
    // bits of the kernel's RSP. This is how part of a kernel address can reach user mode, and why
    // the return over the second view exists.
    const Case cases[] = {
        {"16-bit stack: bits 16-63 stay", entry::kUser32Cs, kSmallUserSs, at("snippet_user_code"), 0x1234abcd5678,
         (rsp & ~0xffffull) | 0x5678},
        {"32-bit stack: ESP zero-extended", entry::kUser32Cs, entry::kUserDs, at("snippet_user_code"), 0x1234abcd5678,
         0xabcd5678},
        {"RIP at the limit", kSmallCompatCs, entry::kUserDs, 0xfff, 0x5678, 0x5678},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.write(rsp, std::array<std::uint64_t, 5>{c.rip, c.cs, 0x202, c.popped, c.ss});
        // Entered again for each case, since the previous IRETQ left the machine in compatibility
        // mode with another RSP.
        m.enter_kernel(at("snippet_iretq"), rsp);
        const RunResult r = m.run();
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m.report(r);
        EXPECT_EQ(r.exit.state.rip, c.rip);
        EXPECT_EQ(r.exit.state.rsp, c.rsp) << hex(r.exit.state.rsp);
    }
}

// ---- Delivery and memory ---------------------------------------------------------------------------------

struct ProtectedStackCase {
    const char* name;
    bool user_tables;
    std::uint64_t (*rsp)(const Machine&);  // the stack at the interrupt
    // These decide which fault is delivered. With an IST stack for #PF it succeeds there; without
    // one the #PF hits the same bad stack and becomes #DF; without one for #DF too, nothing can be
    // delivered.
    unsigned pf_ist, df_ist;               // 0: the current stack
    std::vector<std::uint8_t> vectors;     // delivered; empty: the run ends in a triple fault
    // Bit 1 is set for a write and bit 0 when the page was present. The read-only second view
    // gives 0x3, and a page that is not mapped gives 0x2.
    std::uint64_t pf_code;
    friend void PrintTo(const ProtectedStackCase& c, std::ostream* os) { *os << c.name; }
};

class ProtectedStack : public Models, public ::testing::WithParamInterface<ProtectedStackCase> {};

// An interrupt arrives on a stack that delivery may not write: a page fault
// on delivery (CR2 = the first word pushed), then, on the same stack, a
// double fault, then shutdown.  What the stack shows is never written.
TEST_P(ProtectedStack, APushThatIsNotAllowedIsAPageFaultThenADoubleFault) {
    const ProtectedStackCase& c = GetParam();
    const std::uint64_t rsp = c.rsp(m);
    // Reads the word a push would hit, or nothing where even the harness cannot read. Comparing
    // the optionals before and after covers both kinds of stack.
    auto peek = [&]() -> std::optional<std::uint64_t> {
        try {
            return m.read<std::uint64_t>(rsp - 8);
        } catch (const MachineError&) {
            return std::nullopt;  // a guard page
        }
    };
    const auto before = peek();
    m.set_gate(0x40, {at("snippet_privileged_stop")});
    m.set_gate(14, {at("snippet_read_cr2"), c.pf_ist});
    m.set_gate(8, {at("snippet_read_cr2"), c.df_ist});
    // Step 1 lets one NOP run first, so the saved RIP is nops + 1 in both the page fault and the
    // double fault.
    m.inject_interrupt(0x40, 1);
    m.enter_kernel(at("snippet_nops"), rsp);
    // Set from outside after the entry, so that the kernel stack disappears before the first
    // instruction but the starting state is otherwise the same.
    if (c.user_tables) m.set_cr3(m.user_cr3());
    // IF has to be set or the injected interrupt would wait and no push would be tried.
    m.set_rflags(0x202);
    const RunResult r = m.run();

    EXPECT_EQ(peek(), before) << "a refused push wrote memory";
    // With no usable stack left, no handler runs. There is no frame to check, only the text of the
    // failure.
    if (c.vectors.empty()) {
        EXPECT_EQ(r.exit.kind, ExitKind::failure) << m.report(r);
        EXPECT_NE(r.exit.detail.find("triple fault"), std::string::npos) << r.exit.detail;
        return;
    }
    expect_trap(r, 3, at("snippet_read_cr2") + 3);
    ASSERT_EQ(delivered_vectors(r), c.vectors) << m.report(r);
    // The last delivery is the one that succeeded. The interrupt, and in the #DF case the page
    // fault, failed while being delivered and are not in the trace.
    const auto d = events<EventDelivered>(r.trace).back();
    EXPECT_EQ(d.saved_rip, at("snippet_nops") + 1) << "the interrupted instruction";
    EXPECT_EQ(d.error_code, c.vectors.back() == 14 ? c.pf_code : 0);
    // RSP is rounded down to 16 first and SS is pushed 8 below it. In the #DF case the page
    // fault's own push starts from the same RSP, so CR2 is the same.
    EXPECT_EQ(r.exit.state.rax, (rsp & ~0xfull) - 8) << "CR2: the first word pushed";
    // Both vectors push an error code, so RFLAGS is the fourth word: code, RIP, CS, then RFLAGS at
    // offset 24.
    const std::uint64_t flags = m.read<std::uint64_t>(d.stack + 24);
    EXPECT_EQ(flags & kFlagRf, c.vectors.back() == 14 ? kFlagRf : 0) << "a page fault saves RF set";
}

// An address within the second view at an arbitrary 64 KiB step. It can be read but not written,
// so a push there is refused under the kernel tables too.
std::uint64_t second_view_stack(const Machine& m) { return m.cpu().ldt_alias(0x77) + 0x100; }
// The first three cases share one stack and differ in the IST numbers alone, which takes them from
// #PF to #DF to triple fault. The last two reach a page that is absent, under the user tables and
// at the low end of the kernel stack.
INSTANTIATE_TEST_SUITE_P(
    Harness, ProtectedStack,
    ::testing::Values(
        ProtectedStackCase{"second_view_page_fault", false, second_view_stack, 2, 3, {14}, 0x3},
        ProtectedStackCase{"second_view_double_fault", false, second_view_stack, 0, 3, {8}, 0},
        ProtectedStackCase{"second_view_triple_fault", false, second_view_stack, 0, 0, {}, 0},
        // Under the user tables the kernel stack is not there at all.
        ProtectedStackCase{"kernel_stack_under_the_user_tables", true,
                           [](const Machine& m) { return m.cpu().kernel_stack_top - 0x100; }, 2, 3, {14}, 0x2},
        ProtectedStackCase{"guard_page_below_the_kernel_stack", false,
                           [](const Machine& m) { return m.cpu().kernel_stack_top - kKernelStackSpan.size; }, 2, 3,
                           {14}, 0x2}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault the emulator raises moves the machine to a saved state of level
// 0; the vector and debug registers and the MSRs stay as they were.
TEST_F(Models, DeliveryKeepsVectorAndDebugRegistersAndMsrs) {
    // Arbitrary patterns with both halves non-zero, so a register restored to 32 bits or cleared
    // would differ.
    constexpr std::uint64_t value = 0x0123456789abcdef, cstar = 0xffffffff80a01230;
    m.set_gate(6, {at("snippet_read_kept")});
    m.enter_kernel(at("snippet_set_kept"), stack());
    // Set through the harness and read back by RDMSR in the handler, so this also shows that the
    // code run sees values set from outside.
    m.set_msr_value(0xc0000083, cstar);
    m.set(Gpr::rbx, value);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_read_kept_stop"));
    ASSERT_EQ(delivered_vectors(r), std::vector<std::uint8_t>{6}) << m.report(r);
    EXPECT_EQ(r.exit.state.rcx, value) << "XMM3";
    EXPECT_EQ(r.exit.state.rsi, value) << "DR0";
    // RDMSR returns the value in EDX:EAX, joined here.
    EXPECT_EQ((r.exit.state.rdx << 32) | r.exit.state.rax, cstar) << "IA32_CSTAR";
    EXPECT_EQ(m.msr_value(0xc0000083), cstar);
}

// ---- Software interrupts ------------------------------------------------------------------------------------

struct SoftIntCase {
    const char* name;
    const char* snippet;  // user code
    // The vector whose gate the case sets, which need not be the one delivered: a refused INT3
    // sets gate 3 and arrives at 13.
    std::uint8_t gate;
    unsigned dpl;
    std::uint8_t vector;             // delivered
    std::optional<std::uint64_t> code;
    std::uint64_t saved_offset;      // saved RIP from the snippet
    friend void PrintTo(const SoftIntCase& c, std::ostream* os) { *os << c.name; }
};

class SoftwareInterrupts : public Models, public ::testing::WithParamInterface<SoftIntCase> {};

// A software interrupt from level 3 needs a gate with DPL 3. If it is refused, the processor
// raises #GP and names the gate in the error code.
TEST_P(SoftwareInterrupts, CheckTheGateDplAndPushNoErrorCode) {
    const SoftIntCase& c = GetParam();
    m.set_gate(c.gate, {at("snippet_stop"), 0, false, c.dpl});
    // The #GP needs a handler of its own. When the gate under test is 13 itself it is left as set
    // above, since writing it again would replace its DPL.
    if (c.vector == 13 && c.gate != 13) m.set_gate(13, {at("snippet_stop")});
    m.enter_user(at(c.snippet), kUserStackTop - 0x40);
    const RunResult r = m.run();
    if (c.vector == 6) return expect_trap(r, 6, at(c.snippet));  // no gate for #UD: the run ends there
    expect_trap(r, 6, at("snippet_stop") + 3);

    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].vector, c.vector);
    EXPECT_EQ(d[0].error_code, c.code);
    EXPECT_EQ(d[0].saved_rip, at(c.snippet) + c.saved_offset);
    EXPECT_EQ(d[0].from_cpl, 3u);
    const unsigned n = c.code ? 6 : 5;
    EXPECT_EQ(d[0].stack, m.cpu().rsp0 - 8 * n);
    // RFLAGS is third from the top of the frame whether or not there is an error code: offset 16
    // with five words, 24 with six.
    const std::uint64_t flags = m.read<std::uint64_t>(d[0].stack + 8 * (n - 3));
    EXPECT_EQ(flags, c.code ? 0x202 | kFlagRf : 0x202) << "RF only for the #GP fault";
}

// The error code is the vector times 8 plus 2, the bit for the IDT: 13 gives 0x6a and 3 gives
// 0x1a. A refused INT saves its own address, a completed one the next: 2 bytes on for INT n, 1 for
// INT3 and INT1. INT 13 through an allowed gate pushes no error code, unlike a real #GP.
INSTANTIATE_TEST_SUITE_P(
    Harness, SoftwareInterrupts,
    ::testing::Values(SoftIntCase{"int_0d_dpl0_gate", "snippet_user_int0d", 13, 0, 13, 0x6a, 0},
                      SoftIntCase{"int_0d_dpl3_gate", "snippet_user_int0d", 13, 3, 13, std::nullopt, 2},
                      SoftIntCase{"int3_dpl0_gate", "snippet_user_int3", 3, 0, 13, 0x1a, 0},
                      SoftIntCase{"int3_dpl3_gate", "snippet_user_int3", 3, 3, 3, std::nullopt, 1},
                      SoftIntCase{"int1_skips_the_check", "snippet_user_int1", 1, 0, 1, std::nullopt, 1},
                      SoftIntCase{"into_is_invalid_in_64_bit_mode", "snippet_user_into", 4, 3, 6, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Entries by SYSCALL from compatibility mode and by SYSENTER ---------------------------------------------

constexpr std::uint32_t kMsrCstar = 0xc0000083, kMsrSysenterCs = 0x174, kMsrSysenterEsp = 0x175,
                        kMsrSysenterEip = 0x176;

// A user state with junk where compatibility mode has no bits: above EIP and above EAX. The entry
// tests use it to show which halves are dropped and which reach the kernel.
Registers compat_user() {
    Registers u;
    u.rip = 0xdead000000401234;  // a compatibility-mode EIP with junk above it
    u.rflags = 0x246 | kFlagAc | kFlagTf | kFlagRf;
    u.rsp = 0xffffd0f0;
    u.gs_base = kUserGsBase;
    u.rax = 0xffffffff00000005;
    u.rcx = 0x1111;
    u.r11 = 0x2222;
    u.rbx = 0xb;
    return u;
}

TEST_F(Models, EnterSyscall32LeavesTheStateOfACompatibilityModeSyscall) {
    const Registers u = compat_user();
    // The entry address comes from this MSR, so it has to be set before enter_syscall32.
    m.set_msr_value(kMsrCstar, at("snippet_privileged_stop"));
    m.enter_syscall32(u);
    const Registers e = m.registers();
    EXPECT_EQ(e.rip, at("snippet_privileged_stop"));
    EXPECT_EQ(e.rcx, 0x401234u) << "the return EIP, zero-extended";
    EXPECT_EQ(e.r11, u.rflags);
    // 0x246 without IF leaves 0x46, the arithmetic flags and the fixed bit 1. With TF gone, no
    // debug trap is taken on the entry.
    EXPECT_EQ(e.rflags, 0x46u) << "FMASK clears IF, TF, AC and RF";
    EXPECT_EQ(e.cs, entry::kKernelCs);
    EXPECT_EQ(e.ss, entry::kKernelDs);
    // SYSCALL does not switch stacks: the entry starts on the user's RSP and must not push before
    // it has loaded its own.
    EXPECT_EQ(e.rsp, u.rsp);
    EXPECT_EQ(e.rax, u.rax);
    EXPECT_EQ(e.rbx, u.rbx);
    EXPECT_EQ(e.gs_base, kUserGsBase);
    // The bases are still the user's way round, with the kernel's waiting for the entry's SWAPGS.
    EXPECT_EQ(e.kernel_gs_base, m.cpu().gs_base);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_privileged_stop") + 3);
    EXPECT_EQ(r.exit.state.rax, m.kernel_cr3()) << "the MOV from CR3 needs level 0";
}

TEST_F(Models, EnterSysenterLeavesTheStateOfSysenterAndItsSingleStepTrap) {
    // Set up by the machine itself. SYSENTER takes its stack from this MSR, so a wrong value would
    // put the entry on another stack.
    EXPECT_EQ(m.msr_value(kMsrSysenterEsp), m.cpu().sysenter_stack_top);
    EXPECT_EQ(m.msr_value(kMsrSysenterCs), entry::kKernelCs);
    for (const bool tf : {false, true}) {
        SCOPED_TRACE(tf ? "TF set" : "TF clear");
        Registers u = compat_user();
        // Sets VM as well, so the clearing of IF, RF and VM is tested with each of them set
        // beforehand.
        u.rflags |= 1u << 17;  // VM
        if (!tf) u.rflags &= ~kFlagTf;
        m.set_msr_value(kMsrSysenterEip, at("snippet_privileged_stop"));
        m.set_gate(1, {at("snippet_read_dr6")});
        m.enter_sysenter(u);
        const Registers e = m.registers();
        // SYSENTER clears just these three and applies no FMASK, so TF and AC go into the kernel
        // as the user had them. This is why the debug trap below can happen at level 0.
        const std::uint64_t flags = (u.rflags & ~(kFlagIf | kFlagRf | (1u << 17))) | 2;
        EXPECT_EQ(e.rip, at("snippet_privileged_stop"));
        EXPECT_EQ(e.rsp, m.cpu().sysenter_stack_top);
        EXPECT_EQ(e.rflags, flags) << hex(e.rflags);
        EXPECT_EQ(e.cs, entry::kKernelCs);
        EXPECT_EQ(e.ss, entry::kKernelDs);
        // Unlike SYSCALL, SYSENTER saves neither the return address nor the flags: RCX and R11 are
        // still the user's values.
        EXPECT_EQ(e.rcx, u.rcx);
        EXPECT_EQ(e.r11, u.r11);
        EXPECT_EQ(e.gs_base, kUserGsBase);
        const RunResult r = m.run();
        const auto d = events<EventDelivered>(r.trace);
        if (!tf) {
            expect_trap(r, 3, at("snippet_privileged_stop") + 3);
            EXPECT_TRUE(d.empty()) << m.report(r);
            continue;
        }
        expect_trap(r, 3, at("snippet_read_dr6") + 3);
        ASSERT_EQ(d.size(), 1u) << m.report(r);
        EXPECT_EQ(d[0].vector, 1);
        EXPECT_EQ(d[0].saved_rip, at("snippet_privileged_stop")) << "before the entry's first instruction";
        // The trap comes after the switch to level 0, although the user set TF. A #DB handler
        // cannot take a level 0 frame as proof that the GS base is the kernel's, which is still
        // the user's here.
        EXPECT_EQ(d[0].from_cpl, 0u);
        // No error code with #DB, so RFLAGS is the third word, at offset 16.
        EXPECT_EQ(m.read<std::uint64_t>(d[0].stack + 16), flags) << "TF in the saved flags";
        EXPECT_NE(r.exit.state.rax & (1u << 14), 0u) << "DR6.BS";
    }
}

TEST_F(Models, ARealSyscallOrSysenterStopsTheRunWithAClearError) {
    for (const char* s : {"snippet_syscall", "snippet_sysenter"}) {
        SCOPED_TRACE(s);
        // A gate for #UD makes a wrong treatment visible: if the instruction were taken as
        // invalid, the delivery would appear in the trace instead of ending the run silently.
        m.set_gate(6, {at("snippet_stop")});
        const RunResult r = run_kernel(s, stack());
        EXPECT_EQ(r.exit.kind, ExitKind::failure) << m.report(r);
        EXPECT_EQ(r.exit.instruction, at(s));
        EXPECT_NE(r.exit.detail.find("cannot run"), std::string::npos) << r.exit.detail;
        EXPECT_TRUE(events<EventDelivered>(r.trace).empty()) << "never skipped nor taken as #UD";
    }
}

// ---- Single-step after a modelled instruction -------------------------------------------------------------------

struct StepCase {
    const char* name;
    const char* start;     // symbol the run starts at, TF set
    // Needed to compute the saved RIP, since a trap points past the instruction it follows.
    std::uint64_t length;  // of the modelled instruction there
    void (*setup)(Machine&);
    friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

// The harness carries out these instructions itself instead of the emulator, so it has to raise
// the single-step trap for them too.
class SingleStep : public Models, public ::testing::WithParamInterface<StepCase> {
protected:
    // The RDGSBASE case would raise #UD without this feature; the other cases are not affected by
    // it.
    SingleStep() : Models({FeatureSet(Feature::gs_base_insns)}) {}
};

TEST_P(SingleStep, TheDebugTrapFollowsTheModelledInstruction) {
    const StepCase& c = GetParam();
    m.set_gate(1, {at("snippet_read_dr6")});
    m.enter_kernel(at(c.start), stack());
    c.setup(m);
    // Set last, after the case's registers, so the modelled instruction is the first one to run
    // with TF.
    m.set_rflags(0x2 | kFlagTf);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_read_dr6") + 3);
    const auto d = events<EventDelivered>(r.trace);
    // Just one trap: delivery clears TF, so the handler's own instructions do not trap again.
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    EXPECT_EQ(d[0].vector, 1);
    EXPECT_EQ(d[0].saved_rip, at(c.start) + c.length) << "the next instruction";
    EXPECT_EQ(d[0].error_code, std::nullopt);
    EXPECT_NE(r.exit.state.rax & (1u << 14), 0u) << "DR6.BS";
    EXPECT_EQ(m.read<std::uint64_t>(d[0].stack + 16), 0x2 | kFlagTf) << "a trap: RF clear";
}

// The SPEC_CTRL case starts at the WRMSR itself and skips the code before it, so its setup has to
// load the MSR number into RCX.
INSTANTIATE_TEST_SUITE_P(
    Harness, SingleStep,
    ::testing::Values(StepCase{"cr3_write", "snippet_cr3", 3, [](Machine& m) { m.set(Gpr::rax, m.kernel_cr3()); }},
                      StepCase{"spec_ctrl_write", "snippet_msr_spec_ctrl_write", 2,
                               [](Machine& m) { m.set(Gpr::rcx, entry::kMsrSpecCtrl); }},
                      StepCase{"rdgsbase", "snippet_gs_base", 5, [](Machine&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

// After SYSRETQ the trap is taken from user mode, on rsp0.
TEST_F(Models, TheDebugTrapAfterSysretIsTakenFromUserMode) {
    m.set_gate(1, {at("snippet_read_dr6")});
    m.enter_kernel(at("snippet_sysretq"), 0x00007ffffff0eee0);
    m.set(Gpr::rcx, 0x401000);
    m.set(Gpr::r11, 0x202);
    // TF is set for the SYSRETQ but absent from R11. The trap still follows, as it depends on TF
    // before the instruction, while the saved flags are the 0x202 loaded from R11.
    m.set_rflags(0x2 | kFlagTf);
    const RunResult r = m.run();
    expect_trap(r, 3, at("snippet_read_dr6") + 3);
    const auto d = events<EventDelivered>(r.trace);
    ASSERT_EQ(d.size(), 1u) << m.report(r);
    // The SYSRETQ has finished when the trap is taken, so the frame shows user selectors and the
    // user's RSP, and the processor switches to RSP0. Without TF the run would have ended at the
    // SYSRETQ.
    EXPECT_EQ(d[0].from_cpl, 3u);
    EXPECT_EQ(d[0].stack, m.cpu().rsp0 - 40);
    EXPECT_EQ(words(d[0].stack, 5),
              (std::vector<std::uint64_t>{0x401000, entry::kUserCs, 0x202, 0x00007ffffff0eee0, entry::kUserDs}));
}

// ---- The real block: SYSCALL state and a fast return ------------------------------------------------------

class Syscall : public ::testing::TestWithParam<FeatureSet> {};

TEST_P(Syscall, EntersAsSyscallLeavesTheProcessorAndLeavesThroughSysretq) {
    // Builds its own machine, as the fixture has none: this test needs the real block and the
    // features of the parameter.
    Machine m(block(), {GetParam()});
    const bool isolation = GetParam().has(Feature::table_isolation);
    SCOPED_TRACE("features " + features_text(GetParam()));
    Registers user;
    user.rip = kUserCodeBase + 0x40;
    // AC and TF are both set to show that FMASK keeps them out of the kernel and that the return
    // gives the user's flags back.
    user.rflags = 0x246 | kFlagAc | kFlagTf;
    user.rsp = kUserStackTop - 0x28;
    user.gs_base = kUserGsBase;
    user.rax = 39;
    user.rbx = 0xb;
    m.enter_syscall64(user);

    const Registers e = m.registers();
    EXPECT_EQ(e.rip, m.symbol("syscall64_entry"));
    EXPECT_EQ(e.rcx, user.rip);
    EXPECT_EQ(e.r11, user.rflags);
    EXPECT_EQ(e.rflags, 0x46u) << "FMASK clears IF, TF and AC";
    EXPECT_EQ(e.cs, entry::kKernelCs);
    EXPECT_EQ(e.ss, entry::kKernelDs);
    EXPECT_EQ(e.rsp, user.rsp);
    EXPECT_EQ(e.rax, 39u);
    EXPECT_EQ(e.gs_base, kUserGsBase);
    EXPECT_EQ(e.kernel_gs_base, m.cpu().gs_base);
    // SYSCALL does not change CR3. With table isolation the entry starts on the user tables and
    // has to switch before it touches kernel data.
    EXPECT_EQ(e.cr3, isolation ? m.user_cr3() : m.kernel_cr3());

    m.on_core_call("syscall64_dispatch", [&](CoreCall& call) {
        EXPECT_EQ(call.at_call.regs.gs_base, m.cpu().gs_base);
        // The system call number from RAX must be saved in entry_code by the time the core is
        // called.
        EXPECT_EQ(call.frame.entry_code, 39u);
        // A result of 1 lets the layer try the SYSRETQ return, and the user state chosen above
        // meets its conditions.
        call.result = 1;
    });
    const RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::sysretq) << m.report(r);
    EXPECT_EQ(r.exit.state.rip, user.rip);
    EXPECT_EQ(r.exit.state.rflags, user.rflags & kSysretFlagsMask);
    EXPECT_EQ(r.exit.state.rsp, user.rsp);
    // The callback leaves the frame's RAX alone, so the user gets the value the entry put there in
    // advance, not the number 39.
    EXPECT_EQ(r.exit.state.rax, static_cast<std::uint64_t>(entry::kSyscallNotDone));
    EXPECT_EQ(r.exit.state.rbx, 0xbu);
    EXPECT_EQ(r.exit.state.gs_base, kUserGsBase);
    // One SWAPGS on the way in and one on the way out. An odd number would leave the user running
    // on the kernel's base.
    EXPECT_EQ(events<SwapgsEvent>(r.trace).size(), 2u) << m.report(r);
    // With isolation, one write to the kernel tables and one back to the user's; without it, CR3
    // must not be written at all.
    EXPECT_EQ(events<Cr3Write>(r.trace).size(), isolation ? 2u : 0u) << m.report(r);
}

// Runs with no feature and with table isolation alone, the one feature whose effect on CR3 the
// test checks. The feature text serves as the case name.
INSTANTIATE_TEST_SUITE_P(Harness, Syscall,
                         ::testing::Values(FeatureSet{}, FeatureSet(Feature::table_isolation)),
                         [](const auto& info) { return features_text(info.param); });

}  // namespace
}  // namespace harness
