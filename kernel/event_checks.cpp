// The kernel's own checks, at boot, of events that strike kernel code
// (privilege level 0, on the kernel's stack): the APIC timer through a device
// vector stub, an NMI the kernel sends itself (alone, and with a second one
// nested in its handler) through nmi_entry, and a single-step trap through
// #DB's split stub, whose
// kernel-mode road saves with preserving_entry (and with gs_base_insns reads
// and writes the GS base by the instructions).  The interrupted code goes on
// with every register as it was.  Reported on the serial port as the user
// program's checks are.
#include "event_checks.h"

#include <cstdint>

#include "entry/selectors.h"
#include "apic.h"
#include "entry/nmi_stack.h"
#include "events.h"
#include "gates.h"
#include "layout.h"
#include "nmi.h"
#include "serial.h"
#include "user/registers.h"

extern "C" {
void kernel_timer_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_event);
void kernel_step_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_event);
extern char kernel_timer_probe_wait[], kernel_timer_probe_resume[], kernel_step_probe_resume[];
extern volatile std::uint8_t kernel_timer_flag;
void kernel_nmi_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_event);
extern char kernel_nmi_probe_wait[], kernel_nmi_probe_resume[], nmi_stack_top[], nmi_breakpoint_resume[];
extern volatile std::uint8_t kernel_nmi_flag;
}

