// An NMI at every instruction boundary of every path of the layer.
//
// Each path runs once without an NMI; then once for every boundary with an
// NMI requested there (held back where the processor would hold it, until
// the next IRET).  Then, with the handler ending the hold in the first NMI's
// first pass, a second NMI at every boundary of that first NMI's own path,
// from its first instruction to the completion of its final IRETQ, for one
// first NMI in each distinct processor state the path passes through; and a
// third NMI at every boundary of the rerun that a second NMI right after the
// handler causes.  Every run must end as the run without an NMI: the same
// way out, registers, GS bases, CR3 and MSR 0x48, all memory but the NMI
// stack; nmi_handler run once for each NMI not ignored (the rerun of a
// nested one included); the NMI stack idle.
//
// The NMIs are classified when they arrive, from the NMI stack and the
// processor's frame, by the rules the layer must follow, independently of its
// code: from user mode; ignored (saved RIP in the rerun region); nested (busy
// flag's low half 1, or the saved RSP on the NMI stack with DF set); first.
//
// A machine is built once per path and feature set; each run restores its
// memory and enters the path's start state afresh.  Paths come from one
// table: a path that lands later is one row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/nmi_stack.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "nmi_fixture.h"

namespace layer_test {
namespace {

using harness::CoreCall;
using harness::ExitKind;
using harness::Gpr;
using harness::Machine;
using harness::Registers;

constexpr std::uint64_t kShadow = 0x0000000300000005;
constexpr std::uint64_t kKernelCode = harness::kKernelCodeBase + 0x100;
constexpr std::uint64_t kFrameRflags = 0x246;

// The feature sets that change a path or the NMI's own handling of it.
// asid_tagging changes nothing without table_isolation: every block of it
// lies inside one of table_isolation's, or on the road only that opens.
std::vector<FeatureCase> sweep_features() {
    std::vector<FeatureCase> out;
    static std::vector<std::string> names;
    names.reserve(16);
    for (unsigned bits = 0; bits <= FEATURE_ALL; ++bits) {
        const FeatureSet f(static_cast<std::uint8_t>(bits));
        if (f.has(Feature::asid_tagging) && !f.has(Feature::table_isolation)) continue;
        std::string name;
        for (Feature g : entry::kAllFeatures)
            if (f.has(g)) name += (name.empty() ? "" : "_") + std::string(entry::feature_name(g));
        names.push_back(name.empty() ? "none" : name);
        out.push_back({nullptr, f});
    }
    for (std::size_t i = 0; i < out.size(); ++i) out[i].name = names[i].c_str();
    return out;
}
const std::vector<FeatureCase> kSweepFeatures = sweep_features();

std::uint64_t start_value(Gpr r) { return 0x5a00000000000000ull | ((static_cast<std::uint64_t>(r) + 1) << 44) | 0x1234; }

// The machine at a path's start.
struct Start {
    Machine& m;
    FeatureSet features;
    bool has(Feature f) const { return features.has(f); }
    std::uint64_t sym(const char* name) const { return m.symbol(name); }
    void set_registers() {
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), start_value(static_cast<Gpr>(i)));
    }
    std::uint64_t user_cr3() const { return has(Feature::table_isolation) ? m.user_cr3() : m.kernel_cr3(); }
    std::uint64_t user_spec_ctrl() const { return (kShadow & 0xffffffff) & ~std::uint64_t{SPEC_CTRL_IBRS}; }
    // A frame whose registers are the start values, to resume `rip`.
    entry::EntryFrame frame(std::uint64_t rip, std::uint64_t cs, std::uint64_t rsp, std::uint64_t ss) const {
        entry::EntryFrame f{};
        std::uint64_t* slots = &f.r15;
        const Gpr order[] = {Gpr::r15, Gpr::r14, Gpr::r13, Gpr::r12, Gpr::rbp, Gpr::rbx, Gpr::r11, Gpr::r10,
                             Gpr::r9,  Gpr::r8,  Gpr::rax, Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi};
        for (std::size_t i = 0; i < std::size(order); ++i) slots[i] = start_value(order[i]);
        f.entry_code = 0x0e0e0e0e;
        f.rip = rip;
        f.cs = cs;
        f.rflags = kFrameRflags;
        f.rsp = rsp;
        f.ss = ss;
        return f;
    }
    std::uint64_t frame_slot() const { return m.cpu().kernel_stack_top - 0x40 - FRAME_SIZE; }
    // Where a stub's frame lies while user state is in force at level 0: a
    // stack that the user tables map too (an interrupt-stack-table stack).
    std::uint64_t user_state_slot() const { return m.cpu().ist_top[1] - 0x40 - FRAME_SIZE; }
    // Returns into kernel code of INT3s, where the run ends with a trap.
    void call(const char* routine, std::uint64_t rsp) {
        m.write<std::uint64_t>(rsp, kKernelCode);
        m.enter_kernel(sym(routine), rsp);
    }
};

