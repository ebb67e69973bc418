// The descriptor-table stubs, entered through real event delivery: the 224
// vector stubs, every exception and system-vector stub in its form, the
// kernel-mode copy of kernel_copy_stub, the two roads of split_stub, the
// preserving road of preserving_code_stub and shim_handler's pass-through.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "entry/frame.h"
#include "entry/selectors.h"
#include "layer_fixture.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;
using harness::kFlagDf;
using harness::kFlagIf;

constexpr std::uint64_t kNone = ~0ull;  // the no-code mark in entry_code
constexpr std::uint8_t kVectorBp = 3, kVectorGp = 13;

// Interrupted code: a breakpoint (no error code, resumes after it) or a load
// of the LDT's system descriptor into DS (#GP with the selector as its code,
// resumes at it).  Kernel-mode code runs in the harness's kernel code page.
constexpr std::uint8_t kInt3[] = {0xcc};
constexpr std::uint8_t kLoadDs[] = {0x8e, 0xd8};  // movw %ax, %ds
constexpr std::uint16_t kBadSelector = 0x48;
constexpr std::uint64_t kKernelRip = harness::kKernelCodeBase + 0x40;

// The breakpoint's gate has privilege level 3, so that user code reaches it.
harness::Gate breakpoint_gate(std::uint64_t stub) { return {stub, 0, false, 3}; }
// A fault's saved flags carry RF, so that the instruction it resumes at runs.
constexpr std::uint64_t kFlagRf = 1u << 16;

// What a core handler was given.
struct HandlerCall {
    std::string handler;
    std::uint64_t rdi, rsi, rsp, rflags, entry_code;
    entry::EntryFrame frame;
};

class StubTest : public LayerTest {
protected:
    StubTest() { record_core(m()); }

    // Every handler records its call; relocate_frame keeps the frame in place.
    void record_core(harness::Machine& machine) {
        for (const std::string& h : handler_names())
            machine.on_core_call(h, [this, h](harness::CoreCall& c) {
                const harness::Registers& r = c.at_call.regs;
                calls_.push_back({h, r.rdi, r.rsi, r.rsp, r.rflags, c.frame.entry_code, c.frame});
                if (on_handler_) on_handler_(c);
            });
        machine.on_core_call("relocate_frame", [](harness::CoreCall& c) { c.result = c.at_call.regs.rdi; });
    }

    static std::vector<std::string> handler_names() {
        std::vector<std::string> names = {"device_interrupt_handler", "high_vector_handler"};
        for (int n = 1; n <= 21; ++n) {
            const std::string e = (n < 10 ? "exception_handler_e0" : "exception_handler_e") + std::to_string(n);
            if (n == 18 || n == 20) {
                names.push_back(e + "_kernel");
                names.push_back(e + "_user");
            } else {
                names.push_back(e);
            }
        }
        for (int n = 1; n <= 15; ++n)
            names.push_back((n < 10 ? "system_vector_handler_s0" : "system_vector_handler_s") + std::to_string(n));
        return names;
    }

