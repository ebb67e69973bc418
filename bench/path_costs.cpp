// The cost of every way into and out of the layer, for each feature set,
// with the no-op runs as built and as the start-up patcher fills them:
// the instructions the layer executes, the expensive ones among them, and
// the padding among them (the no-ops of runs and of removed skip-jumps).
// Counted on the machine harness, so every figure is exact and repeatable.
// Only instructions inside the layer's block count: the stand-in core's
// routines, the callers linked beside the block and user code are outside
// it.
//
//   path_costs           prints the table
//   path_costs --check   prints it, and fails when a path that passes a
//                        no-op run is not shorter with the runs filled, or
//                        when filling changed anything but the padding
//
// Every run fails the command when the path leaves another way, misses the
// instruction its row names, or reads SWAPGS, WRMSR or a CR3 write where the
// harness recorded none (or the reverse).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <capstone/capstone.h>

#include "entry/features.h"
#include "entry/selectors.h"
#include "harness/machine.h"
#include "harness/text.h"
#include "tools/disassembler.h"

namespace {

using entry::Feature;
using entry::FeatureSet;
using harness::ExitKind;
using harness::Gpr;
using harness::Machine;
using harness::MachineConfig;

// ---- The images --------------------------------------------------------------

// The block alone, or linked with the callers a path is entered through.
enum class Image : std::uint8_t { block, gs_caller, gadget_calls };

const tools::BlockImage& image(Image which) {
    static const tools::BlockImage images[] = {
        harness::load_image(), harness::load_image(EXCEPTION_STUBS_ELF), harness::load_image(GADGET_CALLS_ELF)};
    return images[static_cast<std::size_t>(which)];
}

// ---- Setting a path up --------------------------------------------------------

constexpr std::uint64_t kUserRip = harness::kUserCodeBase + 0x40;
constexpr std::uint64_t kUserRsp = harness::kUserStackTop - 0x88;
constexpr std::uint64_t kUserFlags = 0x246;
constexpr std::uint64_t kKernelRip = harness::kKernelCodeBase + 0x40;
constexpr std::uint8_t kVectorNmi = 2, kVectorBp = 3, kVectorGp = 13, kVectorDevice = 0x20;

constexpr std::uint8_t kInt3[] = {0xcc};
// movw %ax, %ds with AX = the LDT's system descriptor: #GP with the selector
// as its code, resumed at the load, where the run ends.
constexpr std::uint8_t kLoadDs[] = {0x8e, 0xd8};
constexpr std::uint16_t kBadSelector = 0x48;
// Beyond the GDT's limit: the GS selector load refuses it.
constexpr std::uint16_t kSelectorPastGdt = 0x83;

std::uint64_t own_value(unsigned r) { return 0x5e40000000000000ull | (std::uint64_t{r} << 40) | 0xbeef; }

void set_own_values(Machine& m) {
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), own_value(i));
}

harness::Registers user_context() {
    harness::Registers r;
    for (unsigned i = 0; i < harness::kGprCount; ++i) r[static_cast<Gpr>(i)] = own_value(i);
    r.rip = kUserRip;
    r.rsp = kUserRsp;
    r.rflags = kUserFlags;
    r.gs_base = harness::kUserGsBase;
    return r;
}

