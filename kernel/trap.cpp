#include "trap.h"

#include "cpu.h"
#include "cpu_setup.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "events.h"
#include "layout.h"
#include "entry/frame.h"
#include "serial.h"
#include "user_abi.h"

namespace kernel {

void panic(const char* message) {
    serial::write("panic: ");
    serial::write(message);
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

}  // namespace kernel

using namespace kernel;

// The core's side of common_exception_entry.  This kernel's handlers are
// short, never block and never switch tasks, so every frame stays where the
// stub built it: for an event from user mode on the trampoline stack (or the
// gate's own stack), which the user copy of the page tables maps.
extern "C" entry::EntryFrame* relocate_frame(entry::EntryFrame* frame) { return frame; }

extern "C" char iret_instruction[], trampoline_stack_bottom[], trampoline_stack_top[];
extern "C" char task_kernel_stack_bottom[], task_kernel_stack_top[];

namespace {

std::uint64_t recovery_rip = 0;

// The flags a user program may hold; IF is always set on the way back.
constexpr std::uint64_t kUserFlags = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x100 | 0x400 | 0x800 | 0x4000 | 0x40000 |
                                     0x200000;

bool lies_in(std::uint64_t p, std::uint64_t begin, std::uint64_t end) {
    return p >= begin && p <= end - 5 * sizeof(std::uint64_t);
}

// Where the refused IRET's frame lay, which tells the road it took.
std::uint64_t road_of(std::uint64_t rsp) {
    if (lies_in(rsp, addr(task_kernel_stack_bottom), addr(task_kernel_stack_top))) return abi::kRoadFrameStack;
    if (lies_in(rsp, addr(trampoline_stack_bottom), addr(trampoline_stack_top))) return abi::kRoadTrampoline;
    if (lies_in(rsp, ldt_view(0), ldt_view(0) + kLdtViewWindowSize)) return abi::kRoadLdtView;
    return 0;
}

[[noreturn]] void refuse_rebuild(const char* why, const entry::EntryFrame& f) {
    serial::write("panic: rebuild_iret_fault_frame: ");
    serial::write(why);
    serial::write("; rip ");
    serial::hex(f.rip);
    serial::write(", the IRET frame at ");
    serial::hex(f.rsp);
    serial::write(", error ");
    serial::hex(f.entry_code);
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

}  // namespace

std::int64_t kernel::set_recovery(std::uint64_t rip) {
    recovery_rip = rip;
    return 0;
}

// A fault of the layer's IRET: every general register holds the user value
// that the IRET was to resume with, and the frame's rsp slot points at the
// five words it refused.  The kernel's answer: the user program goes on at
// the recovery address it registered (kSetRecovery), in 64-bit mode on the
// refused frame's stack pointer and flags, every other register as it was,
// and RAX saying why (the vector and error code, which the stub's handler
// adds).  The frame is rebuilt in place: the IRET's faults have stacks of
// their own.  Without a registered recovery the machine stops.
extern "C" entry::EntryFrame* rebuild_iret_fault_frame(entry::EntryFrame* frame) {
    if (frame->rip != addr(iret_instruction)) refuse_rebuild("rip is not the full address of iret_instruction", *frame);
    if (cpu::rdmsr(MSR_GS_BASE) != per_cpu_base_table[0]) refuse_rebuild("the kernel GS base is not in force", *frame);
    if (cpu::read_cr3() & 0x1000) refuse_rebuild("the user copy of the page tables is in force", *frame);
    const std::uint64_t road = road_of(frame->rsp);
    if (!road) refuse_rebuild("the IRET frame lies on none of the roads to user mode", *frame);
    if (!recovery_rip) refuse_rebuild("the user program registered no recovery", *frame);
    const auto* w = reinterpret_cast<const std::uint64_t*>(frame->rsp);
    const std::uint64_t rip = w[0], cs = w[1], rflags = w[2], rsp = w[3], ss = w[4];
    if ((cs & 3) == 0) refuse_rebuild("the refused frame goes to kernel mode", *frame);
    kernel::events::rebuilt({frame, rip, cs, rsp, ss, road});
    frame->rip = recovery_rip;
    frame->cs = USER_CS;
    frame->rflags = (rflags & kUserFlags) | cpu::kFlagIf | 0x2;
    frame->rsp = rsp;
    frame->ss = USER_DS;
    return frame;
}