    // The interrupted context: every register a value of its own, DF set.
    // User mode: at kUserRip on the user stack; kernel mode: at kKernelRip on
    // the kernel stack, the kernel GS base in force.
    //
    // Each call takes a place of its own: the emulator keeps code it has
    // translated, and the harness's way into user mode would run code cached
    // at its landing place by an earlier run.
    harness::Registers interrupted(bool user, const std::uint8_t* code, std::size_t size, std::uint64_t rax) {
        const std::uint64_t rip = (user ? kUserRip : kKernelRip) + 0x10 * places_++;
        m().write(rip, code, size);
        const std::uint64_t rsp = user ? kUserRsp : cpu().kernel_stack_top - 0x200;
        if (user) m().enter_user(rip, rsp, kFlagIf | kFlagDf | 0x85);
        else m().enter_kernel(rip, rsp);
        if (!user) m().set_rflags(kFlagIf | kFlagDf | 0x85 | 2);
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) m().set(static_cast<Gpr>(i), user_value(static_cast<Gpr>(i)));
        m().set(Gpr::rax, rax);
        calls_.clear();
        return m().registers();
    }

    // The run went back to `before` with every register as it was; `rip`
    // where the event lets it resume.
    void expect_resumed(const harness::RunResult& r, const harness::Registers& before, std::uint64_t rip) {
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m().report(r);
        harness::Registers want = before;
        want.rip = rip;
        for (unsigned i = 0; i < harness::kGprCount; ++i) {
            const Gpr g = static_cast<Gpr>(i);
            EXPECT_EQ(r.exit.state[g], want[g]) << "resumed " << harness::gpr_name(g) << "\n" << m().report(r);
        }
        EXPECT_EQ(r.exit.state.rip, want.rip);
        EXPECT_EQ(r.exit.state.rflags, want.rflags) << "DF and IF come back with the IRETQ";
        EXPECT_EQ(r.exit.state.cs, want.cs);
        EXPECT_EQ(r.exit.state.ss, want.ss);
        EXPECT_EQ(r.exit.state.gs_base, want.gs_base);
        EXPECT_EQ(r.exit.state.kernel_gs_base, want.kernel_gs_base);
    }

    std::vector<HandlerCall> calls_;
    unsigned places_ = 0;
    std::function<void(harness::CoreCall&)> on_handler_;
};

std::uint64_t vector_stub(harness::Machine& m, unsigned v) {
    return v <= 0xea ? m.symbol("device_vector_stubs") + 8 * (v - 0x20) : m.symbol("high_vector_stubs") + 8 * (v - 0xeb);
}

// All 224 vector stubs, each at its own vector, delivered as a maskable
// interrupt to user code and to kernel code.
TEST_P(StubTest, EveryVectorStubPushesItsVectorAndReachesItsBody) {
    for (unsigned v = 0x20; v <= 0xff; ++v)
        m().set_gate(static_cast<std::uint8_t>(v), {vector_stub(m(), v)});
    std::uint64_t pushed = 0;
    for (const char* body : {"device_interrupt_common", "high_vector_common"})
        m().on_instruction(sym(body), [&](const harness::Registers& r) { pushed = m().read<std::uint64_t>(r.rsp); });

    for (bool user : {true, false}) {
        for (unsigned v = 0x20; v <= 0xff; ++v) {
            SCOPED_TRACE((user ? "user mode, vector " : "kernel mode, vector ") + std::to_string(v));
            const harness::Registers before = interrupted(user, kInt3, 0, user_value(Gpr::rax));
            m().inject_interrupt(static_cast<std::uint8_t>(v), 0);
            pushed = 0;
            const harness::RunResult r = m().run();
            const auto code = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(v)));
            EXPECT_EQ(pushed, code) << "the word the stub pushed as entry_code";
            ASSERT_EQ(calls_.size(), 1u) << m().report(r);
            EXPECT_EQ(calls_[0].handler, v <= 0xea ? "device_interrupt_handler" : "high_vector_handler");
            EXPECT_EQ(calls_[0].rsi, code) << "the sign-extended vector";
            EXPECT_EQ(calls_[0].entry_code, kNone) << "entry_code during the call";
            EXPECT_EQ(calls_[0].rdi, calls_[0].rsp + 8) << "RDI is the frame, the return address below it";
            EXPECT_EQ(calls_[0].rflags & kFlagDf, 0u);
            expect_resumed(r, before, before.rip);
            if (HasFailure()) return;
        }
    }
}

enum class Form { plain, code, kernel_copy, split, preserving_code };

struct StubCase {
    const char* stub;
    Form form;
    const char* handler;                  // split_stub: the user-mode one
    const char* kernel_handler = nullptr;  // split_stub only
};

