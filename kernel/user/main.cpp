// The user program: 64-bit, privilege level 3.  Makes system calls through
// SYSCALL, checks what comes back, reports each check to the kernel and
// exits with the number of checks that failed.
//
// Each case is one call made by syscall_probe with every register set to a
// value of its own, so that the checks see exactly what the layer's way
// back (SYSRETQ or IRET) left in each register.
#include <cstddef>
#include <cstdint>

#include "entry/features.h"
#include "checks.h"
#include "registers.h"
#include "user_abi.h"

extern "C" {
void* memcpy(void* dest, const void* src, std::size_t n) {
    auto* d = static_cast<char*>(dest);
    const auto* s = static_cast<const char*>(src);
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    return dest;
}
void* memset(void* dest, int c, std::size_t n) {
    auto* d = static_cast<char*>(dest);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>(c);
    return dest;
}
void user_fault();
}

using namespace user;

namespace {

constexpr std::uint64_t kFlagCarry = 0x1, kFlagParity = 0x4, kFlagAdjust = 0x10, kFlagZero = 0x40,
                        kFlagSign = 0x80, kFlagTrap = 0x100, kFlagInterrupt = 0x200, kFlagDirection = 0x400,
                        kFlagOverflow = 0x800, kFlagNested = 0x4000, kFlagAlignment = 0x40000, kFlagFixed = 0x2;

// RFLAGS at every probed call: the arithmetic flags, and DF and AC, which the
// SYSCALL mask must keep from the kernel and SYSRET or IRET must give back.
constexpr std::uint64_t kCallFlags = kFlagFixed | kFlagInterrupt | kFlagCarry | kFlagParity | kFlagAdjust |
                                     kFlagZero | kFlagSign | kFlagOverflow | kFlagDirection | kFlagAlignment;
constexpr std::uint64_t kMaskedFlags = kFlagTrap | kFlagInterrupt | kFlagDirection | kFlagNested | kFlagAlignment;

std::uint64_t tables_marker() { return *reinterpret_cast<const volatile std::uint64_t*>(abi::kMarkerAddress); }

enum class Expect { sum, not_done, call_info, kernel_flags, refused };

struct Case {
    const char* name;
    std::uint64_t rax;
    Expect expect;
    // Expect::refused: the frame asked for (rdi), its cs and ss, and the
    // fault the IRET raises for it.
    std::uint64_t refused_frame = 0, cs = 0, ss = 0, vector = 0, error_code = 0;
    bool ldt_view = false;  // the IRET runs from the LdtReturnArea's second view
};

constexpr Case kCases[] = {
    {"sum, fast return", abi::kSum, Expect::sum},
    {"sum, IRET return", abi::kSumByIret, Expect::sum},
    {"unknown call 0x1234", 0x1234, Expect::not_done},
    {"call 0x5a5a00000002 (upper half not part of the number)", 0x5a5a00000002, Expect::sum},
    {"call 0x80000002 (negative number)", 0x80000002, Expect::not_done},
    {"call -1", ~0ull, Expect::not_done},
    {"call 0x7700000004 (frame entry_code, dispatcher number)", 0x7700000004, Expect::call_info},
    {"kernel flags", abi::kKernelFlags, Expect::kernel_flags},
    {"refused IRET, cs 0x17 not present", abi::kRefusedReturn, Expect::refused, abi::kAbsentCode,
     abi::kLdtAbsentCode, 0x2b, 11, abi::kLdtAbsentCode & ~3},
    {"refused IRET, ss 0x28 of privilege level 0", abi::kRefusedReturn, Expect::refused, abi::kStackPrivilege, 0x33,
     0x28, 13, 0x28},
    {"refused IRET to the LDT stack segment, cs 0x17 not present", abi::kRefusedReturn, Expect::refused,
     abi::kLdtAbsentCodeReturn, abi::kLdtAbsentCode, abi::kLdtStackSelector, 11, abi::kLdtAbsentCode & ~3, true},
    {"refused IRET to the LDT stack segment, ss 0x04 of privilege level 0", abi::kRefusedReturn, Expect::refused,
     abi::kLdtStackPrivilege, 0x33, abi::kLdtStackSelector & ~3, 13, abi::kLdtStackSelector & ~3, true},
};

RegisterFile distinct_registers(unsigned case_index, std::uint64_t rax) {
    RegisterFile r{};
    std::uint64_t* words = &r.rax;
    for (unsigned i = 0; i < 16; ++i)
        words[i] = 0xa5a5000000000000 ^ (static_cast<std::uint64_t>(case_index) << 40) ^
                   (static_cast<std::uint64_t>(i) << 32) ^ (0x9e3779b9u * (i + 1 + 16 * case_index));
    r.rax = rax;
    r.rflags = kCallFlags;
    return r;
}

bool result_as_expected(const Case& c, const RegisterFile& in, const RegisterFile& out) {
    switch (c.expect) {
    case Expect::sum: return out.rax == in.rdi + in.rsi + in.rdx + in.r10 + in.r8 + in.r9;
    case Expect::not_done: return out.rax == static_cast<std::uint64_t>(abi::kNotDone);
    case Expect::call_info:
        return out.rax == in.rax &&
               out.rdx == static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(in.rax)));
    case Expect::kernel_flags: return (out.rax & kMaskedFlags) == 0 && (out.rax & kFlagFixed) != 0;
    case Expect::refused: return out.rax == abi::refused_return_code(c.vector, c.error_code);
    }
    return false;
}

