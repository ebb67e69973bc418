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

enum class Expect { sum, not_done, call_info, kernel_flags };

struct Case {
    const char* name;
    std::uint64_t rax;
    Expect expect;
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

void run_case(Checks& checks, unsigned index, std::uint64_t marker, const char* tables_name) {
    const Case& c = kCases[index];
    RegisterFile in = distinct_registers(index, c.rax);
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
    for (unsigned i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i) run_case(checks, i, marker, tables_name);

    run_event_checks(checks);

    if (start_word & abi::kStartUserFault) user_fault();
    exit(checks.failures());
}