const StubCase kStubCases[] = {
    {"exception_stub_e01", Form::plain, "exception_handler_e01"},
    {"exception_stub_e02", Form::plain, "exception_handler_e02"},
    {"exception_stub_e03", Form::plain, "exception_handler_e03"},
    {"exception_stub_e04", Form::plain, "exception_handler_e04"},
    {"exception_stub_e05", Form::plain, "exception_handler_e05"},
    {"exception_stub_e06", Form::plain, "exception_handler_e06"},
    {"exception_stub_e07", Form::plain, "exception_handler_e07"},
    {"exception_stub_e08", Form::plain, "exception_handler_e08"},
    {"exception_stub_e09", Form::code, "exception_handler_e09"},
    {"exception_stub_e10", Form::code, "exception_handler_e10"},
    {"exception_stub_e11", Form::code, "exception_handler_e11"},
    {"exception_stub_e12", Form::code, "exception_handler_e12"},
    {"exception_stub_e13", Form::code, "exception_handler_e13"},
    {"exception_stub_e14", Form::plain, "exception_handler_e14"},
    {"exception_stub_e15", Form::kernel_copy, "exception_handler_e15"},
    {"exception_stub_e16", Form::code, "exception_handler_e16"},
    {"exception_stub_e17", Form::plain, "exception_handler_e17"},  // through shim_handler
    {"exception_stub_e18", Form::split, "exception_handler_e18_user", "exception_handler_e18_kernel"},
    {"exception_stub_e19", Form::plain, "exception_handler_e19"},
    {"exception_stub_e20", Form::split, "exception_handler_e20_user", "exception_handler_e20_kernel"},
    {"exception_stub_e21", Form::preserving_code, "exception_handler_e21"},
    {"system_vector_stub_s01", Form::plain, "system_vector_handler_s01"},
    {"system_vector_stub_s02", Form::plain, "system_vector_handler_s02"},
    {"system_vector_stub_s03", Form::plain, "system_vector_handler_s03"},
    {"system_vector_stub_s04", Form::plain, "system_vector_handler_s04"},
    {"system_vector_stub_s05", Form::plain, "system_vector_handler_s05"},
    {"system_vector_stub_s06", Form::plain, "system_vector_handler_s06"},
    {"system_vector_stub_s07", Form::plain, "system_vector_handler_s07"},
    {"system_vector_stub_s08", Form::plain, "system_vector_handler_s08"},
    {"system_vector_stub_s09", Form::plain, "system_vector_handler_s09"},
    {"system_vector_stub_s10", Form::plain, "system_vector_handler_s10"},
    {"system_vector_stub_s11", Form::plain, "system_vector_handler_s11"},
    {"system_vector_stub_s12", Form::plain, "system_vector_handler_s12"},
    {"system_vector_stub_s13", Form::plain, "system_vector_handler_s13"},
    {"system_vector_stub_s14", Form::plain, "system_vector_handler_s14"},
    {"system_vector_stub_s15", Form::plain, "system_vector_handler_s15"},
};

bool takes_code(Form f) { return f == Form::code || f == Form::preserving_code; }
bool preserving(Form f, bool user) { return f == Form::preserving_code || (f == Form::split && !user); }

// Each stub behind the gate of a real exception: a #GP with its error code
// for the forms that take one, a breakpoint for the others; from user and
// from kernel mode, with DF set in the interrupted code.
TEST_P(StubTest, EveryStubCallsItsHandlerOnceAndLeavesByItsExit) {
    bool common_exit = false, preserving_exit = false;
    m().on_instruction(sym("common_exception_return"), [&](const harness::Registers&) { common_exit = true; });
    m().on_instruction(sym("preserving_exit"), [&](const harness::Registers&) { preserving_exit = true; });
    for (const StubCase& s : kStubCases) {
        for (bool user : {true, false}) {
            SCOPED_TRACE(std::string(s.stub) + (user ? " from user mode" : " from kernel mode"));
            const bool code = takes_code(s.form);
            const std::uint8_t vector = code ? kVectorGp : kVectorBp;
            m().set_gate(vector, {sym(s.stub), 0, false, code ? 0u : 3u});
            const std::uint64_t rax = (user_value(Gpr::rax) & ~0xffffull) | kBadSelector;
            const harness::Registers before =
                code ? interrupted(user, kLoadDs, sizeof kLoadDs, rax) : interrupted(user, kInt3, sizeof kInt3, rax);
            common_exit = preserving_exit = false;
            const harness::RunResult r = m().run();

            ASSERT_EQ(calls_.size(), 1u) << m().report(r);
            const HandlerCall& c = calls_[0];
            EXPECT_EQ(c.handler, s.form == Form::split && !user ? s.kernel_handler : s.handler);
            if (code) {
                EXPECT_EQ(c.rsi, kBadSelector) << "the processor's error code";
            }
            EXPECT_EQ(c.entry_code, kNone) << "entry_code during the call";
            EXPECT_EQ(c.rdi, c.rsp + 8) << "RDI is the frame, the return address below it";
            EXPECT_EQ(c.rflags & kFlagDf, 0u) << "DF at the handler";
            EXPECT_EQ(c.frame.rip, before.rip + (code ? 0 : 1));
            EXPECT_EQ(c.frame.rflags, before.rflags | (code ? kFlagRf : 0)) << "the interrupted flags, DF included";
            EXPECT_EQ(c.frame.cs & 0xffff, before.cs);
            EXPECT_EQ(c.frame.rsp, before.rsp);
            const bool by_preserving = preserving(s.form, user);
            EXPECT_EQ(preserving_exit, by_preserving) << "left through preserving_exit";
            EXPECT_EQ(common_exit, !by_preserving) << "left through common_exception_return";
            harness::Registers resumed = before;
            if (code) resumed.rflags |= kFlagRf;
            expect_resumed(r, resumed, before.rip + (code ? 0 : 1));
            if (HasFailure()) return;
        }
    }
}