// Every register the call must give back as it was; names the ones that differ.
bool registers_kept(const Case& c, const RegisterFile& in, const RegisterFile& out, Name& name) {
    struct Slot {
        const char* name;
        std::uint64_t RegisterFile::*reg;
    };
    static constexpr Slot kKept[] = {
        {"rbx", &RegisterFile::rbx}, {"rdx", &RegisterFile::rdx}, {"rsi", &RegisterFile::rsi},
        {"rdi", &RegisterFile::rdi}, {"rbp", &RegisterFile::rbp}, {"r8", &RegisterFile::r8},
        {"r9", &RegisterFile::r9},   {"r10", &RegisterFile::r10}, {"r12", &RegisterFile::r12},
        {"r13", &RegisterFile::r13}, {"r14", &RegisterFile::r14}, {"r15", &RegisterFile::r15},
    };
    bool all = true;
    for (const Slot& s : kKept) {
        if (c.expect == Expect::call_info && s.reg == &RegisterFile::rdx) continue;  // carries a result
        if (in.*s.reg != out.*s.reg) {
            name << (all ? " (differ:" : "") << " " << s.name;
            all = false;
        }
    }
    if (!all) name << ")";
    return all;
}

// What the kernel found of a refused IRET: the fault, and the frame on the
// road it took (the trampoline copy under table isolation).
void check_refused(Checks& checks, const Case& c, bool isolated, std::uint64_t count_before) {
    const abi::EventRecord r = last_event();
    const std::uint64_t road = c.ldt_view ? abi::kRoadLdtView : isolated ? abi::kRoadTrampoline : abi::kRoadFrameStack;
    const char* roads[] = {"none", "the frame's stack", "the trampoline stack", "the LdtReturnArea's second view"};
    checks.report(Name() << c.name << ": the IRET's fault handled once, vector and error code",
                  r.count == count_before + 1 && r.vector == c.vector && r.code == c.error_code);
    checks.report(Name() << c.name << ": refused from " << roads[road], r.road == road);
    checks.report(Name() << c.name << ": the refused frame's rip, cs, ss",
                  r.rip == reinterpret_cast<std::uint64_t>(syscall_probe_return) && (r.cs & 0xffff) == c.cs &&
                      (r.ss & 0xffff) == c.ss);
}

void run_case(Checks& checks, unsigned index, std::uint64_t marker, const char* tables_name, bool isolated) {
    const Case& c = kCases[index];
    RegisterFile in = distinct_registers(index, c.rax);
    if (c.expect == Expect::refused) in.rdi = c.refused_frame;
    const std::uint64_t count_before = c.expect == Expect::refused ? last_event().count : 0;
    RegisterFile out{};
    std::uint64_t rsp_at_call = 0;
    syscall_probe(&in, &out, &rsp_at_call);
    bool tables = tables_marker() == marker;

    checks.report(Name() << c.name << ": result", result_as_expected(c, in, out));
    checks.report(Name() << c.name << ": rcx = return address",
                  out.rcx == reinterpret_cast<std::uint64_t>(syscall_probe_return));
    checks.report(Name() << c.name << ": r11 = rflags at the call", out.r11 == in.rflags);
    checks.report(Name() << c.name << ": rflags restored", out.rflags == in.rflags);
    checks.report(Name() << c.name << ": rsp kept", out.rsp == rsp_at_call);
    Name kept;
    kept << c.name << ": other registers kept";
    checks.report(kept, registers_kept(c, in, out, kept));
    checks.report(Name() << c.name << ": " << tables_name << " copy of the page tables in force after it", tables);
    if (c.expect == Expect::refused) check_refused(checks, c, isolated, count_before);
}