// The block with the tests' own descriptor-table stubs, for the paths that
// only a stub leads into.
const tools::BlockImage& stub_block() {
    static const tools::BlockImage image = harness::load_image(EXCEPTION_STUBS_ELF);
    return image;
}

struct SweepPath {
    const char* name;
    std::function<void(Start&)> enter;
    bool starts_with_nmi = false;  // the path is an NMI's, requested at step 0
    const tools::BlockImage& (*image)() = block;
    const char* needs = nullptr;   // a routine that lands later: the row waits for it
};

constexpr std::uint32_t kMsrCstar = 0xc0000083;

// A 32-bit caller in compatibility mode; the SYSENTER caller's resume address
// in EDX and stack pointer in ECX, which the dispatcher puts in the frame.
Registers caller32() {
    Registers r = user_context(0x1234567800000005);
    r.rip = harness::kUserCodeBase + 0x80;
    r.rdx = harness::kUserCodeBase + 0x100;
    r.rcx = 0x00000000bff0f000;
    return r;
}

void syscall32(Start& s, bool sysenter, std::uint64_t verdict) {
    if (sysenter) s.m.enter_sysenter(caller32());
    else s.m.enter_syscall32(caller32());
    s.m.on_core_call(sysenter ? "sysenter32_dispatch" : "syscall32_dispatch", [sysenter, verdict](CoreCall& c) {
        if (sysenter) {
            c.frame.rip = c.frame.rdx & 0xffffffff;
            c.frame.rsp = c.frame.rcx & 0xffffffff;
            c.frame.rflags |= harness::kFlagIf;
        }
        c.frame.rax = 0x77;
        c.result = verdict;
    });
}

// A stub of the plain form (no processor code, through
// common_exception_entry to exception_handler_e01) entered as its gate leaves
// it, with the processor's frame below `top`: the layer's own where the block
// has it, else the tests' stand-in.  The stand-in core relocates nothing and
// its handler changes nothing.
void exception(Start& s, std::uint64_t top, const entry::InterruptFrame& hw, bool user_state) {
    const char* stub = s.m.image().symbol("exception_stub_e01") ? "exception_stub_e01" : "test_plain_stub";
    s.m.write(top - 5 * 8, hw);
    s.m.enter_kernel(s.sym(stub), top - 5 * 8);
    s.set_registers();
    if (user_state) {
        s.m.set_gs_bases(harness::kUserGsBase, s.m.cpu().gs_base);
        s.m.set_cr3(s.user_cr3());
        s.m.set_spec_ctrl(s.user_spec_ctrl());
    }
    s.m.on_core_call("relocate_frame", [](CoreCall& c) { c.result = c.at_call.regs.rdi; });
    s.m.on_core_call("exception_handler_e01", [](CoreCall&) {});
}

// A descriptor-table stub of the layer entered as its gate leaves it: from
// user mode on the trampoline stack with the user's state in force, or from
// kernel code on its own stack; with the processor's error code where the
// vector has one.  The stand-in core relocates nothing and its handlers
// change nothing.
void stub(Start& s, const char* name, bool from_user, std::optional<std::uint64_t> code = std::nullopt) {
    const std::uint64_t top = from_user ? s.m.cpu().rsp0 : s.m.cpu().kernel_stack_top - 0x100;
    const entry::InterruptFrame hw = from_user
        ? entry::InterruptFrame{kUserRip, entry::kUserCs, kUserRflags, kUserRsp, entry::kUserDs}
        : entry::InterruptFrame{kKernelCode, entry::kKernelCs, 0x2 | 0x80, top + 0x20, entry::kKernelDs};
    std::uint64_t rsp = top - 5 * 8;
    s.m.write(rsp, hw);
    if (code) s.m.write(rsp -= 8, *code);
    s.m.enter_kernel(s.sym(name), rsp);
    s.set_registers();
    if (from_user) {
        s.m.set_gs_bases(harness::kUserGsBase, s.m.cpu().gs_base);
        s.m.set_cr3(s.user_cr3());
        s.m.set_spec_ctrl(s.user_spec_ctrl());
    } else {
        s.m.set_spec_ctrl(kShadow);
    }
    s.m.on_core_call("relocate_frame", [](CoreCall& c) { c.result = c.at_call.regs.rdi; });
}
// The stub of `vector` in its run of vector stubs.
std::uint64_t vector_stub(Start& s, std::uint8_t vector) {
    return vector >= 0xeb ? s.sym("high_vector_stubs") + 8 * (vector - 0xeb)
                          : s.sym("device_vector_stubs") + 8 * (vector - 0x20);
}

