// The core's handlers for the layer's descriptor-table stubs.
//
// Each stub calls exactly one of these with the frame (and, for the stubs
// that take one, the code: the processor's error code or the vector) with
// interrupts disabled and the kernel's GS base and page tables in force.
// None of the events is expected yet: each handler reports the event and
// stops the machine.
#include <cstdint>

#include "cpu.h"
#include "entry/frame.h"
#include "serial.h"

namespace {

using entry::EntryFrame;
using namespace kernel;

[[noreturn]] void unexpected(const char* handler, const EntryFrame* f, const std::uint64_t* code) {
    serial::write("panic: ");
    serial::write(handler);
    if (code) {
        serial::write(" code ");
        serial::hex(*code);
    }
    serial::write(" rip ");
    serial::hex(f->rip);
    serial::write(" cs ");
    serial::hex(f->cs);
    serial::write(" rsp ");
    serial::hex(f->rsp);
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

}  // namespace

#define HANDLER(name) \
    extern "C" void name(EntryFrame* f) { unexpected(#name, f, nullptr); }
#define CODE_HANDLER(name) \
    extern "C" void name(EntryFrame* f, std::uint64_t code) { unexpected(#name, f, &code); }

HANDLER(exception_handler_e01)
HANDLER(exception_handler_e02)
HANDLER(exception_handler_e03)
HANDLER(exception_handler_e04)
HANDLER(exception_handler_e05)
HANDLER(exception_handler_e06)
HANDLER(exception_handler_e07)
HANDLER(exception_handler_e08)
CODE_HANDLER(exception_handler_e09)
CODE_HANDLER(exception_handler_e10)
CODE_HANDLER(exception_handler_e11)
CODE_HANDLER(exception_handler_e12)
CODE_HANDLER(exception_handler_e13)
HANDLER(exception_handler_e14)
HANDLER(exception_handler_e15)
CODE_HANDLER(exception_handler_e16)
HANDLER(exception_handler_e17)
HANDLER(exception_handler_e18_kernel)
HANDLER(exception_handler_e18_user)
HANDLER(exception_handler_e19)
HANDLER(exception_handler_e20_kernel)
HANDLER(exception_handler_e20_user)
CODE_HANDLER(exception_handler_e21)
CODE_HANDLER(device_interrupt_handler)
CODE_HANDLER(high_vector_handler)
HANDLER(system_vector_handler_s01)
HANDLER(system_vector_handler_s02)
HANDLER(system_vector_handler_s03)
HANDLER(system_vector_handler_s04)
HANDLER(system_vector_handler_s05)
HANDLER(system_vector_handler_s06)
HANDLER(system_vector_handler_s07)
HANDLER(system_vector_handler_s08)
HANDLER(system_vector_handler_s09)
HANDLER(system_vector_handler_s10)
HANDLER(system_vector_handler_s11)
HANDLER(system_vector_handler_s12)
HANDLER(system_vector_handler_s13)
HANDLER(system_vector_handler_s14)
HANDLER(system_vector_handler_s15)