// Calls from the 32-bit code segment.  Only the low halves of the eight
// registers and EFLAGS are seen there; R8-R15 are read once back in 64-bit
// mode, where they hold what the way back left in them.
enum class Way : unsigned { syscall = 0, sysenter = 1 };

struct Case32 {
    const char* name;
    Way way;
    std::uint64_t eax;
    Expect expect;
    bool by_iret;            // the dispatcher answers zero: return_to_user
    std::uint64_t flags;     // EFLAGS at the call
    bool ldt_stack = false;  // made on the LDT's 16-bit stack segment
};

constexpr std::uint64_t kSysenterResetFlags = kCallFlags | kFlagNested;
constexpr std::uint64_t kArithmeticFlags =
    kFlagCarry | kFlagParity | kFlagAdjust | kFlagZero | kFlagSign | kFlagOverflow;

constexpr Case32 kCases32[] = {
    {"32-bit SYSCALL sum, fast return", Way::syscall, abi::kSum, Expect::sum, false, kCallFlags},
    {"32-bit SYSCALL sum, IRET return", Way::syscall, abi::kSumByIret, Expect::sum, true, kCallFlags},
    {"32-bit SYSCALL unknown call 0x1234", Way::syscall, 0x1234, Expect::not_done, false, kCallFlags},
    {"32-bit SYSCALL call 0x80000006 (entry_code zero-extended)", Way::syscall, abi::kCallInfo32, Expect::call_info,
     false, kCallFlags},
    {"32-bit SYSCALL kernel flags", Way::syscall, abi::kKernelFlags, Expect::kernel_flags, false, kCallFlags},
    {"SYSENTER sum, fast return", Way::sysenter, abi::kSum, Expect::sum, false, kCallFlags},
    {"SYSENTER sum, IRET return", Way::sysenter, abi::kSumByIret, Expect::sum, true, kCallFlags},
    {"SYSENTER unknown call 0x1234", Way::sysenter, 0x1234, Expect::not_done, false, kCallFlags},
    {"SYSENTER call 0x80000006 (entry_code zero-extended)", Way::sysenter, abi::kCallInfo32, Expect::call_info,
     false, kCallFlags},
    {"SYSENTER kernel flags, caller's DF set", Way::sysenter, abi::kKernelFlags, Expect::kernel_flags, false,
     kCallFlags & ~kFlagAlignment},
    {"SYSENTER kernel flags, caller's DF and AC set", Way::sysenter, abi::kKernelFlags, Expect::kernel_flags, false,
     kCallFlags},
    {"SYSENTER kernel flags, caller's NT, DF and AC set", Way::sysenter, abi::kKernelFlags, Expect::kernel_flags,
     false, kSysenterResetFlags},
    {"SYSENTER sum, caller's NT, DF and AC set, IRET return", Way::sysenter, abi::kSumByIret, Expect::sum, true,
     kSysenterResetFlags},
    // TF without AC and NT: TF alone must send the entry to its flags reset.
    {"SYSENTER sum, caller's TF set, fast return", Way::sysenter, abi::kSum, Expect::sum, false,
     (kCallFlags & ~kFlagAlignment) | kFlagTrap},
    {"SYSENTER sum, caller's TF set, IRET return", Way::sysenter, abi::kSumByIret, Expect::sum, true,
     (kCallFlags & ~kFlagAlignment) | kFlagTrap},
    {"32-bit SYSCALL on the LDT stack segment, IRET return to it", Way::syscall, abi::kLdtStackCall, Expect::sum,
     true, kCallFlags, true},
    {"SYSENTER on the LDT stack segment, IRET return to it", Way::sysenter, abi::kLdtStackCall, Expect::sum, true,
     kCallFlags, true},
};