namespace kernel {

namespace {

// Bit 1 of RFLAGS reads as 1 on the processor, so kFlagFixed must be in the input for the later
// comparisons of rflags to hold.
constexpr std::uint64_t kFlagTrap = 0x100, kFlagInterrupt = 0x200, kFlagDirection = 0x400, kFlagFixed = 0x2;
// CF, PF, AF, ZF, SF and OF together: 1 + 4 + 0x10 + 0x40 + 0x80 + 0x800.
constexpr std::uint64_t kArithmeticFlags = 0x8d5;

constexpr unsigned kDebugVector = 1;

// Prints one line per check and counts failures without stopping, so the checks after a failed one
// are still reported. The event name is kept as a pointer and must outlive the object.
class Checks {
public:
    explicit Checks(const char* event) : event_(event) {}
    void operator()(const char* what, bool passed) {
        serial::write("check kernel ");
        serial::write(event_);
        serial::write(": ");
        serial::write(what);
        serial::write(passed ? ": pass\n" : ": FAIL\n");
        if (!passed) ++failures_;
    }
    bool passed() const { return failures_ == 0; }

private:
    const char* event_;
    unsigned failures_ = 0;
};

// Walks 16 consecutive 64-bit words from rax, so it relies on RegisterFile's layout. The index
// sits in bits 32 and up, which makes the values distinct and exposes swapped registers: word 0
// gets 0x6b6b00002545f491, word 1 gets 0x6b6b00014a8be922.
RegisterFile probe_registers(std::uint64_t flags) {
    RegisterFile in{};
    std::uint64_t* words = &in.rax;
    for (unsigned i = 0; i < 16; ++i) words[i] = 0x6b6b000000000000 ^ (std::uint64_t{i} << 32) ^ (0x2545f491u * (i + 1));
    in.rflags = flags;
    return in;
}

// Word 7 is left out; the callers check rsp on its own against the value the probe stored.
bool registers_kept(const RegisterFile& in, const RegisterFile& out) {
    const std::uint64_t* a = &in.rax;
    const std::uint64_t* b = &out.rax;
    for (unsigned i = 0; i < 16; ++i)
        if (i != 7 && a[i] != b[i]) return false;
    return true;
}

bool equal(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

}  // namespace

bool check_kernel_single_step() {
    Checks check("single-step trap");
    // IF stays clear, so no maskable interrupt can add to the event count while the probe runs
    // with these flags.
    const RegisterFile in = probe_registers(kFlagFixed | kFlagDirection | kArithmeticFlags);
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = events::last_event().count;
    // A single-step trap saves the address of the next instruction, so the expected RIP and the
    // place to resume are the same.
    events::expect_in_kernel(kDebugVector, addr(kernel_step_probe_resume), addr(kernel_step_probe_resume));
    kernel_step_probe(&in, &out, &rsp_at_event);
    const abi::EventRecord& r = events::last_event();

    check("every register kept", registers_kept(in, out));
    check("rsp kept", out.rsp == rsp_at_event);
    // The input has no TF, so equality here also proves that the flag did not survive the return.
    check("rflags restored, TF gone", out.rflags == in.rflags);
    check("handled once, at #DB", r.count == before + 1 && r.vector == kDebugVector);
    check("by the kernel-mode handler of its split stub", equal(events::last_handler_name(), "exception_handler_e18_kernel"));
    check("saved cs and rsp are the kernel's", (r.cs & 0xffff) == KERNEL_CS && r.rsp == rsp_at_event);
    check("saved flags with TF and DF, DF clear in the handler",
          (r.rflags & kFlagTrap) && (r.rflags & kFlagDirection) && !(r.handler_flags & kFlagDirection));
    return check.passed();
}

bool check_kernel_timer() {
    Checks check("timer interrupt");
    const RegisterFile in = probe_registers(kFlagFixed | kFlagInterrupt | kFlagDirection | kArithmeticFlags);
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = events::last_event().count;
    // Cleared before arming: a flag still set from an earlier run would end the wait before the
    // interrupt came.
    kernel_timer_flag = 0;
    events::arm_kernel_timer(&kernel_timer_flag, addr(kernel_timer_probe_wait), addr(kernel_timer_probe_resume));
    kernel_timer_probe(&in, &out, &rsp_at_event);
    const abi::EventRecord& r = events::last_event();

    check("every register kept", registers_kept(in, out));
    check("rsp kept", out.rsp == rsp_at_event);
    // The input flags are 0xed7; without the arithmetic flags 0x602 must remain: IF, DF and bit 1.
    check("rflags restored (its compare leaves the arithmetic flags clear)",
          out.rflags == (in.rflags & ~kArithmeticFlags));
    check("handled once, at the timer's vector", r.count == before + 1 && r.vector == gates::kTimerVector);
    check("saved cs and rsp are the kernel's", (r.cs & 0xffff) == KERNEL_CS && r.rsp == rsp_at_event);
    check("it struck the waiting loop", r.rip >= addr(kernel_timer_probe_wait) && r.rip < addr(kernel_timer_probe_resume));
    check("saved flags with DF, DF clear in the handler",
          (r.rflags & kFlagDirection) && !(r.handler_flags & kFlagDirection));
    return check.passed();
}

bool check_kernel_nmi(bool nested) {
    Checks check(nested ? "nested NMI" : "NMI");
    RegisterFile in = probe_registers(kFlagFixed | kFlagDirection | kArithmeticFlags);
    // Must follow probe_registers, which fills rax with the pattern. registers_kept then compares
    // this new value as word 0.
    in.rax = apic::icr_low();
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t breakpoints = events::last_event().count;
    kernel_nmi_flag = 0;
    // The expectation is set before the probe runs, since a clear IF cannot hold back an NMI once
    // it is sent.
    nmi::expect(nested);
    apic::aim_self_nmi();
    kernel_nmi_probe(&in, &out, &rsp_at_event);
    const nmi::Record& r = nmi::record();
    const std::uint64_t top = addr(nmi_stack_top);

    check("every register kept", registers_kept(in, out));
    check("rsp kept", out.rsp == rsp_at_event);
    check("rflags restored (its compare leaves the arithmetic flags clear)",
          out.rflags == (in.rflags & ~kArithmeticFlags));
    check(nested ? "nmi_handler ran twice: the nested NMI made its pass run once more" : "nmi_handler ran once",
          r.passes == (nested ? 2u : 1u));
    // Starting from the pass count keeps an empty loop from counting as success.
    bool frames = r.passes > 0, flags = r.passes > 0;
    for (unsigned i = 0; i < r.passes && i < nmi::kMaxPasses; ++i) {
        const nmi::Pass& p = r.pass[i];
        // Both passes of a nested run must show the same frame address and a copy of the probe's
        // own frame, so the second NMI may not have overwritten what the first returns to. The RIP
        // range includes the resume address, unlike the timer check's.
        frames = frames && p.frame == top + NMI_FRAME && p.code == 0 &&
                 p.copy.entry_code == static_cast<std::uint64_t>(entry::kEntryCodeNone) &&
                 (p.copy.cs & 0xffff) == KERNEL_CS && p.copy.rsp == rsp_at_event &&
                 p.copy.rip >= addr(kernel_nmi_probe_wait) && p.copy.rip <= addr(kernel_nmi_probe_resume);
        flags = flags && (p.copy.rflags & kFlagDirection) && !(p.flags & kFlagDirection);
    }
    check("each pass: the frame at the NMI stack's top - 0x108, RSI 0, the probe's kept frame", frames);
    check("saved flags with DF, DF clear in the handler", flags);
    // The processor holds back further NMIs until an IRET. The breakpoint's return supplies one
    // while the first NMI is still being handled, so the pending NMI strikes at
    // nmi_breakpoint_resume. Testing for two passes first keeps pass[1] from being read when it
    // was not recorded.
    if (nested)
        check("the second NMI arrived on top of the first one's handler, after the breakpoint that ended the hold",
              events::last_event().count == breakpoints + 1 && events::last_event().vector == 3 && r.passes == 2 &&
                  r.pass[1].latest_rip == addr(nmi_breakpoint_resume));
    check("the NMI stack idle afterwards", *reinterpret_cast<const std::uint64_t*>(top + NMI_BUSY_FLAG) == 0);
    return check.passed();
}

}  // namespace kernel