void syscall64(Start& s, std::uint64_t verdict) {
    Registers user = user_context(0x100000027);
    s.m.enter_syscall64(user);
    s.m.on_core_call("syscall64_dispatch", [verdict](CoreCall& c) {
        c.frame.rax = 0x77;
        c.result = verdict;
    });
}

// The paths that exist in the layer, each entry and each exit.
const SweepPath kPaths[] = {
    {"syscall64_sysret", [](Start& s) { syscall64(s, 1); }},
    {"syscall64_iret", [](Start& s) { syscall64(s, 0); }},
    {"return_to_user",
     [](Start& s) {
         s.m.write_frame(s.frame_slot(), s.frame(kUserRip, entry::kUserCs, kUserRsp, entry::kUserDs));
         s.m.enter_kernel(s.sym("return_to_user"), s.frame_slot());
         s.set_registers();
     }},
    {"return_to_user_ldt_stack",
     [](Start& s) {
         s.m.write_frame(s.frame_slot(), s.frame(kUserRip, entry::kUserCs, kUserRsp, harness::kLdtStackSelector));
         s.m.enter_kernel(s.sym("return_to_user"), s.frame_slot());
         s.set_registers();
     }},
    {"return_to_kernel",
     [](Start& s) {
         s.m.write_frame(s.frame_slot(),
                         s.frame(kKernelCode, entry::kKernelCs, s.m.cpu().kernel_stack_top - 0x10, entry::kKernelDs));
         s.m.enter_kernel(s.sym("return_to_kernel"), s.frame_slot());
         s.set_registers();
     }},
    {"return_to_kernel_ldt_stack_user_state",  // as preserving_exit hands on a user frame
     [](Start& s) {
         s.m.write_frame(s.user_state_slot(), s.frame(kUserRip, entry::kUserCs, kUserRsp, harness::kLdtStackSelector));
         s.m.enter_kernel(s.sym("return_to_kernel"), s.user_state_slot());
         s.set_registers();
         s.m.set_gs_bases(harness::kUserGsBase, s.m.cpu().gs_base);
         s.m.set_cr3(s.user_cr3());
         s.m.set_spec_ctrl(s.user_spec_ctrl());
     }},
    {"frame_save_by_call",
     [](Start& s) {
         const std::uint64_t e = s.m.cpu().kernel_stack_top - 0x100;
         const entry::EntryFrame f = s.frame(kUserRip, entry::kUserCs, kUserRsp, entry::kUserDs);
         s.m.write(e, &f.entry_code, 6 * 8);
         s.call("frame_save_by_call", e - 8);
         s.set_registers();
     }},
    {"preserving_entry_kernel_state",
     [](Start& s) {
         const std::uint64_t e = s.m.cpu().kernel_stack_top - 0x100;
         const entry::EntryFrame f = s.frame(kKernelCode, entry::kKernelCs, e + 0x40, entry::kKernelDs);
         s.m.write(e, &f.entry_code, 6 * 8);
         s.call("preserving_entry", e - 8);
         s.set_registers();
         s.m.set_spec_ctrl(kShadow);
     }},
    {"preserving_entry_user_state",  // a window of the layer: level 0 with the user's GS, tables and MSR 0x48
     [](Start& s) {
         const std::uint64_t e = s.user_state_slot() + FRAME_ENTRY_CODE;
         const entry::EntryFrame f = s.frame(kKernelCode, entry::kKernelCs, e + 0x40, entry::kKernelDs);
         s.m.write(e, &f.entry_code, 6 * 8);
         s.call("preserving_entry", e - 8);
         s.set_registers();
         s.m.set_gs_bases(harness::kUserGsBase, s.m.cpu().gs_base);
         s.m.set_cr3(s.user_cr3());
         s.m.set_spec_ctrl(s.user_spec_ctrl());
     }},
    {"preserving_exit_to_user",  // what preserving_entry found and left for a user-state window
     [](Start& s) {
         s.m.write_frame(s.user_state_slot(), s.frame(kUserRip, entry::kUserCs, kUserRsp, entry::kUserDs));
         s.m.enter_kernel(s.sym("preserving_exit"), s.user_state_slot());
         s.set_registers();
         s.m.set(Gpr::rbx, s.has(Feature::gs_base_insns) ? harness::kUserGsBase : 0);
         s.m.set(Gpr::r14, s.has(Feature::table_isolation) ? s.user_cr3() : 0);
         s.m.set(Gpr::r15, s.has(Feature::kernel_spec_ctrl) ? s.user_spec_ctrl() : 0);
         s.m.set_spec_ctrl(kShadow);
     }},
    {"syscall32_sysret", [](Start& s) { syscall32(s, false, 1); }},
    {"syscall32_iret", [](Start& s) { syscall32(s, false, 0); }},
    {"sysenter32_sysret", [](Start& s) { syscall32(s, true, 1); }},
    {"sysenter32_iret", [](Start& s) { syscall32(s, true, 0); }},
    {"syscall32_refuse",
     [](Start& s) {
         s.m.set_msr_value(kMsrCstar, s.sym("syscall32_refuse_entry"));
         s.m.enter_syscall32(caller32());
     }},
    {"fence_jump_gadget",
     [](Start& s) {
         s.call("fence_jump_gadget", s.m.cpu().kernel_stack_top - 0x100);
         s.set_registers();
     }},
    {"branch_history_overwrite",
     [](Start& s) {
         s.call("branch_history_overwrite", s.m.cpu().kernel_stack_top - 0x100);
         s.set_registers();
         s.m.set_rflags(0x2 | 0x8d5 | harness::kFlagDf);
     }},
    {"null_routine",
     [](Start& s) {
         s.call("null_routine", s.m.cpu().kernel_stack_top - 0x100);
         s.set_registers();
     }},
    {"common_exception_from_user",
     [](Start& s) {
         exception(s, s.m.cpu().rsp0, {kUserRip, entry::kUserCs, kUserRflags, kUserRsp, entry::kUserDs}, true);
     },
     false, stub_block},
    {"common_exception_from_kernel",
     [](Start& s) {
         const std::uint64_t top = s.m.cpu().kernel_stack_top - 0x100;
         exception(s, top, {kKernelCode, entry::kKernelCs, 0x2 | 0x80, top + 0x20, entry::kKernelDs}, false);
     },
     false, stub_block},
    // The descriptor-table stubs, one row per form and mode.
    {"stub_code_from_user", [](Start& s) { stub(s, "exception_stub_e13", true, 0x18); }, false, block,
     "exception_stub_e13"},
    {"stub_code_from_kernel", [](Start& s) { stub(s, "exception_stub_e13", false, 0); }, false, block,
     "exception_stub_e13"},
    {"stub_kernel_copy_from_user", [](Start& s) { stub(s, "exception_stub_e15", true); }, false, block,
     "exception_stub_e15"},
    {"stub_kernel_copy_from_kernel", [](Start& s) { stub(s, "exception_stub_e15", false); }, false, block,
     "exception_stub_e15"},
    {"stub_shim_from_kernel", [](Start& s) { stub(s, "exception_stub_e17", false); }, false, block,
     "exception_stub_e17"},
    {"stub_split_from_user", [](Start& s) { stub(s, "exception_stub_e18", true); }, false, block,
     "exception_stub_e18"},
    {"stub_split_from_kernel", [](Start& s) { stub(s, "exception_stub_e18", false); }, false, block,
     "exception_stub_e18"},
    {"stub_preserving_code_from_user", [](Start& s) { stub(s, "exception_stub_e21", true, 0x3); }, false, block,
     "exception_stub_e21"},
    {"stub_preserving_code_from_kernel", [](Start& s) { stub(s, "exception_stub_e21", false, 0x3); }, false, block,
     "exception_stub_e21"},
    {"stub_system_vector_from_kernel", [](Start& s) { stub(s, "system_vector_stub_s01", false); }, false, block,
     "system_vector_stub_s01"},
    {"stub_device_vector_from_user",
     [](Start& s) {
         stub(s, "device_vector_stubs", true);
         s.m.set_rip(vector_stub(s, 0x20));
     },
     false, block, "device_vector_stubs"},
    {"stub_high_vector_from_kernel",
     [](Start& s) {
         stub(s, "high_vector_stubs", false);
         s.m.set_rip(vector_stub(s, 0xff));
     },
     false, block, "high_vector_stubs"},
    {"set_user_gs_selector_null",  // the caller loads the null selector with the user base, then calls
     [](Start& s) {
         s.m.enter_kernel(s.sym("test_gs_caller"), s.m.cpu().kernel_stack_top - 0x200);
         s.set_registers();
         s.m.set(Gpr::rsi, 0);
         s.m.set(Gpr::rdi, 0);
     },
     false, stub_block},
    {"nmi_from_user",
     [](Start& s) {
         s.m.enter_user(kUserRip, kUserRsp, kUserRflags);
         s.set_registers();
         s.m.set_spec_ctrl(s.user_spec_ctrl());
     },
     true},
    {"nmi_from_kernel",
     [](Start& s) {
         s.m.enter_kernel(kKernelCode, s.m.cpu().kernel_stack_top - 0x80);
         s.set_registers();
         s.m.set_rflags(0x2 | 0x80 | 0x4);
         s.m.set_spec_ctrl(kShadow);
     },
     true},
    {"nmi_from_kernel_user_state",
     [](Start& s) {
         s.m.enter_kernel(kKernelCode, s.m.cpu().kernel_stack_top - 0x80);
         s.set_registers();
         s.m.set_gs_bases(harness::kUserGsBase, s.m.cpu().gs_base);
         s.m.set_cr3(s.user_cr3());
         s.m.set_spec_ctrl(s.user_spec_ctrl());
     },
     true},
};

