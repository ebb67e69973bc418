#include "trap.h"

#include "cpu.h"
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
// gate's own stack), which the user copy of the page tables maps.  No fault
// of the layer's IRET is recovered from yet: should one arrive, the kernel
// stops with a report rather than resume from a frame it has not rebuilt.
extern "C" entry::EntryFrame* relocate_frame(entry::EntryFrame* frame) { return frame; }

extern "C" entry::EntryFrame* rebuild_iret_fault_frame(entry::EntryFrame* frame) {
    serial::write("panic: rebuild_iret_fault_frame: a fault of the layer's IRET, which this kernel does not "
                  "recover from; the IRET frame was at ");
    serial::hex(frame->rsp);
    serial::write(", error ");
    serial::hex(frame->entry_code);
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}
