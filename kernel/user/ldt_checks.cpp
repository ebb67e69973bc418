// The program's local descriptor table, and what the kernel does with it.
//
// The LDT holds a 16-bit writable stack segment: an IRET to it loads only SP,
// so the layer returns through the LdtReturnArea's second view, whose address
// carries bits 16-31 of the user stack pointer.  The checks here run 32-bit
// code on that segment with ESP = kLdtStackPointer and take a breakpoint and
// a timer interrupt there: afterwards all 32 bits of ESP, SS and every other
// register must be as they were.  Then set_user_gs_selector, through the
// kernel's kSetGs, with a valid LDT data selector, selectors whose load
// faults, and the null selector.
#include <cstdint>

#include "checks.h"
#include "registers.h"
#include "user_abi.h"

extern "C" {
extern volatile std::uint8_t timer_probe_flag;
}

namespace user {

namespace {

// The stack segment's base lies 0xf000 below this page, so SP 0xf000-0xffff
// addresses it.
alignas(4096) std::uint8_t ldt_stack_page[4096];
// The data segment's base: set_user_gs_selector's valid case reads through GS.
alignas(16) volatile std::uint64_t gs_window[2] = {0x4753205345474d31, 0x4753205345474d32};

constexpr std::uint64_t kArithmeticFlags = 0x8d5;
constexpr std::uint64_t kNoCode = ~0ull;
constexpr std::uint64_t kUser32Cs = 0x23;

constexpr std::uint64_t low32(std::uint64_t v) { return v & 0xffffffff; }

// 32-bit code loads the low halves of EAX-EBP; the events' indices follow
// event_checks.cpp's.
RegisterFile ldt_registers(unsigned index) {
    RegisterFile r = probe_registers(16 + index);
    for (std::uint64_t* w = &r.rax; w <= &r.rbp; ++w) *w = low32(*w);
    r.rsp = kLdtStackPointer;
    return r;
}

enum class LdtEvent : unsigned { breakpoint = 2, timer = 3 };  // ldt_stack_probe's ways

void run_ldt_event(Checks& checks, const char* what, LdtEvent event, unsigned index) {
    const RegisterFile in = ldt_registers(index);
    RegisterFile out = in;
    std::uint64_t rsp_at_event = 0;
    const std::uint64_t before = last_event().count;
    if (event == LdtEvent::breakpoint) {
        const auto resume = reinterpret_cast<std::uint64_t>(compat_breakpoint_resume);  // a trap: the next RIP
        call3(abi::kExpectEvent, 3, resume, resume);
    } else {
        timer_probe_flag = 0;
        call3(abi::kArmTimer, reinterpret_cast<std::uint64_t>(&timer_probe_flag),
              reinterpret_cast<std::uint64_t>(compat_timer_wait), reinterpret_cast<std::uint64_t>(compat_timer_resume));
    }
    ldt_stack_probe(&in, &out, &rsp_at_event, static_cast<unsigned>(event));
    const abi::EventRecord r = last_event();

    static constexpr const char* kNames[] = {"eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp",
                                             "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    Name kept;
    kept << what << ": every register kept, esp all 32 bits";
    bool all = true;
    const std::uint64_t* a = &in.rax;
    const std::uint64_t* b = &out.rax;
    for (unsigned i = 0; i < 16; ++i) {
        const bool same = i < 8 ? low32(a[i]) == low32(b[i]) : a[i] == b[i];
        if (same) continue;
        kept << (all ? " (differ:" : "") << " " << kNames[i];
        all = false;
    }
    if (!all) kept << ")";
    checks.report(kept, all);
    checks.report(Name() << what << ": ss the LDT stack segment", out.ss == abi::kLdtStackSelector);
    const std::uint64_t flags = event == LdtEvent::timer ? in.rflags & ~kArithmeticFlags : in.rflags;
    checks.report(Name() << what << ": eflags restored", low32(out.rflags) == low32(flags));
    const std::uint64_t vector = event == LdtEvent::timer ? 0x30 : 3;
    checks.report(Name() << what << ": handled once by the kernel, vector",
                  r.count == before + 1 && r.vector == vector && r.code == kNoCode);
    checks.report(Name() << what << ": saved cs 0x23, ss 0x07 and esp",
                  (r.cs & 0xffff) == kUser32Cs && (r.ss & 0xffff) == abi::kLdtStackSelector &&
                      low32(r.rsp) == low32(rsp_at_event) && low32(rsp_at_event) == kLdtStackPointer);
    if (event == LdtEvent::breakpoint)
        checks.report(Name() << what << ": saved eip",
                      r.rip == reinterpret_cast<std::uint64_t>(compat_breakpoint_resume));
    else
        checks.report(Name() << what << ": it struck the waiting loop",
                      r.rip >= reinterpret_cast<std::uint64_t>(compat_timer_wait) &&
                          r.rip < reinterpret_cast<std::uint64_t>(compat_timer_resume));
}

std::uint64_t gs_selector() {
    std::uint64_t v = 0;
    asm volatile("movl %%gs, %k0" : "=r"(v));
    return v & 0xffff;
}

std::int64_t set_gs(std::uint64_t selector) {
    return call3(abi::kSetGs, selector, 0, 0);
}

}  // namespace

void install_ldt(Checks& checks) {
    const auto stack_base = reinterpret_cast<std::uint64_t>(ldt_stack_page) - 0xf000;
    const auto data_base = reinterpret_cast<std::uint64_t>(gs_window);
    checks.report(Name() << "LDT installed",
                  call3(abi::kInstallLdt, stack_base, data_base, 0) == 0 &&
                      call3(abi::kSetRecovery, reinterpret_cast<std::uint64_t>(syscall_probe_return), 0, 0) == 0);
}

void run_ldt_event_checks(Checks& checks) {
    run_ldt_event(checks, "breakpoint on the LDT stack segment", LdtEvent::breakpoint, 0);
    run_ldt_event(checks, "timer interrupt on the LDT stack segment", LdtEvent::timer, 1);
}

// The kernel's call returns normally in every case; a load that faults ends
// in the null selector, and the kernel's own GS base never changes (kSetGs
// answers -5 if it did).
void run_gs_checks(Checks& checks, bool gs_base_insns) {
    {
        const char* what = "set_user_gs_selector, LDT data selector 0x0f";
        const std::int64_t fixups = set_gs(abi::kLdtDataSelector);
        checks.report(Name() << what << ": returned without a fault, kernel GS base kept", fixups == 0);
        checks.report(Name() << what << ": gs reads 0x0f", gs_selector() == abi::kLdtDataSelector);
        std::uint64_t through_gs = 0;
        asm volatile("movq %%gs:8, %0" : "=r"(through_gs));
        checks.report(Name() << what << ": a read through gs finds the descriptor's base", through_gs == gs_window[1]);
        if (gs_base_insns) {
            std::uint64_t base = 0;
            asm volatile("rdgsbase %0" : "=r"(base));
            checks.report(Name() << what << ": RDGSBASE reads the descriptor's base",
                          base == reinterpret_cast<std::uint64_t>(gs_window));
        }
    }
    struct Faulting {
        const char* what;
        std::uint64_t selector;
    };
    static constexpr Faulting kFaulting[] = {
        {"set_user_gs_selector, selector 0x27 beyond the LDT's limit", abi::kLdtBeyondLimit},
        {"set_user_gs_selector, selector 0x1f not present", abi::kLdtAbsentData},
        {"set_user_gs_selector, selector 0x0f with bits 16-63 of rdi set", 0xffff00000000000f},
    };
    for (const Faulting& f : kFaulting) {
        const bool from_valid = set_gs(abi::kLdtDataSelector) == 0 && gs_selector() == abi::kLdtDataSelector;
        const std::int64_t fixups = set_gs(f.selector);
        const bool valid = (f.selector & 0xffff) == abi::kLdtDataSelector;
        checks.report(Name() << f.what << (valid ? ": returned without a fault" : ": returned through the fault-fixup")
                             << ", kernel GS base kept",
                      fixups == (valid ? 0 : 1));
        checks.report(Name() << f.what << (valid ? ": gs reads 0x0f" : ": gs reads 0 (was 0x0f)"),
                      from_valid && gs_selector() == (valid ? abi::kLdtDataSelector : 0));
    }
    const std::int64_t fixups = set_gs(0);
    checks.report(Name() << "set_user_gs_selector, null selector: returned without a fault, kernel GS base kept",
                  fixups == 0);
    checks.report(Name() << "set_user_gs_selector, null selector: gs reads 0", gs_selector() == 0);
}

}  // namespace user