// From kernel mode the six words from entry_code up are copied 48 bytes
// lower and the frame is built on the copy; from user mode nothing moves.
TEST_P(StubTest, KernelCopyStubBuildsTheKernelFrameOnACopy) {
    m().set_gate(kVectorBp, breakpoint_gate(sym("exception_stub_e15")));
    for (bool user : {true, false}) {
        SCOPED_TRACE(user ? "user mode" : "kernel mode");
        const harness::Registers before = interrupted(user, kInt3, sizeof kInt3, user_value(Gpr::rax));
        // The processor's five words lie below the 16-byte aligned stack it
        // chose: rsp0 from user mode, the interrupted stack from kernel mode.
        const std::uint64_t top = user ? cpu().rsp0 : before.rsp & ~0xfull;
        const std::uint64_t pushed_code = top - 0x30;  // P: the -1 the stub pushes
        const harness::RunResult r = m().run();
        ASSERT_EQ(calls_.size(), 1u) << m().report(r);
        const std::uint64_t plain_frame = pushed_code - FRAME_ENTRY_CODE;
        EXPECT_EQ(calls_[0].rdi, user ? plain_frame : plain_frame - 0x30) << std::hex << "frame at 0x" << calls_[0].rdi;
        expect_resumed(r, before, before.rip + 1);
    }
}

struct FrameChange {
    const char* name;
    std::uint64_t rip, cs, rflags, rsp, ss;
};

// The handler's changes to the copy reach the IRETQ; the processor's own six
// words above the frame stay as they were.
TEST_P(StubTest, KernelCopyStubResumesFromTheCopyAsTheHandlerLeftIt) {
    const FrameChange changes[] = {
        {"another kernel place", kKernelRip + 0x80, entry::kKernelCs, 0x2 | 0x40, 0, 0},
        {"user mode", kUserRip + 0x10, entry::kUserCs, 0x202 | 0x1, kUserRsp - 0x40, entry::kUserDs},
    };
    m().set_gate(kVectorBp, breakpoint_gate(sym("exception_stub_e15")));
    for (const FrameChange& k : changes) {
        SCOPED_TRACE(k.name);
        const harness::Registers before = interrupted(false, kInt3, sizeof kInt3, user_value(Gpr::rax));
        const std::uint64_t top = before.rsp & ~0xfull;
        const std::uint64_t rsp = k.rsp ? k.rsp : cpu().kernel_stack_top - 0x400;
        on_handler_ = [&](harness::CoreCall& c) {
            c.frame.rip = k.rip;
            c.frame.cs = k.cs;
            c.frame.rflags = k.rflags;
            c.frame.rsp = rsp;
            c.frame.ss = k.ss;
        };
        const harness::RunResult r = m().run();
        on_handler_ = nullptr;
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m().report(r);
        EXPECT_EQ(r.exit.state.rip, k.rip);
        EXPECT_EQ(r.exit.state.cs, k.cs);
        EXPECT_EQ(r.exit.state.rflags, k.rflags);
        EXPECT_EQ(r.exit.state.rsp, rsp);
        if (k.ss) {
            EXPECT_EQ(r.exit.state.ss, k.ss);
        }
        const std::uint64_t processor_words[] = {kNone, before.rip + 1, before.cs, before.rflags, before.rsp, before.ss};
        for (std::size_t i = 0; i < std::size(processor_words); ++i)
            EXPECT_EQ(m().read<std::uint64_t>(top - 0x30 + 8 * i), processor_words[i]) << "word " << i << " above the copy";
    }
}

