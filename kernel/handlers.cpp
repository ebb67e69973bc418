// The core's handlers for the layer's descriptor-table stubs.
//
// Each stub calls exactly one of these with the frame (and, for the stubs
// that take one, the code: the processor's error code or the vector), with
// interrupts disabled and the kernel's GS base and page tables in force, and
// resumes from the frame as the handler leaves it.
//
// An exception is resumed only where the user program has said it will raise
// it (kExpectEvent): the handler records it, moves rip to the resume place
// the program named, and returns.  A 32-bit SYSCALL or SYSENTER that the
// processor refuses (#UD or #GP) is said on the serial port and skipped, the
// caller getting abi::kEntryNotOffered in EAX.  The APIC timer is armed for a stretch of
// code that waits for it: a strike there is recorded and sets the waiter's
// flag, a strike elsewhere (the host may run the machine late) arms the timer
// again.  While the program has asked for it (kSingleStep), single-step
// traps are counted and resumed: at privilege level 0 only inside the
// layer's block (SYSENTER keeps TF up to sysenter32_entry's flags reset), at
// level 3 only in the user image.  A fault of gs_selector_load is resumed
// where the fault-fixup table sends it.  A fault of the layer's IRET arrives
// with the frame that rebuild_iret_fault_frame made of it (trap.cpp says
// what that is), and its handler only completes it.  Every other event is
// reported, and the machine stops.
#include "events.h"

#include <cstdint>

#include "apic.h"
#include "cpu.h"
#include "entry/frame.h"
#include "entry/selectors.h"
#include "gates.h"
#include "serial.h"

extern "C" char entry_block_start[], entry_block_end[], sysenter32_entry[];
extern "C" char gs_selector_load[], set_user_gs_selector_recovery[];
extern "C" char user_image_start[], user_image_end[];

