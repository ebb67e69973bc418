// Events that the kernel takes from user code and resumes, each checked by
// its register probe: a breakpoint, an invalid opcode, a page fault and a
// general-protection fault (the program names each to the kernel first,
// and where to resume), and the APIC timer's interrupt.  After each, every
// register is as the probe loaded it, and the kernel's record of the event
// shows the frame it found: the saved RIP, CS, RSP and flags (DF set, as the
// probe left it), and DF clear in its handler.
#include <cstddef>
#include <cstdint>

#include "checks.h"
#include "registers.h"
#include "user_abi.h"

extern "C" {
#define PROBE(name) \
    void name(const RegisterFile* in, RegisterFile* out, std::uint64_t* rsp_at_event); \
    extern char name##_event[], name##_resume[];
PROBE(breakpoint_probe)
PROBE(invalid_opcode_probe)
PROBE(page_fault_probe)
PROBE(general_protection_probe)
PROBE(timer_probe)
PROBE(nmi_probe)
#undef PROBE
extern volatile std::uint8_t timer_probe_flag, nmi_probe_flag;
}

namespace user {

namespace {

constexpr std::uint64_t kFlagInterrupt = 0x200, kFlagDirection = 0x400, kFlagAlignment = 0x40000, kFlagFixed = 0x2;
constexpr std::uint64_t kArithmeticFlags = 0x8d5;  // CF, PF, AF, ZF, SF, OF
constexpr std::uint64_t kProbeFlags = kFlagFixed | kFlagInterrupt | kFlagDirection | kFlagAlignment | kArithmeticFlags;
constexpr std::uint64_t kNoCode = ~0ull;
constexpr std::uint64_t kUnmappedAddress = 0x10000000;
constexpr std::uint64_t kUserCs = 0x33, kUserDs = 0x2b;

using Probe = void (*)(const RegisterFile*, RegisterFile*, std::uint64_t*);

struct EventCase {
    const char* name;
    Probe probe;
    const char* event;   // the instruction that raises it
    const char* resume;  // where the kernel resumes
    std::uint64_t vector, code;
    bool trap;  // saves the address after the instruction
};

const EventCase kCases[] = {
    {"breakpoint", breakpoint_probe, breakpoint_probe_event, breakpoint_probe_resume, 3, kNoCode, true},
    {"invalid opcode", invalid_opcode_probe, invalid_opcode_probe_event, invalid_opcode_probe_resume, 6, kNoCode,
     false},
    {"page fault", page_fault_probe, page_fault_probe_event, page_fault_probe_resume, 14, 0x6, false},
    {"general-protection fault", general_protection_probe, general_protection_probe_event,
     general_protection_probe_resume, 13, 0, false},
};

// Every register but RSP as loaded; names those that differ.
bool registers_kept(const RegisterFile& in, const RegisterFile& out, Name& name) {
    static constexpr const char* kNames[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    const std::uint64_t* a = &in.rax;
    const std::uint64_t* b = &out.rax;
    bool all = true;
    for (unsigned i = 0; i < 16; ++i) {
        if (i == 7 || a[i] == b[i]) continue;
        name << (all ? " (differ:" : "") << " " << kNames[i];
        all = false;
    }
    if (!all) name << ")";
    return all;
}

void check_resumed(Checks& checks, const char* what, const RegisterFile& in, const RegisterFile& out,
                   std::uint64_t rsp_at_event, std::uint64_t flags_after) {
    Name kept;
    kept << what << ": every register kept";
    checks.report(kept, registers_kept(in, out, kept));
    checks.report(Name() << what << ": rsp kept", out.rsp == rsp_at_event);
    checks.report(Name() << what << ": rflags restored", out.rflags == flags_after);
}

void check_record(Checks& checks, const char* what, const abi::EventRecord& r, std::uint64_t count_before,
                  std::uint64_t vector, std::uint64_t code, std::uint64_t rsp_at_event) {
    checks.report(Name() << what << ": handled once by the kernel", r.count == count_before + 1);
    checks.report(Name() << what << ": vector", r.vector == vector);
    checks.report(Name() << what << ": error code", r.code == code);
    checks.report(Name() << what << ": saved cs, ss and rsp",
                  (r.cs & 0xffff) == kUserCs && (r.ss & 0xffff) == kUserDs && r.rsp == rsp_at_event);
    checks.report(Name() << what << ": saved flags with DF, DF clear in the handler",
                  (r.rflags & kFlagDirection) && !(r.handler_flags & kFlagDirection));
}

void run_exception(Checks& checks, const EventCase& c, unsigned index) {
    const RegisterFile in = probe_registers(index);
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = last_event().count;
    const auto event = reinterpret_cast<std::uint64_t>(c.event);
    const auto resume = reinterpret_cast<std::uint64_t>(c.resume);
    call3(abi::kExpectEvent, c.vector, c.trap ? resume : event, resume);
    c.probe(&in, &out, &rsp_at_event);
    const abi::EventRecord r = last_event();

    check_resumed(checks, c.name, in, out, rsp_at_event, in.rflags);
    check_record(checks, c.name, r, before, c.vector, c.code, rsp_at_event);
    checks.report(Name() << c.name << ": saved rip", r.rip == (c.trap ? resume : event));
    if (c.vector == 14) checks.report(Name() << c.name << ": cr2", r.cr2 == kUnmappedAddress);
}

// An event the kernel arms to strike a probe's waiting loop: the APIC timer,
// or an NMI that the kernel has the legacy timer send through the local APIC.
// It may strike at either instruction of the loop, which leaves the flags of
// its compare (1 against 0: all arithmetic flags clear).
struct ArmedEvent {
    const char* what;
    std::uint64_t arm_call;
    std::uint8_t vector;
    Probe probe;
    volatile std::uint8_t* flag;
    const char* wait;    // the loop
    const char* resume;  // the first instruction after it
};

void run_armed(Checks& checks, unsigned index, const ArmedEvent& e) {
    const RegisterFile in = probe_registers(index);
    RegisterFile out{};
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = last_event().count;
    *e.flag = 0;
    const auto wait = reinterpret_cast<std::uint64_t>(e.wait);
    const auto resume = reinterpret_cast<std::uint64_t>(e.resume);
    call3(e.arm_call, reinterpret_cast<std::uint64_t>(e.flag), wait, resume);
    e.probe(&in, &out, &rsp_at_event);
    const abi::EventRecord r = last_event();

    check_resumed(checks, e.what, in, out, rsp_at_event, in.rflags & ~kArithmeticFlags);
    check_record(checks, e.what, r, before, e.vector, kNoCode, rsp_at_event);
    checks.report(Name() << e.what << ": it struck the waiting loop", r.rip >= wait && r.rip < resume);
}

}  // namespace

RegisterFile probe_registers(unsigned index) {
    RegisterFile r{};
    std::uint64_t* words = &r.rax;
    for (unsigned i = 0; i < 16; ++i)
        words[i] = 0x5e5e000000000000 ^ (static_cast<std::uint64_t>(index) << 40) ^
                   (static_cast<std::uint64_t>(i) << 32) ^ (0x61c88647u * (i + 1 + 16 * index));
    r.rflags = kProbeFlags;
    return r;
}

void run_event_checks(Checks& checks) {
    unsigned index = 0;
    for (const EventCase& c : kCases) run_exception(checks, c, index++);
    run_armed(checks, index++, {"timer interrupt of user code", abi::kArmTimer, 0x30, timer_probe,
                                &timer_probe_flag, timer_probe_event, timer_probe_resume});
    run_armed(checks, index, {"NMI of user code", abi::kArmNmi, 2, nmi_probe, &nmi_probe_flag, nmi_probe_event,
                              nmi_probe_resume});
}

}  // namespace user