bool is_handler(std::string_view name) {
    for (std::string_view prefix : {"exception_handler_", "system_vector_handler_", "device_interrupt_handler",
                                    "high_vector_handler", "nmi_handler"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// A core that does nothing but what the layer needs to go on: every handler
// returns at once and relocate_frame keeps the frame in place.  The
// dispatchers are the paths' own.
void quiet_core(Machine& m) {
    const tools::Section* standin = m.image().section(".core_standin");
    for (const tools::Symbol& s : m.image().symbols())
        if (s.function && s.address >= standin->address && s.address < standin->address + standin->bytes.size() &&
            is_handler(s.name))
            m.on_core_call(s.name, [](harness::CoreCall&) {});
    m.on_core_call("relocate_frame", [](harness::CoreCall& c) { c.result = c.at_call.regs.rdi; });
}

void dispatch(Machine& m, const char* dispatcher, std::uint64_t verdict) {
    m.on_core_call(dispatcher, [verdict](harness::CoreCall& c) {
        // What a kernel's SYSENTER dispatcher does: SYSENTER saves no resume
        // address, stack or flags.
        if (c.routine == "sysenter32_dispatch") {
            c.frame.rip = kUserRip;
            c.frame.rsp = kUserRsp;
            c.frame.rflags = kUserFlags;
        }
        c.result = verdict;
    });
}

template <std::uint64_t verdict>
void syscall64(Machine& m) {
    m.enter_syscall64(user_context());
    dispatch(m, "syscall64_dispatch", verdict);
}

template <std::uint64_t verdict>
void syscall32(Machine& m) {
    m.enter_syscall32(user_context());
    dispatch(m, "syscall32_dispatch", verdict);
}

template <std::uint64_t verdict>
void sysenter32(Machine& m) {
    m.enter_sysenter(user_context());
    dispatch(m, "sysenter32_dispatch", verdict);
}

constexpr std::uint32_t kMsrCstar = 0xc0000083;

void refused_syscall32(Machine& m) {
    m.set_msr_value(kMsrCstar, m.symbol("syscall32_refuse_entry"));
    m.enter_syscall32(user_context());
}

// What interrupts the code at kUserRip or kKernelRip, and the gate it comes
// through.
enum class Raise : std::uint8_t {
    breakpoint,        // INT3: no error code, resumed after it
    gp_fault,          // a DS load of the LDT's system descriptor: #GP with the selector as its
                       // code, resumed at the load
    device_interrupt,  // vector 0x20 before the first instruction, with IF set
    nmi,               // an NMI there (Nmi::at_start or Nmi::nested)
};

// The event `raise`, from user mode or level 0, through `stub`; the IRET
// back to the interrupted code ends the run.
template <Raise raise, bool user, const char* stub>
void event(Machine& m) {
    const std::uint64_t rip = user ? kUserRip : kKernelRip;
    if (raise == Raise::gp_fault) m.write(rip, kLoadDs, sizeof kLoadDs);
    else m.write(rip, kInt3, sizeof kInt3);
    switch (raise) {
    case Raise::breakpoint: m.set_gate(kVectorBp, {m.symbol(stub), 0, false, 3}); break;
    case Raise::gp_fault: m.set_gate(kVectorGp, {m.symbol(stub)}); break;
    case Raise::device_interrupt: m.set_gate(kVectorDevice, {m.symbol(stub)}); break;
    case Raise::nmi: m.set_gate(kVectorNmi, {m.symbol(stub), harness::kNmiIst}); break;
    }
    quiet_core(m);
    if (user) m.enter_user(rip, kUserRsp, kUserFlags);
    else m.enter_kernel(rip, m.cpu().kernel_stack_top - 0x200);
    m.set_rflags(kUserFlags);
    set_own_values(m);
    m.set(Gpr::rax, kBadSelector);
    if (raise == Raise::device_interrupt) m.inject_interrupt(kVectorDevice, 0);
}

constexpr char kPlainStub[] = "exception_stub_e03";
constexpr char kCodeStub[] = "exception_stub_e13";
constexpr char kKernelCopyStub[] = "exception_stub_e15";
constexpr char kSplitStub[] = "exception_stub_e18";
constexpr char kDeviceStub[] = "device_vector_stubs";  // vector 0x20's
constexpr char kNmiEntry[] = "nmi_entry";

// An NMI from level 0 whose handler's first pass ends the NMI hold, as an
// exception taken and returned from inside it would, so that a second NMI
// arrives inside the first (Nmi::nested).
void nmi_with_nested(Machine& m) {
    event<Raise::nmi, false, kNmiEntry>(m);
    m.on_core_call("nmi_handler", [pass = 0](harness::CoreCall& c) mutable {
        if (pass++ == 0) c.machine.end_nmi_hold();
    });
}

// Kernel code calls set_user_gs_selector with DI = `selector`; the UD2
// after the call ends the run.  A refused load is recovered through the
// code stub, common_exception_entry and the core's fault-fixup entry, which
// its handler applies.
template <std::uint16_t selector>
void gs_selector(Machine& m) {
    quiet_core(m);
    m.set_gate(kVectorGp, {m.symbol(kCodeStub)});
    const std::uint64_t load = m.symbol("gs_selector_load"), recovery = m.symbol("set_user_gs_selector_recovery");
    m.on_core_call("exception_handler_e13", [load, recovery](harness::CoreCall& c) {
        if (c.frame.rip == load) c.frame.rip = recovery;
    });
    m.enter_kernel(m.symbol("test_gs_caller"), m.cpu().kernel_stack_top - 0x200);
    set_own_values(m);
    m.set(Gpr::rsi, entry::kUserDs);
    m.set(Gpr::rdi, selector);
}

// A 64-bit system call leaves through return_to_user; an NMI arrives just
// after its last SWAPGS (Nmi::in_exit_window), with the user GS base, and with
// isolation the user tables, in force at level 0.  Its gate leads to
// split_stub, which takes it from level 0 through the preserving pair.
void preserving_in_exit_window(Machine& m) {
    syscall64<0>(m);
    quiet_core(m);
    m.set_gate(kVectorNmi, {m.symbol(kSplitStub), harness::kNmiIst});
}

// Kernel code calls `routine`; the INT3 after the call ends the run.
template <const char* routine>
void call_from_kernel(Machine& m) {
    m.enter_kernel(m.symbol(std::string("call_") + routine), m.cpu().kernel_stack_top - 0x200);
    set_own_values(m);
}

// A jump to call_trap_gadget with a return address on top, as a return
// through it.
void jump_to_call_trap_gadget(Machine& m) {
    const std::uint64_t stack = m.cpu().kernel_stack_top - 0x200;
    m.write(stack, kKernelRip);
    m.enter_kernel(m.symbol("call_trap_gadget"), stack);
    set_own_values(m);
}

// frame_save_by_call as the core calls it: entry_code and the five hardware
// words above the return address, which leads into kernel code.
void frame_save_call(Machine& m) {
    const std::uint64_t e = m.cpu().kernel_stack_top - 0x100;
    const std::uint64_t words[] = {~0ull, kUserRip, entry::kUserCs, kUserFlags, kUserRsp, entry::kUserDs};
    m.write(e, words, sizeof words);
    m.write(e - 8, kKernelRip);
    m.enter_kernel(m.symbol("frame_save_by_call"), e - 8);
    set_own_values(m);
}

constexpr char kFenceJump[] = "fence_jump_gadget";
constexpr char kHistory[] = "branch_history_overwrite";
constexpr char kHistoryPad[] = "branch_history_overwrite_entry_pad";
constexpr char kNull[] = "null_routine";
constexpr char kNullPad[] = "null_routine_entry_pad";

// ---- The paths ------------------------------------------------------------------

// The NMIs a path injects.
enum class Nmi : std::uint8_t {
    none,
    at_start,        // one before the first instruction
    nested,          // that, and a second one just after the first pass of nmi_handler,
                     // which must strike that pass and make it run again
    in_exit_window,  // one just after the run's last SWAPGS; only its own instructions count,
                     // from its delivery to the return to the instruction it interrupted
};

struct Path {
    const char* name;
    Image image;
    void (*set_up)(Machine&);
    ExitKind exit;        // the way the run must leave
    const char* passes;   // an instruction the run must execute, so a path that strays shows
    Nmi nmi = Nmi::none;
};

const Path kPaths[] = {
    {"syscall64, SYSRETQ", Image::block, syscall64<1>, ExitKind::sysretq, "syscall64_entry"},
    {"syscall64, IRET", Image::block, syscall64<0>, ExitKind::iretq, "iret_instruction"},
    {"syscall32, SYSRETL", Image::block, syscall32<1>, ExitKind::sysretl, "sysret32_exit"},
    {"syscall32, IRET", Image::block, syscall32<0>, ExitKind::iretq, "iret_instruction"},
    {"sysenter32, SYSRETL", Image::block, sysenter32<1>, ExitKind::sysretl, "sysret32_exit"},
    {"sysenter32, IRET", Image::block, sysenter32<0>, ExitKind::iretq, "iret_instruction"},
    {"syscall32_refuse_entry", Image::block, refused_syscall32, ExitKind::sysretl, "syscall32_refuse_entry"},
    {"#BP user, plain_stub", Image::block, event<Raise::breakpoint, true, kPlainStub>, ExitKind::iretq,
     "return_to_user"},
    {"#BP kernel, plain_stub", Image::block, event<Raise::breakpoint, false, kPlainStub>, ExitKind::iretq,
     "return_to_kernel"},
    {"#GP user, code_stub", Image::block, event<Raise::gp_fault, true, kCodeStub>, ExitKind::iretq,
     "return_to_user"},
    {"#GP kernel, code_stub", Image::block, event<Raise::gp_fault, false, kCodeStub>, ExitKind::iretq,
     "return_to_kernel"},
    {"#BP user, kernel_copy_stub", Image::block, event<Raise::breakpoint, true, kKernelCopyStub>, ExitKind::iretq,
     "return_to_user"},
    {"#BP kernel, kernel_copy_stub", Image::block, event<Raise::breakpoint, false, kKernelCopyStub>,
     ExitKind::iretq, "return_to_kernel"},
    {"#BP user, split_stub", Image::block, event<Raise::breakpoint, true, kSplitStub>, ExitKind::iretq,
     "return_to_user"},
    {"#BP kernel, split_stub", Image::block, event<Raise::breakpoint, false, kSplitStub>, ExitKind::iretq,
     "preserving_exit"},
    {"device interrupt, user", Image::block, event<Raise::device_interrupt, true, kDeviceStub>, ExitKind::iretq,
     "return_to_user"},
    {"device interrupt, kernel", Image::block, event<Raise::device_interrupt, false, kDeviceStub>, ExitKind::iretq,
     "return_to_kernel"},
    {"preserving pair, exit window", Image::block, preserving_in_exit_window, ExitKind::iretq,
     "preserving_exit", Nmi::in_exit_window},
    {"NMI user", Image::block, event<Raise::nmi, true, kNmiEntry>, ExitKind::iretq, "return_to_user", Nmi::at_start},
    {"NMI kernel", Image::block, event<Raise::nmi, false, kNmiEntry>, ExitKind::iretq, "nmi_entry", Nmi::at_start},
    {"NMI kernel, one nested (rerun)", Image::block, nmi_with_nested, ExitKind::iretq, "nmi_entry",
     Nmi::nested},
    {"set_user_gs_selector", Image::gs_caller, gs_selector<entry::kUserDs>, ExitKind::trap,
     "gs_selector_load"},
    {"set_user_gs_selector, recovery", Image::gs_caller, gs_selector<kSelectorPastGdt>, ExitKind::trap,
     "set_user_gs_selector_recovery"},
    {"fence_jump_gadget", Image::gadget_calls, call_from_kernel<kFenceJump>, ExitKind::trap, "drop_return_gadget"},
    {"call_trap_gadget", Image::gadget_calls, jump_to_call_trap_gadget, ExitKind::trap, "drop_return_gadget"},
    {"branch_history_overwrite", Image::gadget_calls, call_from_kernel<kHistory>, ExitKind::trap,
     "branch_history_overwrite"},
    {"  through its entry pad", Image::gadget_calls, call_from_kernel<kHistoryPad>, ExitKind::trap,
     "branch_history_overwrite"},
    {"null_routine", Image::gadget_calls, call_from_kernel<kNull>, ExitKind::trap, "null_routine"},
    {"  through its entry pad", Image::gadget_calls, call_from_kernel<kNullPad>, ExitKind::trap, "null_routine"},
    {"frame_save_by_call", Image::block, frame_save_call, ExitKind::trap, "frame_save_by_call"},
};

struct Setting {
    const char* name;
    FeatureSet features;
};

constexpr Setting kSettings[] = {
    {"none", FeatureSet{}},
    {"table_isolation", Feature::table_isolation},
    {"asid_tagging", Feature::asid_tagging},
    {"kernel_spec_ctrl", Feature::kernel_spec_ctrl},
    {"gs_base_insns", Feature::gs_base_insns},
    {"all four", FeatureSet{FEATURE_ALL}},
};

// ---- Measuring ----------------------------------------------------------------------

struct Cost {
    unsigned instructions = 0;
    unsigned expensive = 0;
    unsigned padding = 0;   // no-ops inside patch sites
    bool passed_run = false;  // an instruction of a no-op run was executed
    std::string sequence;   // the expensive ones, one letter each, in order
};

constexpr const char* kLegend =
    "G SWAPGS, C CR3 write, W WRMSR, R RDMSR, L LFENCE, I IRETQ, S SYSRET, r RDGSBASE, w WRGSBASE";

// The letter of an expensive instruction, 0 for any other.
char expensive(const tools::Instruction& ins) {
    switch (ins.id) {
    case X86_INS_SWAPGS: return 'G';
    case X86_INS_WRMSR: return 'W';
    case X86_INS_RDMSR: return 'R';
    case X86_INS_LFENCE: return 'L';
    case X86_INS_IRET:
    case X86_INS_IRETD:
    case X86_INS_IRETQ: return 'I';
    case X86_INS_SYSRET: return 'S';
    case X86_INS_RDGSBASE: return 'r';
    case X86_INS_WRGSBASE: return 'w';
    case X86_INS_MOV: {
        const std::string_view t = ins.text;
        return t.size() > 6 && t.substr(t.size() - 6) == ", %cr3" ? 'C' : 0;
    }
    default: return 0;
    }
}

class Failure : public std::exception {
public:
    explicit Failure(std::string what) : what_(std::move(what)) {}
    const char* what() const noexcept override { return what_.c_str(); }

private:
    std::string what_;
};

// The indices into the run's instructions that the path's figures cover.
std::pair<std::size_t, std::size_t> span_of(const Path& p, const harness::RunResult& r) {
    if (p.nmi != Nmi::in_exit_window) return {0, r.executed.size()};
    for (const harness::TraceEntry& t : r.trace)
        if (const auto* d = std::get_if<harness::EventDelivered>(&t.event); d && d->vector == kVectorNmi)
            for (std::size_t i = t.step; i < r.executed.size(); ++i)
                if (r.executed[i].address == d->saved_rip) return {t.step, i};
    throw Failure("no NMI was delivered and returned from");
}

// Where the path's NMIs arrive: at the start, or at a step found from a run
// of the path without the NMI in question.
void inject(const Path& p, const tools::BlockImage& img, const MachineConfig& config, Machine& m) {
    if (p.nmi == Nmi::none) return;
    if (p.nmi != Nmi::in_exit_window) m.inject_nmi(0);
    if (p.nmi == Nmi::at_start) return;
    Machine plain(img, {.features = config.features, .fill_runs = config.fill_runs});
    p.set_up(plain);
    if (p.nmi == Nmi::nested) plain.inject_nmi(0);
    const harness::RunResult a = plain.run();
    std::optional<std::uint64_t> step;
    for (const harness::TraceEntry& t : a.trace) {
        if (p.nmi == Nmi::in_exit_window && std::holds_alternative<harness::SwapgsEvent>(t.event)) step = t.step + 1;
        if (const auto* c = std::get_if<harness::CoreCallEvent>(&t.event);
            p.nmi == Nmi::nested && !step && c && c->routine == "nmi_handler")
            step = t.step + 1;
    }
    if (!step) throw Failure(std::string(p.name) + ": no place for the NMI in a run without it");
    m.inject_nmi(*step);
}

Cost measure(const Path& p, const Setting& s, bool fill) {
    const tools::BlockImage& img = image(p.image);
    const MachineConfig config{.features = s.features, .fill_runs = fill, .log_instructions = true};
    Machine m(img, config);
    p.set_up(m);
    inject(p, img, config, m);
    const harness::RunResult r = m.run();
    auto fail = [&](const std::string& why) {
        return Failure(std::string(p.name) + ", features " + s.name + ", runs " + (fill ? "filled" : "as built") +
                       ": " + why + "\n" + m.report(r));
    };
    if (r.exit.kind != p.exit)
        throw fail(std::string("left by ") + harness::exit_kind_name(r.exit.kind) + ", expected " +
                   harness::exit_kind_name(p.exit));
    const std::uint64_t must = m.symbol(p.passes);
    if (std::none_of(r.executed.begin(), r.executed.end(), [must](const auto& e) { return e.address == must; }))
        throw fail(std::string("never executed ") + p.passes);

    const std::uint64_t block = img.block_address(), block_end = block + img.block_bytes().size();
    if (p.nmi == Nmi::nested) {
        // The second NMI must strike the first one's pass, inside the layer,
        // and the pass must run again.
        std::vector<std::uint64_t> struck;
        for (const auto& d : harness::events<harness::EventDelivered>(r.trace))
            if (d.vector == kVectorNmi) struck.push_back(d.saved_rip);
        std::size_t passes = 0;
        for (const auto& call : harness::events<harness::CoreCallEvent>(r.trace)) passes += call.routine == "nmi_handler";
        if (struck.size() != 2 || struck[1] < block || struck[1] >= block_end || passes != 2)
            throw fail(std::to_string(struck.size()) + " NMIs, the second " +
                       (struck.size() == 2 ? "at " + m.describe(struck[1]) : std::string("missing")) + ", and " +
                       std::to_string(passes) + " passes of nmi_handler; expected 2, inside the layer, and 2");
    }
    std::vector<entry::PatchSiteRecord> sites = img.patch_sites();
    std::sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) { return a.place < b.place; });
    auto site_at = [&](std::uint64_t a) -> const entry::PatchSiteRecord* {
        auto it = std::upper_bound(sites.begin(), sites.end(), a, [](std::uint64_t x, const auto& rec) {
            return x < rec.place;
        });
        if (it == sites.begin()) return nullptr;
        --it;
        return a < it->place + it->length ? &*it : nullptr;
    };

    const tools::Disassembler disassembler;
    std::map<std::uint64_t, tools::Instruction> decoded;
    Cost c;
    const auto [begin, end] = span_of(p, r);
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t a = r.executed[i].address;
        if (a < block || a >= block_end) continue;
        auto it = decoded.find(a);
        if (it == decoded.end()) {
            std::uint8_t bytes[16];
            m.read(a, bytes, sizeof bytes);
            it = decoded.emplace(a, disassembler.decode(bytes, a)).first;
        }
        const tools::Instruction& ins = it->second;
        ++c.instructions;
        if (const char letter = expensive(ins)) {
            ++c.expensive;
            c.sequence += letter;
        }
        if (const auto* site = site_at(a); site && ins.id == X86_INS_NOP) {
            ++c.padding;
            if (site->kind == PATCH_KIND_RUN) c.passed_run = true;
        }
    }
    // The harness records SWAPGS, WRMSR and CR3 writes as it models them:
    // the letters read from the instructions must agree with that record.
    std::string recorded;
    for (const harness::TraceEntry& t : r.trace) {
        if (t.step < begin || t.step >= end) continue;
        const auto from_block = [&](std::uint64_t a) { return a >= block && a < block_end; };
        if (const auto* e = std::get_if<harness::SwapgsEvent>(&t.event); e && from_block(e->address)) recorded += 'G';
        if (const auto* e = std::get_if<harness::MsrWrite>(&t.event); e && from_block(e->address)) recorded += 'W';
        if (const auto* e = std::get_if<harness::Cr3Write>(&t.event); e && from_block(e->address)) recorded += 'C';
    }
    std::string read = c.sequence;
    std::erase_if(read, [](char l) { return l != 'G' && l != 'W' && l != 'C'; });
    if (read != recorded)
        throw fail("the instructions read as SWAPGS, WRMSR and CR3 writes give " + read + ", the harness recorded " +
                   recorded);
    return c;
}