constexpr std::uint64_t low32(std::uint64_t v) { return v & 0xffffffff; }

struct Checks32 {
    Checks& checks;
    const char* name;
    void operator()(const char* what, bool passed) { checks.report(Name() << name << ": " << what, passed); }
};

// Returns false when the processor refused the call's instruction.
bool run_case32(Checks& checks, const Case32& c, unsigned index, bool refuse, bool isolated, std::uint64_t marker,
                const char* tables_name) {
    RegisterFile in = distinct_registers(index + 32, c.eax);
    for (std::uint64_t* w = &in.rax; w <= &in.rdi; ++w) *w = low32(*w);  // what 32-bit code can load
    in.rbp = low32(in.rbp);
    in.rax = c.eax;
    in.rflags = c.flags;
    const bool sysenter = c.way == Way::sysenter;
    const bool refused = refuse && !sysenter;
    // syscall32_refuse_entry answers with SYSRETL, which takes SS from
    // IA32_STAR: the caller would find its LDT stack gone.
    if (c.ldt_stack && refused) return true;
    if (c.ldt_stack) in.rsp = kLdtStackPointer;
    RegisterFile out = in;  // upper halves: the 32-bit code stores low halves only
    std::uint64_t rsp_at_call = 0;
    const bool single_step = c.flags & kFlagTrap;
    if (single_step) call3(abi::kSingleStep, 1, 0, 0);
    (c.ldt_stack ? ldt_stack_probe : compat_probe)(&in, &out, &rsp_at_call, static_cast<unsigned>(c.way));
    abi::SingleStepRecord steps{};
    if (single_step) call3(abi::kSingleStep, 0, reinterpret_cast<std::uint64_t>(&steps), 0);
    if (low32(out.rax) == abi::kEntryNotOffered) return false;  // the kernel has said so at boot
    if (sysenter) {  // the probe's SYSENTER convention
        in.rcx = rsp_at_call;
        in.rdx = reinterpret_cast<std::uint64_t>(compat_sysenter_return);
    }
    const std::uint64_t resume =
        reinterpret_cast<std::uint64_t>(sysenter ? compat_sysenter_return : compat_syscall_return);
    Checks32 check{checks, c.name};

    // EAX and EDX.
    if (refused) {
        check("result -38 (syscall32_refuse_entry)", low32(out.rax) == low32(abi::kNotDone));
    } else {
        bool result = false;
        switch (c.expect) {
        case Expect::sum: result = low32(out.rax) == low32(in.rbx + in.rsi + in.rdi); break;
        case Expect::not_done: result = low32(out.rax) == low32(abi::kNotDone); break;
        case Expect::call_info: result = low32(out.rax) == low32(in.rax) && low32(out.rdx) == 0; break;
        case Expect::kernel_flags:
            result = (low32(out.rax) & kMaskedFlags) == 0 && (low32(out.rax) & kFlagFixed) != 0;
            break;
        case Expect::refused: break;  // no 32-bit case asks for it
        }
        check("result", result);
    }
    if (refused || c.expect != Expect::call_info) check("edx kept", low32(out.rdx) == low32(in.rdx));

    // ECX: the resume address from the rip slot on a fast return; through
    // IRET, the rcx slot: the caller's EBP after SYSCALL, its ECX after
    // SYSENTER.
    const std::uint64_t ecx = c.by_iret && !refused ? (sysenter ? in.rcx : in.rbp) : resume;
    check(c.by_iret && !refused ? (sysenter ? "ecx = the caller's ecx (rcx slot)" : "ecx = the caller's ebp (rcx slot)")
                                : "ecx = resume address",
          low32(out.rcx) == low32(ecx));

    Name kept;
    kept << c.name << ": ebx, esi, edi, ebp kept";
    bool all = true;
    struct Kept {
        const char* name;
        std::uint64_t RegisterFile::*reg;
    };
    const Kept regs[] = {
        {"ebx", &RegisterFile::rbx}, {"esi", &RegisterFile::rsi}, {"edi", &RegisterFile::rdi}, {"ebp", &RegisterFile::rbp}};
    for (const auto& [n, r] : regs) {
        if (low32(out.*r) != low32(in.*r)) {
            kept << (all ? " (differ:" : "") << " " << n;
            all = false;
        }
    }
    if (!all) kept << ")";
    checks.report(kept, all);
    check("esp kept", low32(out.rsp) == low32(rsp_at_call));

    // EFLAGS: SYSCALL's R11 carries every flag of the caller; the rflags slot
    // of a SYSENTER frame has the arithmetic flags that the switch of tables
    // leaves when isolation is on.
    const std::uint64_t compared = sysenter && isolated ? ~kArithmeticFlags : ~std::uint64_t{0};
    check(sysenter && isolated ? "eflags restored (but the arithmetic flags)" : "eflags restored",
          low32(out.rflags & compared) == low32(in.rflags & compared));

    // R8-R15: the way back's own.
    bool r8_15;
    if (refused) {
        r8_15 = out.r8 == in.r8 && out.r9 == in.r9 && out.r10 == in.r10 && out.r12 == in.r12 && out.r13 == in.r13 &&
                out.r14 == in.r14 && out.r15 == in.r15 && low32(out.r11) == low32(in.rflags);
    } else if (c.by_iret) {
        const std::uint64_t r8 = sysenter ? in.r8 : low32(rsp_at_call);
        const std::uint64_t r11 = sysenter ? in.r11 : low32(in.rflags);
        r8_15 = out.r8 == r8 && out.r9 == in.r9 && out.r10 == in.r10 && low32(out.r11) == low32(r11) &&
                out.r12 == in.r12 && out.r13 == in.r13 && out.r14 == in.r14 && out.r15 == in.r15;
    } else {
        r8_15 = out.r8 == 0 && out.r9 == 0 && out.r10 == 0 && (out.r11 & compared) == (in.rflags & compared) &&
                out.r12 == 0 && out.r13 == 0 && out.r14 == 0 && out.r15 == 0;
    }
    check(refused    ? "r8-r15 as SYSCALL left them"
          : c.by_iret ? "r8-r15 from their slots (r8: the caller's esp after SYSCALL)"
                      : "r8-r10 and r12-r15 zero, r11 the flags",
          r8_15);
    check(tables_name, tables_marker() == marker);
    if (c.ldt_stack) {
        check("made with bits 16-31 of esp not zero", low32(rsp_at_call) == kLdtStackPointer);
        check("ss the LDT stack segment", out.ss == abi::kLdtStackSelector);
    }
    if (single_step) {
        check("single-step traps inside the layer, the first at sysenter32_entry",
              steps.kernel_traps > 0 && steps.first_kernel_rip_is_sysenter32_entry);
        check("single-step traps in user code after the return (TF given back)", steps.user_traps > 0);
    }
    return true;
}

}  // namespace

