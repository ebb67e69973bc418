// nmi_handler: the core's side of an NMI, called by nmi_entry with the frame
// (RDI) and 0 (RSI), once per pass, with interrupts disabled and the kernel
// GS base and page tables in force.
//
// The kernel sends itself NMIs only for checks: its own at boot
// (event_checks.cpp), through the local APIC's ICR, and the user program's
// (kArmNmi), from the legacy timer through LINT0.  Each pass is recorded.
//
// For the kernel's checks the first pass sets the waiting probe's flag; when
// a nested NMI is asked for, it also sends a second NMI, which the processor
// holds back, and then ends the hold with a breakpoint whose handler returns:
// the second NMI arrives on top of this pass, and nmi_entry runs the handler
// once more before the probe resumes.
//
// For the user program's check the NMI must strike its waiting loop: there it
// is recorded as the last event and sets the program's byte, and the timer is
// stopped; anywhere else the timer is started again.
#include "nmi.h"

#include <cstdint>

#include "apic.h"
#include "cpu.h"
#include "entry/frame.h"
#include "entry/nmi_stack.h"
#include "events.h"
#include "user_abi.h"

extern "C" {
extern volatile std::uint8_t kernel_nmi_flag;
extern char nmi_breakpoint_resume[], nmi_stack_top[];
}

namespace kernel::nmi {

namespace {

Record record_of_passes;
bool nest_next = false;

struct UserWait {
    volatile std::uint8_t* flag = nullptr;
    std::uint64_t begin = 0, end = 0;  // the user code that waits
};
UserWait user_wait;

constexpr std::uint16_t kPicMasterCommand = 0x20, kPicMasterData = 0x21, kPicSlaveCommand = 0xa0,
                        kPicSlaveData = 0xa1;
constexpr std::uint16_t kPitChannel0 = 0x40, kPitCommand = 0x43;
constexpr std::uint16_t kPitCount = 0x4000;  // about 14 ms of the timer's 1.193182 MHz

// Channel 0 in mode 0: its output, the controller's input 0, rises once when
// the count runs out.
void start_legacy_timer() {
    kernel::cpu::outb(kPitCommand, 0x30);
    kernel::cpu::outb(kPitChannel0, kPitCount & 0xff);
    kernel::cpu::outb(kPitChannel0, kPitCount >> 8);
}

// The controller initialised afresh (which forgets the edges it latched
// while masked) with only input 0 open; the processor never acknowledges its
// output, which reaches it only as LINT0's NMI.
void arm_legacy_timer() {
    using kernel::cpu::outb;
    outb(kPicMasterCommand, 0x11);
    outb(kPicMasterData, 0x20);
    outb(kPicMasterData, 0x04);
    outb(kPicMasterData, 0x01);
    outb(kPicSlaveCommand, 0x11);
    outb(kPicSlaveData, 0x28);
    outb(kPicSlaveData, 0x02);
    outb(kPicSlaveData, 0x01);
    outb(kPicSlaveData, 0xff);
    outb(kPicMasterData, 0xfe);
    kernel::apic::lint0_as_nmi(true);
    start_legacy_timer();
}

void disarm_legacy_timer() {
    kernel::cpu::outb(kPicMasterData, 0xff);
    kernel::apic::lint0_as_nmi(false);
}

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

std::int64_t arm_for_user(const entry::EntryFrame& f, UserWritable user_writable) {
    if (!user_writable(f.rdi, 1) || f.rsi >= f.rdx) return abi::kBadAddress;
    user_wait = {reinterpret_cast<volatile std::uint8_t*>(f.rdi), f.rsi, f.rdx};
    arm_legacy_timer();
    return 0;
}

}  // namespace kernel::nmi

extern "C" void nmi_handler(entry::EntryFrame* f, std::uint64_t code) {
    using namespace kernel::nmi;
    Record& r = record_of_passes;
    const auto latest = *reinterpret_cast<const std::uint64_t*>(reinterpret_cast<std::uint64_t>(nmi_stack_top) +
                                                                 NMI_HARDWARE_RIP);
    if (r.passes < kMaxPasses)
        r.pass[r.passes] = {reinterpret_cast<std::uint64_t>(f), code, *f, kernel::cpu::read_rflags(), latest};
    ++r.passes;
    if (UserWait& w = user_wait; w.flag) {
        if ((f->cs & 3) && f->rip >= w.begin && f->rip < w.end) {
            kernel::events::record_event(2, *f);
            *w.flag = 1;
            w = {};
            disarm_legacy_timer();
        } else {
            start_legacy_timer();
        }
        return;
    }
    kernel_nmi_flag = 1;
    if (nest_next) {
        nest_next = false;
        kernel::apic::send_self_nmi();
        breakpoint();
    }
}