// split_stub by the RPL of the saved CS alone: entered straight at the stub
// as a gate would, with a frame whose cs has each RPL.
TEST_P(StubTest, SplitStubChoosesItsRoadByTheRplAlone) {
    struct RplCase {
        std::uint64_t cs;
        bool kernel;
    };
    const RplCase cases[] = {{entry::kKernelCs, true}, {entry::kUserCs, false}, {0x31, false}, {0x12, false},
                             {0xffff000000000010, true}};
    for (const RplCase& k : cases) {
        SCOPED_TRACE("saved cs " + std::to_string(k.cs));
        harness::Machine fresh(block(), {GetParam().features, false});
        fresh.select_cpu(1);
        calls_.clear();
        record_core(fresh);
        bool preserving_exit = false;
        fresh.on_instruction(fresh.symbol("preserving_exit"), [&](const harness::Registers&) { preserving_exit = true; });
        // The frame as a gate delivers it, on an interrupt stack; the GS base
        // that goes with the RPL.
        const std::uint64_t at = fresh.cpu().ist_top[1] - 0x28;
        const std::uint64_t words[] = {kKernelRip, k.cs, 0x2, fresh.cpu().kernel_stack_top - 0x300, entry::kKernelDs};
        for (std::size_t i = 0; i < std::size(words); ++i) fresh.write(at + 8 * i, words[i]);
        fresh.enter_kernel(fresh.symbol("exception_stub_e18"), at);
        if (!k.kernel) fresh.set_gs_bases(harness::kUserGsBase, fresh.cpu().gs_base);
        // The handler sends every frame back to kernel code, as one of RPL 0.
        fresh.on_core_call("exception_handler_e18_user", [&](harness::CoreCall& c) {
            calls_.push_back({"exception_handler_e18_user", c.at_call.regs.rdi, 0, 0, 0, c.frame.entry_code, c.frame});
            c.frame.cs = entry::kKernelCs;
        });
        const harness::RunResult r = fresh.run();
        ASSERT_EQ(calls_.size(), 1u) << fresh.report(r);
        EXPECT_EQ(calls_[0].handler, k.kernel ? "exception_handler_e18_kernel" : "exception_handler_e18_user");
        EXPECT_EQ(calls_[0].entry_code, kNone);
        EXPECT_EQ(preserving_exit, k.kernel);
        EXPECT_EQ(r.exit.kind, ExitKind::iretq) << fresh.report(r);
        EXPECT_EQ(r.exit.state.rip, kKernelRip);
    }
}

