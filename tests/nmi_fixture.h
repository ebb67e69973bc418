// What the NMI tests share: a machine whose NMI gate leads to nmi_entry on
// the NMI stack, the handler's record of its passes, and the words of the
// NMI stack by their place in NmiStackLayout.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <functional>
#include <vector>

#include "entry/nmi_stack.h"
#include "entry/selectors.h"
#include "layer_fixture.h"

namespace entry {
inline std::ostream& operator<<(std::ostream& o, const InterruptFrame& f) {
    return o << std::hex << "{rip 0x" << f.rip << ", cs 0x" << f.cs << ", rflags 0x" << f.rflags << ", rsp 0x"
             << f.rsp << ", ss 0x" << f.ss << "}" << std::dec;
}
}  // namespace entry

namespace layer_test {

// One call of nmi_handler as it found the machine.
struct HandlerPass {
    harness::Registers regs;
    entry::EntryFrame frame;
    std::uint64_t cr3 = 0;        // the model's CR3
    std::uint64_t spec_ctrl = 0;  // MSR 0x48
};

// Puts the NMI gate at nmi_entry on the NMI stack's interrupt-stack-table
// entry, and records every pass of nmi_handler; `body` may change the frame.
class NmiHandlerRecord {
public:
    using Body = std::function<void(harness::CoreCall&, std::size_t pass)>;

    explicit NmiHandlerRecord(harness::Machine& m) {
        m.set_gate(2, {m.symbol("nmi_entry"), harness::kNmiIst});
        m.on_core_call("nmi_handler", [this](harness::CoreCall& c) {
            passes_.push_back({c.at_call.regs, c.frame, c.machine.cr3(), c.at_call.spec_ctrl});
            if (body_) body_(c, passes_.size() - 1);
        });
    }
    void on_pass(Body body) { body_ = std::move(body); }
    const std::vector<HandlerPass>& passes() const { return passes_; }

private:
    Body body_;
    std::vector<HandlerPass> passes_;
};

// The word at `offset` from the top T of the running processor's NMI stack.
inline std::uint64_t nmi_word(const harness::Machine& m, std::ptrdiff_t offset) {
    return m.read<std::uint64_t>(m.cpu().nmi_stack_top() + offset);
}
inline void set_nmi_word(harness::Machine& m, std::ptrdiff_t offset, std::uint64_t value) {
    m.write(m.cpu().nmi_stack_top() + offset, value);
}
inline entry::NmiStackLayout nmi_layout(const harness::Machine& m) {
    return m.read<entry::NmiStackLayout>(m.cpu().nmi_stack_top() - sizeof(entry::NmiStackLayout));
}
inline void set_nmi_layout(harness::Machine& m, const entry::NmiStackLayout& l) {
    m.write(m.cpu().nmi_stack_top() - sizeof(entry::NmiStackLayout), l);
}

inline entry::InterruptFrame kept_frame(const entry::EntryFrame& f) { return {f.rip, f.cs, f.rflags, f.rsp, f.ss}; }

}  // namespace layer_test