// What the sweep counts, per run and per path.
struct Counts {
    std::uint64_t runs = 0, boundaries = 0, delivered = 0, user = 0, first = 0, ignored = 0, nested = 0,
                  reruns = 0;
    Counts& operator+=(const Counts& o) {
        runs += o.runs, boundaries += o.boundaries, delivered += o.delivered, user += o.user, first += o.first;
        ignored += o.ignored, nested += o.nested, reruns += o.reruns;
        return *this;
    }
};

// The interrupted processor state at an NMI's arrival: what decides the
// road through preserving_entry and the tests.
using StateKey = std::tuple<unsigned, bool, bool, std::uint64_t, bool>;  // CPL, kernel GS, user CR3, MSR 0x48, DF

struct Outcome {
    Registers start;  // as the path's start left the processor
    std::uint64_t start_cr3 = 0, start_spec_ctrl = 0;
    harness::RunResult result;
    std::uint64_t cr3 = 0, spec_ctrl = 0, busy_flag = 0;
    std::vector<std::uint8_t> memory;
    unsigned passes = 0, kernel_passes = 0;
    Counts counts;
    std::set<unsigned> nested_in_pass;  // the passes a nested NMI arrived in: each owes one rerun
    std::vector<StateKey> arrivals;
    std::vector<std::uint64_t> delivery_steps;
};