// preserving_code_stub takes the preserving pair in both modes, also where
// the kernel runs with the user GS base in force, and the interrupted code
// gets back the GS bases, CR3 and speculation control it had.  Its gate has
// a stack of its own, as the layer's stretches on user state require.
TEST_P(StubTest, PreservingCodeStubRestoresTheStateItFound) {
    struct StateCase {
        const char* name;
        bool user;
        bool user_state;  // kernel mode with the user GS base in force
    };
    const StateCase cases[] = {{"user mode", true, true}, {"kernel mode", false, false},
                               {"kernel mode, user state", false, true}};
    m().set_gate(kVectorGp, {sym("exception_stub_e21"), 2});
    bool preserving_exit = false, common = false;
    m().on_instruction(sym("preserving_exit"), [&](const harness::Registers&) { preserving_exit = true; });
    m().on_instruction(sym("common_exception_entry"), [&](const harness::Registers&) { common = true; });
    for (const StateCase& k : cases) {
        SCOPED_TRACE(k.name);
        const std::uint64_t rax = (user_value(Gpr::rax) & ~0xffffull) | kBadSelector;
        harness::Registers before = interrupted(k.user, kLoadDs, sizeof kLoadDs, rax);
        if (!k.user && k.user_state) {
            m().set_gs_bases(harness::kUserGsBase, cpu().gs_base);
            before = m().registers();
        }
        const std::uint64_t spec_ctrl = 0x4;  // bit 0 clear: the entry writes the kernel's value
        m().set_spec_ctrl(spec_ctrl);
        set_shadow(0x1);
        preserving_exit = common = false;
        const harness::RunResult r = m().run();
        ASSERT_EQ(calls_.size(), 1u) << m().report(r);
        EXPECT_EQ(calls_[0].rsi, kBadSelector);
        EXPECT_EQ(calls_[0].entry_code, kNone);
        EXPECT_TRUE(preserving_exit);
        EXPECT_FALSE(common) << "common_exception_entry is not on this road";
        harness::Registers resumed = before;
        resumed.rflags |= kFlagRf;
        expect_resumed(r, resumed, before.rip);
        EXPECT_EQ(r.exit.state.cr3, before.cr3);
        EXPECT_EQ(m().spec_ctrl(), spec_ctrl);
    }
}

// exception_stub_e17's handler is shim_handler, which hands the machine to
// exception_handler_e17 as it found it: every register, every stack word.
TEST_P(StubTest, ShimHandlerPassesEverythingThrough) {
    for (bool fill_runs : {false, true}) {
        SCOPED_TRACE(fill_runs ? "runs filled" : "runs as built");
        harness::Machine fresh(block(), {GetParam().features, fill_runs});
        fresh.select_cpu(1);
        record_core(fresh);
        calls_.clear();
        fresh.set_gate(kVectorBp, breakpoint_gate(fresh.symbol("exception_stub_e17")));
        fresh.write(kUserRip, kInt3, sizeof kInt3);
        fresh.enter_user(kUserRip, kUserRsp, kFlagIf | kFlagDf);
        harness::Registers at_shim;
        std::vector<std::uint64_t> stack_at_shim, stack_at_handler;
        // The return address into the stub and the frame above it.
        auto stack = [&](std::uint64_t rsp) {
            std::vector<std::uint64_t> words(1 + FRAME_SIZE / 8);
            fresh.read(rsp, words.data(), 8 * words.size());
            return words;
        };
        fresh.on_instruction(fresh.symbol("shim_handler"), [&](const harness::Registers& r) {
            at_shim = r;
            stack_at_shim = stack(r.rsp);
        });
        fresh.on_core_call("exception_handler_e17", [&](harness::CoreCall& c) {
            calls_.push_back({"exception_handler_e17", c.at_call.regs.rdi, 0, c.at_call.regs.rsp, 0, 0, c.frame});
            EXPECT_EQ(c.at_call.regs.rsp, at_shim.rsp);
            for (unsigned i = 0; i < harness::kGprCount; ++i) {
                const Gpr g = static_cast<Gpr>(i);
                EXPECT_EQ(c.at_call.regs[g], at_shim[g]) << harness::gpr_name(g);
            }
            EXPECT_EQ(c.at_call.regs.rflags, at_shim.rflags);
            stack_at_handler = stack(c.at_call.regs.rsp);
        });
        const harness::RunResult r = fresh.run();
        ASSERT_EQ(calls_.size(), 1u) << fresh.report(r);
        EXPECT_EQ(stack_at_handler, stack_at_shim);
        EXPECT_EQ(fresh.read<std::uint64_t>(at_shim.rsp), sym("exception_stub_e17") + 0x16)
            << "the handler returns straight to the stub";
        EXPECT_EQ(r.exit.kind, ExitKind::iretq) << fresh.report(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Features, StubTest, testing::ValuesIn(kFeatureCases), case_name);

}  // namespace
}  // namespace layer_test
