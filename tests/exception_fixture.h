// What the tests of the common exception entry and of the GS selector load
// share: the block linked with the tests' snippets (snippets/exception_stubs.S:
// callers of set_user_gs_selector and faulting user code), the gates that
// lead to the layer's exception_stub_e01 (plain_stub) and exception_stub_e13
// (code_stub), and a stand-in
// core that answers relocate_frame, rebuild_iret_fault_frame and the handlers
// as a kernel core would, recording what each received.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "entry/frame.h"
#include "entry/selectors.h"
#include "harness/descriptors.h"
#include "harness/text.h"
#include "layer_fixture.h"
#include "tools/disassembler.h"

namespace layer_test {

inline const tools::BlockImage& stub_block() {
    static const tools::BlockImage image = harness::load_image(EXCEPTION_STUBS_ELF);
    return image;
}

inline constexpr std::uint8_t kVectorUd = 6, kVectorNp = 11, kVectorSs = 12, kVectorGp = 13;
inline constexpr std::uint64_t kNoCode = static_cast<std::uint64_t>(entry::kEntryCodeNone);
// Distinct halves, and IBRS set: the user value written on the way out is 4.
inline constexpr std::uint64_t kShadow = 0x0000000700000005;
inline constexpr std::uint64_t kUserSpecCtrl = 0x4;

// What a routine of the stand-in core found when it was entered.
struct Received {
    harness::Registers regs;
    std::uint64_t spec_ctrl = 0;
    entry::EntryFrame frame{};
    std::uint64_t return_address = 0;  // the word at RSP
};

// The core's side, as a kernel core does it: relocate_frame copies the frame
// to `relocate_to` (or keeps it in place), rebuild_iret_fault_frame builds
// at `rebuild_to` the frame of the context the refused IRET was resuming
// (the registers of the fault frame, the five words the IRET was loading),
// and each handler applies the fault-fixup table to the rip slot, then
// `handle`.
struct StandInCore {
    std::uint64_t relocate_to = 0;
    std::uint64_t rebuild_to = 0;
    std::map<std::uint64_t, std::uint64_t> fixups;  // faulting RIP -> where to resume
    std::function<void(entry::EntryFrame&)> handle;
    std::vector<Received> relocations, rebuilds, handler_calls;

    void install(harness::Machine& m) {
        m.on_core_call("relocate_frame", [this](harness::CoreCall& c) {
            relocations.push_back(received(c));
            if (relocate_to) c.machine.write_frame(relocate_to, c.frame);
            c.result = relocate_to ? relocate_to : c.at_call.regs.rdi;
        });
        m.on_core_call("rebuild_iret_fault_frame", [this](harness::CoreCall& c) {
            rebuilds.push_back(received(c));
            entry::EntryFrame f = c.frame;
            c.machine.read(f.rsp, &f.rip, 5 * sizeof(std::uint64_t));
            const std::uint64_t at = rebuild_to ? rebuild_to : c.at_call.regs.rdi;
            if (rebuild_to) c.machine.write_frame(at, f);
            else c.frame = f;
            c.result = at;
        });
        for (const char* handler : {"exception_handler_e01", "exception_handler_e13"})
            m.on_core_call(handler, [this](harness::CoreCall& c) {
                handler_calls.push_back(received(c));
                if (auto fixup = fixups.find(c.frame.rip); fixup != fixups.end()) c.frame.rip = fixup->second;
                if (handle) handle(c.frame);
            });
    }

    static Received received(const harness::CoreCall& c) {
        return {c.at_call.regs, c.at_call.spec_ctrl, c.frame, c.machine.read<std::uint64_t>(c.at_call.regs.rsp)};
    }
};

// The processor's words as a gate leaves them below a 16-byte aligned `top`:
// the error code where the vector has one.
struct HardwareFrame {
    std::uint64_t rip, cs, rflags, rsp, ss;
    std::optional<std::uint64_t> code;
};

class ExceptionTest : public LayerTest {
protected:
    ExceptionTest() : LayerTest(stub_block()) { set_up(); }

    // A machine as new, with the same stand-in core's choices and no records.
    void renew() {
        renew_machine();
        core.relocations.clear();
        core.rebuilds.clear();
        core.handler_calls.clear();
        core.fixups.clear();
        core.handle = nullptr;
        watched_.clear();
        executed_.clear();
        set_up();
    }

private:
    void set_up() {
        set_shadow(kShadow);
        // The faults an IRET can raise arrive on interrupt-stack-table stacks
        // of their own.  At ldt_stack_return's IRET, RSP points into the
        // second view of the LdtReturnArea, which is read-only: a delivery on
        // the current stack could not push its frame there.
        m().set_gate(kVectorGp, {sym("exception_stub_e13"), 2});
        m().set_gate(kVectorNp, {sym("exception_stub_e13"), 3});
        m().set_gate(kVectorSs, {sym("exception_stub_e13"), 3});
        core.install(m());
    }

protected:

    // Writes `hw` below `top` and enters `stub` at level 0 as the gate
    // would; with `user_state`, the state of user mode is in force (user GS
    // base, the user tables with isolation, the user speculation control).
    // Every other register holds user_value().  Returns the address of the
    // frame that common_exception_entry builds in place.
    std::uint64_t arrive(const char* stub, std::uint64_t top, const HardwareFrame& hw, bool user_state) {
        std::uint64_t rsp = top - 5 * 8;
        m().write(rsp, std::array<std::uint64_t, 5>{hw.rip, hw.cs, hw.rflags, hw.rsp, hw.ss});
        if (hw.code) m().write(rsp -= 8, *hw.code);
        m().enter_kernel(sym(stub), rsp);
        if (user_state) enter_user_state();
        set_user_registers();
        return top - FRAME_SIZE;
    }