class Sweeper {
public:
    Sweeper(const SweepPath& path, const FeatureCase& features)
        : path_(path), features_(features), m_(path.image(), {features.features, false}) {
        m_.select_cpu(1);
        m_.set_gate(2, {m_.symbol("nmi_entry"), harness::kNmiIst});
        m_.write<std::uint64_t>(m_.cpu().variable(PERCPU_SPEC_CTRL_SHADOW), kShadow);
        // An owed flush for the ID of the machine's CR3, so that the exits
        // that clear it take that road.
        m_.write<std::uint64_t>(m_.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING), 1);
        rerun_point_ = m_.symbol("nmi_rerun_point");
        rerun_limit_ = m_.symbol("nmi_rerun_limit");
        m_.on_core_call("nmi_handler", [this](CoreCall& c) {
            ++run_.passes;
            if (c.at_call.regs.rdi == c.machine.cpu().nmi_stack_top() + NMI_FRAME) ++run_.kernel_passes;
            if (end_hold_ && run_.passes == 1) c.machine.end_nmi_hold();
        });
        m_.on_instruction(m_.symbol("nmi_entry"), [this](const Registers& r) { classify(r); });
        m_.on_instruction(rerun_point_, [this](const Registers&) { ++pass_; });
        // The core's other handlers change nothing.
        for (const tools::Symbol& sym : m_.image().symbols()) {
            const std::string_view n = sym.name;
            if (sym.function && (n.starts_with("exception_handler_") || n.starts_with("system_vector_handler_") ||
                                 n == "device_interrupt_handler" || n == "high_vector_handler"))
                m_.on_core_call(n, [](CoreCall&) {});
        }
        for (unsigned c = 0; c < harness::kCpuCount; ++c) {
            const std::uint64_t base = harness::kCpuAreaBase + c * harness::kCpuAreaStride;
            for (const harness::CpuSpan& s : {harness::kPerCpuSpan, harness::kGdtSpan, harness::kLdtSpan,
                                              harness::kLdtWriteViewSpan, harness::kTrampolineSpan,
                                              harness::kKernelStackSpan, harness::kNmiStackSpan, harness::kIst2Span,
                                              harness::kIst3Span, harness::kSysenterStackSpan})
                regions_.push_back({base + s.offset, s.size, c == 1 && s.offset == harness::kNmiStackSpan.offset});
        }
        regions_.push_back({harness::kUserStackBase, harness::kUserStackSize, false});
        for (const Region& r : regions_) {
            std::vector<std::uint8_t> bytes(r.size);
            m_.read(r.address, bytes.data(), bytes.size());
            pristine_.push_back(std::move(bytes));
        }
    }

    Machine& machine() { return m_; }

    // One run from the path's start with NMIs requested at `steps` (on top
    // of the path's own); the first pass ends the hold when `end_hold`.
    Outcome run(const std::vector<std::uint64_t>& steps, bool end_hold) {
        for (std::size_t i = 0; i < regions_.size(); ++i) m_.write(regions_[i].address, pristine_[i].data(), pristine_[i].size());
        Start start{m_, features_.features};
        path_.enter(start);
        if (path_.starts_with_nmi) m_.inject_nmi(0);
        for (std::uint64_t s : steps) m_.inject_nmi(s);
        run_ = {};
        run_.start = m_.registers();
        run_.start_cr3 = m_.cr3();
        run_.start_spec_ctrl = m_.spec_ctrl();
        pass_ = 0;
        end_hold_ = end_hold;
        run_.result = m_.run(20000);
        run_.cr3 = m_.cr3();
        run_.spec_ctrl = m_.spec_ctrl();
        run_.busy_flag = nmi_word(m_, NMI_BUSY_FLAG);
        for (const Region& r : regions_) {
            if (r.excluded) continue;
            const std::size_t at = run_.memory.size();
            run_.memory.resize(at + r.size);
            m_.read(r.address, run_.memory.data() + at, r.size);
        }
        for (const auto& t : run_.result.trace)
            if (const auto* e = std::get_if<harness::EventDelivered>(&t.event); e && e->vector == 2)
                run_.delivery_steps.push_back(t.step);
        run_.counts.runs = 1;
        run_.counts.delivered = run_.delivery_steps.size();
        run_.counts.reruns = run_.kernel_passes - std::min<std::uint64_t>(run_.kernel_passes, run_.counts.first);
        return std::move(run_);
    }

    // Empty when `o` ended as `base`; else what differs, readably.
    std::string difference(const Outcome& base, const Outcome& o) const {
        std::string d;
        auto field = [&](const char* what, std::uint64_t want, std::uint64_t got) {
            if (want != got) d += std::string("\n    ") + what + ": expected " + hex(want) + ", found " + hex(got);
        };
        if (o.result.exit.kind != base.result.exit.kind)
            d += std::string("\n    exit: expected ") + harness::exit_kind_name(base.result.exit.kind) + ", found " +
                 harness::exit_kind_name(o.result.exit.kind) + " (" + o.result.exit.detail + ")";
        const Registers& w = base.result.exit.state;
        const Registers& g = o.result.exit.state;
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            field(harness::gpr_name(static_cast<Gpr>(i)), w[static_cast<Gpr>(i)], g[static_cast<Gpr>(i)]);
        field("rip", w.rip, g.rip);
        field("rflags", w.rflags, g.rflags);
        field("cs", w.cs, g.cs);
        field("ss", w.ss, g.ss);
        field("GS base", w.gs_base, g.gs_base);
        field("IA32_KERNEL_GS_BASE", w.kernel_gs_base, g.kernel_gs_base);
        field("CR3", base.cr3, o.cr3);
        field("MSR 0x48", base.spec_ctrl, o.spec_ctrl);
        field("nmi_busy_flag afterwards", 0, o.busy_flag);
        // Each NMI from user mode and each first one runs the handler once;
        // each pass that a nested NMI arrived in, once more.
        (void)base;
        field("nmi_handler passes", o.counts.user + o.counts.first + o.nested_in_pass.size(), o.passes);
        if (o.memory != base.memory) {
            for (std::size_t at = 0; at < o.memory.size(); ++at) {
                if (o.memory[at] == base.memory[at]) continue;
                const std::uint64_t address = memory_address(at);
                if (flush_paid(address, base.memory[at], o.memory[at], o)) continue;
                d += "\n    memory differs first at " + m_.describe(address) + " (" + hex(address) + "): expected " +
                     hex(base.memory[at]) + ", found " + hex(o.memory[at]);
                break;
            }
        }
        return d;
    }

    std::string where(std::uint64_t address) const { return m_.disassemble(address); }

