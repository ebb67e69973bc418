// The kernel's own check of the APIC timer, at boot: it interrupts kernel
// code (privilege level 0, on the kernel's stack) through a device vector
// stub, and the interrupted code goes on with every register as it was.
// Reported on the serial port as the user program's checks are.
#include "event_checks.h"

#include <cstdint>

#include "entry/selectors.h"
#include "events.h"
#include "gates.h"
#include "layout.h"
#include "serial.h"
#include "user/registers.h"

extern "C" {
void kernel_timer_probe(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_event);
extern char kernel_timer_probe_wait[], kernel_timer_probe_resume[];
extern volatile std::uint8_t kernel_timer_flag;
}

namespace kernel {

namespace {

constexpr std::uint64_t kFlagInterrupt = 0x200, kFlagDirection = 0x400, kFlagFixed = 0x2;
constexpr std::uint64_t kArithmeticFlags = 0x8d5;

unsigned failures = 0;

void check(const char* what, bool passed) {
    serial::write("check kernel timer interrupt: ");
    serial::write(what);
    serial::write(passed ? ": pass\n" : ": FAIL\n");
    if (!passed) ++failures;
}

}  // namespace

bool check_kernel_timer() {
    RegisterFile in{};
    std::uint64_t* words = &in.rax;
    for (unsigned i = 0; i < 16; ++i) words[i] = 0x6b6b000000000000 ^ (std::uint64_t{i} << 32) ^ (0x2545f491u * (i + 1));
    in.rflags = kFlagFixed | kFlagInterrupt | kFlagDirection | kArithmeticFlags;
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = events::last_event().count;
    kernel_timer_flag = 0;
    events::arm_kernel_timer(&kernel_timer_flag, addr(kernel_timer_probe_wait), addr(kernel_timer_probe_resume));
    kernel_timer_probe(&in, &out, &rsp_at_event);
    const abi::EventRecord& r = events::last_event();

    const std::uint64_t* a = &in.rax;
    const std::uint64_t* b = &out.rax;
    bool kept = true;
    for (unsigned i = 0; i < 16; ++i)
        if (i != 7 && a[i] != b[i]) kept = false;
    check("every register kept", kept);
    check("rsp kept", out.rsp == rsp_at_event);
    check("rflags restored (its compare leaves the arithmetic flags clear)",
          out.rflags == (in.rflags & ~kArithmeticFlags));
    check("handled once, at the timer's vector", r.count == before + 1 && r.vector == gates::kTimerVector);
    check("saved cs and rsp are the kernel's", (r.cs & 0xffff) == KERNEL_CS && r.rsp == rsp_at_event);
    check("it struck the waiting loop", r.rip >= addr(kernel_timer_probe_wait) && r.rip < addr(kernel_timer_probe_resume));
    check("saved flags with DF, DF clear in the handler",
          (r.rflags & kFlagDirection) && !(r.handler_flags & kFlagDirection));
    return failures == 0;
}

}  // namespace kernel