    void enter_user_state() {
        m().set_gs_bases(harness::kUserGsBase, cpu().gs_base);
        if (has(Feature::table_isolation)) m().set_cr3(m().user_cr3());
        m().set_spec_ctrl(kUserSpecCtrl);
    }

    void set_user_registers() {
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            if (static_cast<harness::Gpr>(i) != harness::Gpr::rsp)
                m().set(static_cast<harness::Gpr>(i), user_value(static_cast<harness::Gpr>(i)));
    }

    // A descriptor of this processor's global table, for `selector`.
    void set_descriptor(std::uint16_t selector, std::uint64_t descriptor) {
        m().write(cpu().gdt + (selector & ~7u), descriptor);
    }

    // Records the registers each time the instruction at `label` is about to run.
    std::vector<harness::Registers>& watch(const char* label) {
        auto& seen = watched_[label];
        m().on_instruction(sym(label), [&seen](const harness::Registers& r) { seen.push_back(r); });
        return seen;
    }

    // Records the registers each time `stub` goes on after
    // common_exception_entry has handed the frame back.
    std::vector<harness::Registers>& watch_resume(const char* stub) {
        auto& seen = watched_[std::string(stub) + " after common_exception_entry"];
        m().on_instruction(after_call(m().image(), stub, "common_exception_entry"),
                           [&seen](const harness::Registers& r) { seen.push_back(r); });
        return seen;
    }

    // The instructions of `routines` (as patched) that ran, in order.
    std::vector<std::string>& trace_instructions(std::initializer_list<const char*> routines) {
        tools::Disassembler d;
        for (const char* name : routines) {
            const tools::Symbol* s = m().image().symbol(name);
            std::vector<std::uint8_t> bytes(s->size);
            m().read(s->address, bytes.data(), bytes.size());
            for (const tools::Instruction& ins : d.sweep(bytes, s->address)) {
                std::string text = harness::hex(ins.address) + " <" + m().describe(ins.address) + ">: " + ins.text;
                m().on_instruction(ins.address, [this, text](const harness::Registers&) { executed_.push_back(text); });
            }
        }
        return executed_;
    }

    StandInCore core;

private:
    std::map<std::string, std::vector<harness::Registers>> watched_;
    std::vector<std::string> executed_;
};

// The trace from its `from`th entry as words, to compare orders: "swapgs",
// "cr3 <value>", "wrmsr <msr> <value>", "call <routine>", "vector <v>".
inline std::vector<std::string> steps(const harness::Trace& trace, std::size_t from = 0) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < trace.size(); ++i) {
        const harness::TraceEvent& e = trace[i].event;
        if (std::holds_alternative<harness::SwapgsEvent>(e)) out.push_back("swapgs");
        else if (auto* w = std::get_if<harness::Cr3Write>(&e)) out.push_back("cr3 " + harness::hex(w->value));
        else if (auto* w = std::get_if<harness::MsrWrite>(&e))
            out.push_back("wrmsr " + harness::hex(w->msr) + " " + harness::hex(w->value));
        else if (auto* c = std::get_if<harness::CoreCallEvent>(&e)) out.push_back("call " + c->routine);
        else if (auto* d = std::get_if<harness::EventDelivered>(&e)) out.push_back("vector " + harness::hex(d->vector));
    }
    return out;
}

// The steps from the first event delivered on.
inline std::vector<std::string> steps_from_delivery(const harness::Trace& trace) {
    for (std::size_t i = 0; i < trace.size(); ++i)
        if (std::holds_alternative<harness::EventDelivered>(trace[i].event)) return steps(trace, i);
    return {};
}

// Leaves only the steps before the first call of `routine` (kept itself).
inline std::vector<std::string> up_to(std::vector<std::string> s, const std::string& routine) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == "call " + routine) return {s.begin(), s.begin() + i + 1};
    return s;
}

inline bool privileged(const std::string& instruction) {
    for (const char* p : {": swapgs", ": rdmsr", ": wrmsr", "%cr", ": rdgsbase", ": wrgsbase", ": lgdt", ": lidt",
                          ": ltr", ": lldt", ": invlpg", ": hlt", ": cli", ": sti"})
        if (instruction.find(p) != std::string::npos) return true;
    return false;
}

// The register slots in frame order, lowest first.
inline constexpr harness::Gpr kSlotOrder[] = {harness::Gpr::r15, harness::Gpr::r14, harness::Gpr::r13,
                                              harness::Gpr::r12, harness::Gpr::rbp, harness::Gpr::rbx,
                                              harness::Gpr::r11, harness::Gpr::r10, harness::Gpr::r9,
                                              harness::Gpr::r8,  harness::Gpr::rax, harness::Gpr::rcx,
                                              harness::Gpr::rdx, harness::Gpr::rsi, harness::Gpr::rdi};

// A frame whose register slots hold user_value() of their registers.
inline entry::EntryFrame user_registers_frame() {
    entry::EntryFrame f{};
    std::uint64_t* slots = &f.r15;
    for (std::size_t i = 0; i < std::size(kSlotOrder); ++i) slots[i] = user_value(kSlotOrder[i]);
    return f;
}

// Every register slot of `f` holds the value that set_user_registers() gave its register.
inline void expect_user_registers_in(const entry::EntryFrame& f) {
    const std::uint64_t* slots = &f.r15;
    for (std::size_t i = 0; i < std::size(kSlotOrder); ++i)
        EXPECT_EQ(slots[i], user_value(kSlotOrder[i])) << "the " << harness::gpr_name(kSlotOrder[i]) << " slot";
}

}  // namespace layer_test