extern "C" [[noreturn]] void user_main(std::uint64_t start_word) {
    entry::FeatureSet features(static_cast<std::uint8_t>(start_word & abi::kStartFeaturesMask));
    bool isolated = features.has(entry::Feature::table_isolation);
    std::uint64_t marker = isolated ? abi::kMarkerUserTables : abi::kMarkerKernelTables;
    const char* tables_name = isolated ? "user" : "kernel";

    Checks checks;
    checks.report(Name() << "first entry: " << tables_name << " copy of the page tables in force",
                  tables_marker() == marker);
    install_ldt(checks);
    for (unsigned i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i)
        run_case(checks, i, marker, tables_name, isolated);
    const bool refuse = start_word & abi::kStartSyscall32Refuse;
    const char* tables_check = isolated ? "user copy of the page tables in force after it"
                                        : "kernel copy of the page tables in force after it";
    bool offered[2] = {true, true};  // by Way
    for (unsigned i = 0; i < sizeof(kCases32) / sizeof(kCases32[0]); ++i) {
        bool& way = offered[static_cast<unsigned>(kCases32[i].way)];
        if (way) way = run_case32(checks, kCases32[i], i, refuse, isolated, marker, tables_check);
    }

    run_event_checks(checks);
    run_ldt_event_checks(checks);
    run_gs_checks(checks, features.has(entry::Feature::gs_base_insns));

    if (start_word & abi::kStartUserFault) user_fault();
    exit(checks.failures());
}