private:
    struct Region {
        std::uint64_t address, size;
        bool excluded;  // the running processor's NMI stack
    };

    static std::string hex(std::uint64_t v) {
        char b[24];
        std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
        return b;
    }

    // An owed flush that an NMI's exit paid: it restored a user CR3 of that
    // ID without bit 63, so the processor dropped the ID's entries, and the
    // bit is clear where the run without the NMI left it set.
    bool flush_paid(std::uint64_t address, std::uint8_t want, std::uint8_t got, const Outcome& o) const {
        const std::uint64_t string = m_.cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING);
        if (address < string || address >= string + PERCPU_USER_ASID_FLUSH_BYTES) return false;
        if ((got & ~want) != 0) return false;  // only set bits may have cleared
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (!((want & ~got) >> bit & 1)) continue;
            const std::uint64_t id = (address - string) * 8 + bit;
            bool paid = false;
            for (const auto& w : harness::events<harness::Cr3Write>(o.result.trace))
                paid |= (w.value & entry::kCr3UserTable) && !(w.value & entry::kCr3NoFlush) &&
                        (w.value & entry::kCr3AsidMask) == id && in_nmi_entry(w.address);
            if (!paid) return false;
        }
        return true;
    }
    bool in_nmi_entry(std::uint64_t address) const {
        const tools::Symbol* s = m_.image().symbol("nmi_entry");
        return s && address >= s->address && address < s->address + s->size;
    }

    std::uint64_t memory_address(std::size_t offset) const {
        for (const Region& r : regions_) {
            if (r.excluded) continue;
            if (offset < r.size) return r.address + offset;
            offset -= r.size;
        }
        return 0;
    }

    // The rules, applied to the NMI stack as the NMI finds it.
    void classify(const Registers& r) {
        const std::uint64_t top = r.rsp - NMI_HARDWARE_RIP;
        const entry::InterruptFrame hw = m_.read<entry::InterruptFrame>(r.rsp);
        const std::uint64_t busy = m_.read<std::uint64_t>(top + NMI_BUSY_FLAG);
        run_.arrivals.push_back({static_cast<unsigned>(hw.cs & 3), (r.gs_base >> 63) != 0,
                                 (m_.cr3() & entry::kCr3UserTable) != 0, m_.spec_ctrl(),
                                 (hw.rflags & harness::kFlagDf) != 0});
        if (hw.cs & 3) ++run_.counts.user;
        else if (hw.rip >= rerun_point_ && hw.rip < rerun_limit_) ++run_.counts.ignored;
        else if (static_cast<std::uint32_t>(busy) == 1 ||
                 (hw.rsp >= top - NMI_STACK_SIZE && hw.rsp <= top && (hw.rflags & harness::kFlagDf))) {
            ++run_.counts.nested;
            run_.nested_in_pass.insert(pass_);
        } else {
            ++run_.counts.first;
        }
    }

    const SweepPath& path_;
    const FeatureCase& features_;
    Machine m_;
    std::uint64_t rerun_point_ = 0, rerun_limit_ = 0;
    std::vector<Region> regions_;
    std::vector<std::vector<std::uint8_t>> pristine_;
    Outcome run_;
    unsigned pass_ = 0;  // entries into the rerun region so far: the pass running
    bool end_hold_ = false;
};