// ---- The table ---------------------------------------------------------------------

constexpr int kNameWidth = 32;

void print_table(const std::vector<std::vector<std::pair<Cost, Cost>>>& costs) {
    std::printf("Cost of each path through the layer: instructions it executes (core callbacks, callers\n"
                "and user code outside the block not counted), per feature set, with the no-op runs\n"
                "as built (b) and as the start-up patcher fills them (f).\n"
                "  instr: instructions; exp: expensive ones (sequence below); pad: no-ops of runs and of\n"
                "  removed skip-jumps among them.\n\n");
    std::printf("%-*s", kNameWidth, "");
    for (const Setting& s : kSettings) std::printf(" | %-25s", s.name);
    std::printf("\n%-*s", kNameWidth, "path");
    for (std::size_t i = 0; i < std::size(kSettings); ++i) std::printf(" | %5s %5s %3s %5s %4s", "instr", "", "exp", "pad", "");
    std::printf("\n%-*s", kNameWidth, "");
    for (std::size_t i = 0; i < std::size(kSettings); ++i) std::printf(" | %5s %5s %3s %5s %4s", "b", "f", "", "b", "f");
    std::printf("\n");
    for (std::size_t p = 0; p < std::size(kPaths); ++p) {
        std::printf("%-*s", kNameWidth, kPaths[p].name);
        for (const auto& [b, f] : costs[p]) {
            char exp[16];
            if (b.expensive == f.expensive) std::snprintf(exp, sizeof exp, "%3u", f.expensive);
            else std::snprintf(exp, sizeof exp, "%u/%u", b.expensive, f.expensive);
            std::printf(" | %5u %5u %3s %5u %4u", b.instructions, f.instructions, exp, b.padding, f.padding);
        }
        std::printf("\n");
    }
    std::printf("\nExpensive instructions in order, runs filled (%s):\n\n", kLegend);
    std::printf("%-*s", kNameWidth, "path");
    for (const Setting& s : kSettings) std::printf(" | %-16s", s.name);
    std::printf("\n");
    for (std::size_t p = 0; p < std::size(kPaths); ++p) {
        std::printf("%-*s", kNameWidth, kPaths[p].name);
        for (const auto& [b, f] : costs[p]) {
            std::string seq = f.sequence.empty() ? "-" : f.sequence;
            if (b.sequence != f.sequence) seq += " (b " + (b.sequence.empty() ? std::string("-") : b.sequence) + ")";
            std::printf(" | %-16s", seq.c_str());
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) try {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    if (argc > 2 || (argc == 2 && !check)) {
        std::fprintf(stderr, "usage: path_costs [--check]\n");
        return 2;
    }
    std::vector<std::vector<std::pair<Cost, Cost>>> costs;
    for (const Path& p : kPaths) {
        auto& row = costs.emplace_back();
        for (const Setting& s : kSettings) row.emplace_back(measure(p, s, false), measure(p, s, true));
    }
    print_table(costs);

    unsigned refused = 0;
    if (check)
        for (std::size_t p = 0; p < std::size(kPaths); ++p)
            for (std::size_t s = 0; s < std::size(kSettings); ++s) {
                const auto& [b, f] = costs[p][s];
                auto refuse = [&](const std::string& why) {
                    std::fprintf(stderr, "%s, features %s: %s\n", kPaths[p].name, kSettings[s].name, why.c_str());
                    ++refused;
                };
                if (b.passed_run && f.instructions >= b.instructions)
                    refuse("passes a no-op run, yet executes " + std::to_string(f.instructions) +
                           " instructions with the runs filled against " + std::to_string(b.instructions) +
                           " as built");
                // Filling rewrites nothing but the no-ops of runs: every
                // instruction it saves is one of the padding, and the rest of
                // the path is the same.
                if (b.instructions - f.instructions != b.padding - f.padding || b.sequence != f.sequence)
                    refuse("filling changed more than the padding: instructions " + std::to_string(b.instructions) +
                           " -> " + std::to_string(f.instructions) + ", padding " + std::to_string(b.padding) +
                           " -> " + std::to_string(f.padding) + ", expensive " + b.sequence + " -> " + f.sequence);
            }
    return refused ? 1 : 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "path_costs: %s\n", e.what());
    return 1;
}
