// nmi_handler: the core's side of an NMI, called by nmi_entry with the frame
// (RDI) and 0 (RSI), once per pass, with interrupts disabled and the kernel
// GS base and page tables in force.
//
// The kernel sends itself NMIs only from its own checks (event_checks.cpp).
// Each pass is recorded.  The first pass sets the waiting probe's flag; when
// a nested NMI is asked for, it also sends a second NMI, which the processor
// holds back, and then ends the hold with a breakpoint whose handler returns:
// the second NMI arrives on top of this pass, and nmi_entry runs the handler
// once more before the probe resumes.
#include "nmi.h"

#include <cstdint>

#include "apic.h"
#include "cpu.h"
#include "entry/frame.h"
#include "entry/nmi_stack.h"
#include "events.h"

extern "C" {
extern volatile std::uint8_t kernel_nmi_flag;
extern char nmi_breakpoint_resume[], nmi_stack_top[];
}

namespace kernel::nmi {

namespace {

Record record_of_passes;
bool nest_next = false;

// A breakpoint that the #BP handler resumes from, after the int3.
[[gnu::noinline]] void breakpoint() {
    events::expect_in_kernel(3, reinterpret_cast<std::uint64_t>(nmi_breakpoint_resume),
                             reinterpret_cast<std::uint64_t>(nmi_breakpoint_resume));
    asm volatile(
        "int3\n"
        ".globl nmi_breakpoint_resume\n"
        "nmi_breakpoint_resume:" ::: "memory");
}

}  // namespace

void expect(bool nested) {
    record_of_passes = {};
    nest_next = nested;
}

const Record& record() { return record_of_passes; }

}  // namespace kernel::nmi

extern "C" void nmi_handler(entry::EntryFrame* f, std::uint64_t code) {
    using namespace kernel::nmi;
    Record& r = record_of_passes;
    const auto latest = *reinterpret_cast<const std::uint64_t*>(reinterpret_cast<std::uint64_t>(nmi_stack_top) +
                                                                 NMI_HARDWARE_RIP);
    if (r.passes < kMaxPasses)
        r.pass[r.passes] = {reinterpret_cast<std::uint64_t>(f), code, *f, kernel::cpu::read_rflags(), latest};
    ++r.passes;
    kernel_nmi_flag = 1;
    if (nest_next) {
        nest_next = false;
        kernel::apic::send_self_nmi();
        breakpoint();
    }
}