struct SweepCase {
    const SweepPath* path;
    const FeatureCase* features;
};

std::vector<SweepCase> all_cases() {
    std::vector<SweepCase> out;
    for (const SweepPath& p : kPaths)
        for (const FeatureCase& f : kSweepFeatures) out.push_back({&p, &f});
    return out;
}

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.path->name << " [" << c.features->name << "]"; }

std::string sweep_name(const testing::TestParamInfo<SweepCase>& info) {
    return std::string(info.param.path->name) + "__" + info.param.features->name;
}

class NmiSweep : public testing::TestWithParam<SweepCase> {
protected:
    // Runs `steps` and compares with `base`; a difference is a failure
    // naming the boundary.
    Outcome check(Sweeper& s, const Outcome& base, const std::vector<std::uint64_t>& steps, bool end_hold,
                  const char* part, Counts& counts) {
        Outcome o = s.run(steps, end_hold);
        counts += o.counts;
        std::string d = s.difference(base, o);
        if (o.counts.delivered < steps.size() + (GetParam().path->starts_with_nmi ? 1 : 0))
            d += "\n    " + std::to_string(o.counts.delivered) + " NMIs delivered for " +
                 std::to_string(steps.size()) + " requested";
        if (d.empty() || ++failures_ > kReported) return o;
        std::string requested;
        for (std::uint64_t st : steps) requested += " " + std::to_string(st);
        std::string arrived;
        for (const auto& e : harness::events<harness::EventDelivered>(o.result.trace))
            if (e.vector == 2) arrived += "    " + s.where(e.saved_rip);
        ADD_FAILURE() << GetParam().path->name << " [" << GetParam().features->name << "] " << part
                      << ": NMIs requested at steps" << requested << ", arriving at\n"
                      << arrived << "  the run differs from the run without them:" << d << "\n"
                      << s.machine().report(o.result);
        return o;
    }

    void print(const char* part, const Counts& c, double ms) {
        std::printf("sweep %s [%s] %s: runs %llu, boundaries %llu, NMIs delivered %llu (from user %llu, first %llu, "
                    "ignored %llu, nested %llu), reruns %llu, %.0f ms\n",
                    GetParam().path->name, GetParam().features->name, part, (unsigned long long)c.runs,
                    (unsigned long long)c.boundaries, (unsigned long long)c.delivered, (unsigned long long)c.user,
                    (unsigned long long)c.first, (unsigned long long)c.ignored, (unsigned long long)c.nested,
                    (unsigned long long)c.reruns, ms);
    }

    // A broken path differs at most boundaries: the sweep reports a few and
    // stops, rather than running every boundary to the instruction limit.
    static constexpr int kReported = 5;
    bool stop() const { return failures_ >= kReported; }
    int failures_ = 0;
};