namespace kernel::events {

namespace {

using entry::EntryFrame;

constexpr std::uint64_t kNoCode = ~0ull;

// An event named beforehand: its vector, the RIP its frame will carry (the
// instruction's own for a fault, the next one's for a trap), the privilege
// level it comes from, and where it resumes.
struct Expected {
    std::uint64_t vector = 0, saved_rip = 0, resume = 0;
    bool from_user = true;
    bool armed = false;
};

constexpr std::uint32_t kTimerTicks = 1000000;

struct TimerWait {
    volatile std::uint8_t* flag = nullptr;
    std::uint64_t begin = 0, end = 0;  // the code that waits
};

struct SingleStep {
    bool armed = false;
    abi::SingleStepRecord record{};
};

// The core's fault-fixup table: a kernel-mode fault at `fault` resumes at
// `resume`, the frame otherwise unchanged.
struct Fixup {
    const char* fault;
    const char* resume;
};
const Fixup kFixups[] = {{gs_selector_load, set_user_gs_selector_recovery}};

Expected expected;
abi::EventRecord last{};
const char* last_handler = "";
TimerWait timer;
SingleStep single_step;
std::uint64_t fixups_taken = 0;
RefusedReturn refused{};

void record(unsigned vector, std::uint64_t code, const EntryFrame& f) {
    last.vector = vector;
    last.code = code;
    last.road = 0;
    last.rip = f.rip;
    last.cs = f.cs;
    last.rflags = f.rflags;
    last.rsp = f.rsp;
    last.ss = f.ss;
    last.cr2 = vector == 14 ? cpu::read_cr2() : 0;
    last.handler_flags = cpu::read_rflags();
    ++last.count;
}

[[noreturn]] void unexpected(const char* vectors, unsigned vector, std::uint64_t code, const EntryFrame& f) {
    serial::write("panic: vector ");
    serial::write(vectors);
    serial::write(" (");
    serial::write(gates::vector_name(vector));
    serial::write(")");
    if (code != kNoCode) {
        serial::write(" error ");
        serial::hex(code);
    }
    serial::write(" rip ");
    serial::hex(f.rip);
    serial::write(" cs ");
    serial::hex(f.cs);
    serial::write(" rsp ");
    serial::hex(f.rsp);
    if (vector == 14) {
        serial::write(" cr2 ");
        serial::hex(cpu::read_cr2());
    }
    serial::put('\n');
    cpu::exit_machine(cpu::kStatusPanic);
}

bool raised_where_expected(unsigned vector, const EntryFrame& f) {
    return expected.armed && expected.vector == vector && ((f.cs & 3) != 0) == expected.from_user &&
           f.rip == expected.saved_rip;
}

// The instruction at a 32-bit user RIP, when it is SYSCALL or SYSENTER.
const char* system_call_instruction(const EntryFrame& f) {
    // The user image lies below the marker page.
    if ((f.cs & 0xffff) != USER32_CS || f.rip < abi::kImageBase || f.rip + 2 > abi::kMarkerAddress) return nullptr;
    const auto* b = reinterpret_cast<const volatile std::uint8_t*>(f.rip);
    if (b[0] != 0x0f) return nullptr;
    return b[1] == 0x05 ? "SYSCALL" : b[1] == 0x34 ? "SYSENTER" : nullptr;
}

bool within(std::uint64_t rip, const char* begin, const char* end) { return rip >= addr(begin) && rip < addr(end); }

// DR6.BS: the trap is a single step.
bool single_step_trap(unsigned vector) {
    if (vector != 1) return false;
    std::uint64_t dr6;
    asm volatile("movq %%dr6, %0" : "=r"(dr6));
    asm volatile("movq %0, %%dr6" : : "r"(0xffff0ff0ull));  // its bits are sticky
    return dr6 & (1 << 14);
}

bool stepped(unsigned vector, const EntryFrame& f) {
    if (!single_step.armed || !single_step_trap(vector)) return false;
    abi::SingleStepRecord& r = single_step.record;
    if ((f.cs & 3) == 0) {
        if (!within(f.rip, entry_block_start, entry_block_end)) return false;
        if (r.kernel_traps++ == 0) r.first_kernel_rip_is_sysenter32_entry = f.rip == addr(sysenter32_entry);
        return true;
    }
    const std::uint64_t image_size = addr(user_image_end) - addr(user_image_start);
    if (f.rip < abi::kImageBase || f.rip >= abi::kImageBase + image_size) return false;
    ++r.user_traps;
    return true;
}

bool fixed_up(EntryFrame& f) {
    if ((f.cs & 3) != 0) return false;
    for (const Fixup& x : kFixups) {
        if (f.rip != addr(x.fault)) continue;
        f.rip = addr(x.resume);
        ++fixups_taken;
        return true;
    }
    return false;
}

// The frame that rebuild_iret_fault_frame made, reaching its stub's handler:
// the program learns why in RAX.
bool refused_return_completed(unsigned vector, std::uint64_t code, EntryFrame& f) {
    if (refused.frame != &f) return false;
    refused.frame = nullptr;
    record(vector, code, f);
    last.rip = refused.rip;
    last.cs = refused.cs;
    last.ss = refused.ss;
    last.rsp = refused.rsp;
    last.road = refused.road;
    f.rax = abi::refused_return_code(vector, code);
    return true;
}

// A single step that was asked for ends here: TF goes from the frame.
void exception(const char* handler, const char* vectors, unsigned vector, std::uint64_t code, EntryFrame* f) {
    if (refused_return_completed(vector, code, *f) || fixed_up(*f) || stepped(vector, *f)) return;
    if (raised_where_expected(vector, *f)) {
        record(vector, code, *f);
        last_handler = handler;
        expected.armed = false;
        f->rip = expected.resume;
        if (vector == 1) f->rflags &= ~cpu::kFlagTf;
        return;
    }
    const char* refused = vector == 6 || vector == 13 ? system_call_instruction(*f) : nullptr;
    if (!refused) unexpected(vectors, vector, code, *f);
    serial::write("boot message: ");
    serial::write(refused);
    serial::write(" from a 32-bit code segment is not offered here (");
    serial::write(gates::vector_name(vector));
    serial::write(" at rip ");
    serial::hex(f->rip);
    serial::write("); its checks are left out\n");
    f->rax = abi::kEntryNotOffered;
    f->rip += 2;
}

}  // namespace

std::int64_t expect(const EntryFrame& f) {
    expected = {f.rdi, f.rsi, f.rdx, true, true};
    return 0;
}

void expect_in_kernel(unsigned vector, std::uint64_t saved_rip, std::uint64_t resume) {
    expected = {vector, saved_rip, resume, false, true};
}

const char* last_handler_name() { return last_handler; }

std::int64_t copy_record(const EntryFrame& f, bool (*user_writable)(std::uint64_t, std::uint64_t)) {
    if (!user_writable(f.rdi, sizeof last)) return abi::kBadAddress;
    *reinterpret_cast<abi::EventRecord*>(f.rdi) = last;
    return 0;
}

std::int64_t arm_timer(const EntryFrame& f, bool (*user_writable)(std::uint64_t, std::uint64_t)) {
    if (!user_writable(f.rdi, 1) || f.rsi >= f.rdx) return abi::kBadAddress;
    arm_kernel_timer(reinterpret_cast<volatile std::uint8_t*>(f.rdi), f.rsi, f.rdx);
    return 0;
}

void arm_kernel_timer(volatile std::uint8_t* flag, std::uint64_t begin, std::uint64_t end) {
    timer = {flag, begin, end};
    apic::arm_one_shot(gates::kTimerVector, kTimerTicks);
}

const abi::EventRecord& last_event() { return last; }

void record_event(unsigned vector, const EntryFrame& f) { record(vector, kNoCode, f); }

void rebuilt(const RefusedReturn& r) { refused = r; }

std::int64_t single_step_call(const EntryFrame& f, UserWritable user_writable) {
    if (f.rdi) {
        single_step = {true, {}};
        return 0;
    }
    if (!user_writable(f.rsi, sizeof(abi::SingleStepRecord))) return abi::kBadAddress;
    single_step.armed = false;
    *reinterpret_cast<abi::SingleStepRecord*>(f.rsi) = single_step.record;
    return 0;
}

std::uint64_t fixups() { return fixups_taken; }

}  // namespace kernel::events

