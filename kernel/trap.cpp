#include "trap.h"

#include "cpu.h"
#include "entry/frame.h"
#include "entry/selectors.h"
#include "serial.h"
#include "user_abi.h"

namespace kernel {

namespace {

constexpr const char* kExceptionNames[32] = {
    "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "coprocessor segment overrun",
    "#TS", "#NP", "#SS", "#GP", "#PF", "reserved", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
    "reserved", "reserved", "reserved", "reserved", "reserved", "reserved", "#HV", "#VC", "#SX", "reserved",
};

bool has_error_code(std::uint64_t v) {
    return v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21 || v == 29 || v == 30;
}

// The instruction at a 32-bit user RIP, when it is SYSCALL or SYSENTER.
const char* system_call_instruction(const TrapFrame& f) {
    // The user image lies below the marker page.
    if ((f.cs & 0xffff) != USER32_CS || f.rip < abi::kImageBase || f.rip + 2 > abi::kMarkerAddress) return nullptr;
    const auto* b = reinterpret_cast<const volatile std::uint8_t*>(f.rip);
    if (b[0] != 0x0f) return nullptr;
    return b[1] == 0x05 ? "SYSCALL" : b[1] == 0x34 ? "SYSENTER" : nullptr;
}

}  // namespace

void panic(const char* message) {
    serial::write("panic: ");
    serial::write(message);
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

}  // namespace kernel

using namespace kernel;

extern "C" void trap_handler(TrapFrame* f) {
    const char* instruction = f->vector == 6 || f->vector == 13 ? system_call_instruction(*f) : nullptr;
    if (!instruction) trap_panic(f);
    serial::write("boot message: ");
    serial::write(instruction);
    serial::write(" from a 32-bit code segment is not offered here (");
    serial::write(kExceptionNames[f->vector]);
    serial::write(" at rip ");
    serial::hex(f->rip);
    serial::write("); its checks are left out\n");
    f->rax = abi::kEntryNotOffered;
    f->rip += 2;
}

extern "C" void trap_panic(const TrapFrame* f) {
    serial::write("panic: vector ");
    serial::hex(f->vector);
    serial::write(" (");
    serial::write(f->vector < 32 ? kExceptionNames[f->vector] : "interrupt");
    serial::write(")");
    if (has_error_code(f->vector)) {
        serial::write(" error ");
        serial::hex(f->error_code);
    }
    serial::write(" rip ");
    serial::hex(f->rip);
    serial::write(" cs ");
    serial::hex(f->cs);
    serial::write(" rsp ");
    serial::hex(f->rsp);
    if (f->vector == 14) {
        serial::write(" cr2 ");
        serial::hex(cpu::read_cr2());
    }
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

// The core's side of common_exception_entry.  This kernel's gates do not lead
// through the layer's stubs yet, so the frames stay where the stubs build
// them, and no fault of the layer's IRET can reach the core: should one
// arrive, the kernel stops with a report rather than resume from a frame it
// has not rebuilt.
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