// The instructions of a run's path: one that returns into kernel code ends
// at its first instruction there, the trap that stops the run.
std::uint64_t path_length(const Outcome& o) {
    return o.result.instructions - (o.result.exit.kind == ExitKind::trap ? 1 : 0);
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

TEST_P(NmiSweep, AnNmiAtEveryBoundaryChangesNothing) {
    const SweepPath& path = *GetParam().path;
    if (path.needs && !path.image().symbol(path.needs))
        GTEST_SKIP() << "the block has no " << path.needs << " yet: the row joins the sweep when it lands";
    Sweeper s(path, *GetParam().features);
    const Outcome base = s.run({}, false);
    ASSERT_NE(base.result.exit.kind, ExitKind::failure) << s.machine().report(base.result);
    ASSERT_NE(base.result.exit.kind, ExitKind::instruction_limit) << s.machine().report(base.result);
    ASSERT_NE(base.result.exit.kind, ExitKind::user_table_violation) << s.machine().report(base.result);
    if (path.starts_with_nmi) {
        // The NMI's own path must resume exactly what it interrupted.
        SCOPED_TRACE("the run with only the path's own NMI");
        ASSERT_EQ(base.result.exit.kind, ExitKind::iretq) << s.machine().report(base.result);
        const Registers& got = base.result.exit.state;
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            EXPECT_EQ(got[static_cast<Gpr>(i)], base.start[static_cast<Gpr>(i)]) << harness::gpr_name(static_cast<Gpr>(i));
        EXPECT_EQ(got.rip, base.start.rip);
        EXPECT_EQ(got.rflags, base.start.rflags);
        EXPECT_EQ(got.cs, base.start.cs);
        EXPECT_EQ(got.ss, base.start.ss);
        EXPECT_EQ(got.gs_base, base.start.gs_base);
        EXPECT_EQ(got.kernel_gs_base, base.start.kernel_gs_base);
        EXPECT_EQ(base.cr3, base.start_cr3);
        EXPECT_EQ(base.spec_ctrl, base.start_spec_ctrl);
        EXPECT_EQ(base.passes, 1u);
    }
    const std::uint64_t n = path_length(base);
    std::printf("sweep %s [%s]: the path runs %llu instructions and leaves by %s at %s\n", path.name,
                GetParam().features->name, (unsigned long long)n, harness::exit_kind_name(base.result.exit.kind),
                s.machine().describe(base.result.exit.instruction).c_str());

    // One NMI at each boundary; for an NMI's own path, one more.
    auto t = Clock::now();
    Counts one;
    struct First {
        std::uint64_t step, length;  // where the first NMI is requested, the instructions of its path
        bool new_state;              // the first boundary with its interrupted state
    };
    std::vector<First> firsts;
    std::set<StateKey> seen;
    if (path.starts_with_nmi) firsts.push_back({0, n, true});
    for (std::uint64_t k = path.starts_with_nmi ? 1 : 0; k < n && !stop(); ++k, ++one.boundaries) {
        const Outcome o = check(s, base, {k}, false, "one NMI", one);
        if (!path.starts_with_nmi && !o.arrivals.empty())
            firsts.push_back({k, path_length(o) - n, seen.insert(o.arrivals[0]).second});
    }
    print("one NMI per boundary", one, since(t));

    // The first NMI at each boundary; the second at each boundary of the
    // first one's path, up to the end of its final IRETQ.
    t = Clock::now();
    Counts two;
    for (const auto& [k, length, new_state] : firsts)
        for (std::uint64_t j = k + 1; j <= k + length && !stop(); ++j, ++two.boundaries)
            check(s, base, path.starts_with_nmi ? std::vector<std::uint64_t>{j} : std::vector<std::uint64_t>{k, j},
                  true, "a second NMI in the first one's path", two);
    print("second NMI per boundary of the first NMI's path", two, since(t));

    // For a first NMI in each distinct interrupted state: a second NMI right
    // after the first pass's handler makes a rerun; a third at each boundary
    // from there to the path's end, the rerun region included.
    t = Clock::now();
    Counts three;
    for (const auto& [k, length, new_state] : firsts) {
        if (!new_state) continue;
        std::vector<std::uint64_t> nested = path.starts_with_nmi ? std::vector<std::uint64_t>{1}
                                                                 : std::vector<std::uint64_t>{k, k + 1};
        const Outcome o = s.run(nested, true);
        if (o.counts.nested == 0) continue;  // a first NMI from user mode: its second NMI is a first one too
        const std::uint64_t from = o.delivery_steps.back() + 1;
        for (std::uint64_t j = from; j < path_length(o) && !stop(); ++j, ++three.boundaries) {
            std::vector<std::uint64_t> steps = nested;
            steps.push_back(j);
            check(s, base, steps, true, "a third NMI in the rerun", three);
        }
    }
    print("third NMI per boundary of the rerun", three, since(t));
    EXPECT_EQ(failures_, 0) << "runs differed from the run without an NMI (the sweep stops after " << kReported
                            << ")";
}

INSTANTIATE_TEST_SUITE_P(Paths, NmiSweep, testing::ValuesIn(all_cases()), sweep_name);

}  // namespace
}  // namespace layer_test