using kernel::events::exception;
using kernel::events::kNoCode;
using entry::EntryFrame;

// The timer sets the flag it was armed with; a spurious interrupt of the APIC
// is taken and nothing else done (it asks for no end of interrupt).
extern "C" void device_interrupt_handler(EntryFrame* f, std::uint64_t code) {
    const unsigned vector = code & 0xff;
    if (vector != kernel::gates::kTimerVector) kernel::events::unexpected("0x20-0xea", vector, kNoCode, *f);
    auto& timer = kernel::events::timer;
    kernel::apic::end_of_interrupt();
    if (!timer.flag) return;
    if (f->rip < timer.begin || f->rip >= timer.end) {
        kernel::apic::arm_one_shot(vector, kernel::events::kTimerTicks);
        return;
    }
    kernel::events::record(vector, kNoCode, *f);
    *timer.flag = 1;
    timer.flag = nullptr;
}

extern "C" void high_vector_handler(EntryFrame* f, std::uint64_t code) {
    const unsigned vector = code & 0xff;
    if (vector != kernel::gates::kSpuriousVector) kernel::events::unexpected("0xeb-0xfe", vector, kNoCode, *f);
}

#define EXCEPTION(name, vectors, vector) \
    extern "C" void name(EntryFrame* f) { exception(#name, vectors, vector, kNoCode, f); }
#define CODE_EXCEPTION(name, vectors, vector) \
    extern "C" void name(EntryFrame* f, std::uint64_t code) { exception(#name, vectors, vector, code, f); }

EXCEPTION(exception_handler_e01, "0x0", 0)
EXCEPTION(exception_handler_e02, "0x14", 20)
EXCEPTION(exception_handler_e03, "0x1c", 28)
EXCEPTION(exception_handler_e04, "0x4", 4)
EXCEPTION(exception_handler_e05, "0x5", 5)
EXCEPTION(exception_handler_e06, "0x6", 6)
EXCEPTION(exception_handler_e07, "0x7", 7)
EXCEPTION(exception_handler_e08, "0x9", 9)
CODE_EXCEPTION(exception_handler_e09, "0xa", 10)
CODE_EXCEPTION(exception_handler_e10, "0xb", 11)
CODE_EXCEPTION(exception_handler_e11, "0xc", 12)
CODE_EXCEPTION(exception_handler_e12, "0xd", 13)
CODE_EXCEPTION(exception_handler_e13, "0xe", 14)
EXCEPTION(exception_handler_e14, "0xf", 15)
EXCEPTION(exception_handler_e15, "0x3", 3)
CODE_EXCEPTION(exception_handler_e16, "0x11, 0x15, 0x1d or 0x1e", 17)
EXCEPTION(exception_handler_e17, "0x10", 16)
EXCEPTION(exception_handler_e18_kernel, "0x1", 1)
EXCEPTION(exception_handler_e18_user, "0x1", 1)
EXCEPTION(exception_handler_e19, "0x13", 19)
EXCEPTION(exception_handler_e20_kernel, "0x12", 18)
EXCEPTION(exception_handler_e20_user, "0x12", 18)
CODE_EXCEPTION(exception_handler_e21, "0x8", 8)
EXCEPTION(system_vector_handler_s01, "0x16", 22)
EXCEPTION(system_vector_handler_s02, "0x17", 23)
EXCEPTION(system_vector_handler_s03, "0x18", 24)
EXCEPTION(system_vector_handler_s04, "0x19", 25)
EXCEPTION(system_vector_handler_s05, "0x1a", 26)
EXCEPTION(system_vector_handler_s06, "0x1b", 27)
EXCEPTION(system_vector_handler_s07, "0x1f", 31)
// No gate leads to these.
EXCEPTION(system_vector_handler_s08, "none", 32)
EXCEPTION(system_vector_handler_s09, "none", 32)
EXCEPTION(system_vector_handler_s10, "none", 32)
EXCEPTION(system_vector_handler_s11, "none", 32)
EXCEPTION(system_vector_handler_s12, "none", 32)
EXCEPTION(system_vector_handler_s13, "none", 32)
EXCEPTION(system_vector_handler_s14, "none", 32)
EXCEPTION(system_vector_handler_s15, "none", 32)
