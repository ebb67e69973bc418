/*
 * Turns registers, exits and trace events into text for messages, and lets code reach a general
 * register by number. Two tables, indexed by the numeric value of Gpr, back both the subscript
 * operators and the register dump. hex is the common number formatter; event_text builds on it, on
 * access_name and on the Cr3Write predicates, and asks the Machine to describe addresses. Nothing
 * here keeps state, so calls may come in any order.
 */
#include <cinttypes>
#include <cstdio>
#include <type_traits>

#include "entry/cr3.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {
namespace {

// Entry i must be the field for the Gpr whose value is i, and kGprNames must keep the same order.
// Gpr::rsp is 4, so r[Gpr::rsp] goes through &Registers::rsp; swapping two entries would silently
// exchange registers.
constexpr std::uint64_t Registers::* kGprMembers[kGprCount] = {
    &Registers::rax, &Registers::rcx, &Registers::rdx, &Registers::rbx, &Registers::rsp, &Registers::rbp,
    &Registers::rsi, &Registers::rdi, &Registers::r8,  &Registers::r9,  &Registers::r10, &Registers::r11,
    &Registers::r12, &Registers::r13, &Registers::r14, &Registers::r15};

constexpr const char* kGprNames[kGprCount] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                              "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};

}  // namespace

const char* gpr_name(Gpr r) { return kGprNames[static_cast<unsigned>(r)]; }

std::uint64_t& Registers::operator[](Gpr r) { return this->*kGprMembers[static_cast<unsigned>(r)]; }
std::uint64_t Registers::operator[](Gpr r) const { return this->*kGprMembers[static_cast<unsigned>(r)]; }

// Both predicates test the value as written, because the processor does not keep the no-flush bit
// and a later read of CR3 would not show it.
bool Cr3Write::user_tables() const { return (value & entry::kCr3UserTable) != 0; }
bool Cr3Write::keeps_tlb() const { return (value & entry::kCr3NoFlush) != 0; }

const char* exit_kind_name(ExitKind k) {
    switch (k) {
    case ExitKind::iretq: return "IRETQ";
    case ExitKind::sysretq: return "SYSRETQ";
    case ExitKind::sysretl: return "SYSRETL";
    case ExitKind::trap: return "trap";
    case ExitKind::user_table_violation: return "user-table violation";
    case ExitKind::instruction_limit: return "instruction limit";
    case ExitKind::failure: return "failure";
    }
    // Reached only for a value that is no enumerator. With no default label, a compiler can warn
    // when a new ExitKind lacks a name.
    return "?";
}

const char* access_name(Access a) {
    switch (a) {
    case Access::read: return "read";
    case Access::write: return "write";
    case Access::fetch: return "fetch";
    }
    return "?";
}

std::string hex(std::uint64_t v) {
    // The longest result is 0x, sixteen digits and the terminator, 19 bytes. The # flag adds no
    // prefix to zero, which prints as plain 0.
    char b[24];
    std::snprintf(b, sizeof b, "%#" PRIx64, v);
    return b;
}

std::string features_text(entry::FeatureSet features) {
    std::string out;
    for (entry::Feature f : entry::kAllFeatures)
        if (features.has(f)) out += (out.empty() ? "" : "|") + std::string(entry::feature_name(f));
    return out.empty() ? "none" : out;
}

std::string registers_text(const Registers& r) {
    std::string out;
    // Four registers go on a line. The newline follows indexes 3, 7, 11 and 15, so the block ends
    // with one and the rip line below starts fresh.
    for (unsigned i = 0; i < kGprCount; ++i) {
        char b[48];
        std::snprintf(b, sizeof b, "%s%4s %016" PRIx64, i % 4 ? "  " : "  ", kGprNames[i], r[static_cast<Gpr>(i)]);
        out += b;
        if (i % 4 == 3) out += "\n";
    }
    char b[256];
    std::snprintf(b, sizeof b,
                  "   rip %016" PRIx64 "  rflags %" PRIx64 "  cs %" PRIx64 "  ss %" PRIx64 "\n   gs_base %016" PRIx64
                  "  kernel_gs_base %016" PRIx64 "  cr3 %" PRIx64 "\n",
                  r.rip, r.rflags, r.cs, r.ss, r.gs_base, r.kernel_gs_base, r.cr3);
    return out + b;
}

std::string event_text(const TraceEvent& e, const Machine& m) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The lambda is instantiated once for each alternative of TraceEvent, and if constexpr
            // drops the branches whose fields that alternative lacks.
            if constexpr (std::is_same_v<T, SwapgsEvent>) {
                return "swapgs at " + hex(v.address) + " <" + m.describe(v.address) + ">";
            } else if constexpr (std::is_same_v<T, Cr3Write>) {
                return "cr3 <- " + hex(v.value) + (v.user_tables() ? " (user tables" : " (kernel tables") +
                       (v.keeps_tlb() ? ", keep TLB)" : ")") + " at " + hex(v.address) + " <" + m.describe(v.address) +
                       ">";
            } else if constexpr (std::is_same_v<T, MsrWrite>) {
                return "wrmsr " + hex(v.msr) + " <- " + hex(v.value) + " at " + hex(v.address) + " <" +
                       m.describe(v.address) + ">";
            } else if constexpr (std::is_same_v<T, CoreCallEvent>) {
                return "call " + v.routine + " rdi " + hex(v.at_call.regs.rdi) + " rsi " + hex(v.at_call.regs.rsi) +
                       " rsp " + hex(v.at_call.regs.rsp);
            } else if constexpr (std::is_same_v<T, UserTableAccess>) {
                return std::string(access_name(v.access)) + " of " + std::to_string(v.size) + " bytes at " +
                       hex(v.address) + " <" + m.describe(v.address) + "> by " + hex(v.instruction) + " <" +
                       m.describe(v.instruction) + ">";
            } else {
                // Adding an alternative to TraceEvent without a branch above stops the build here
                // instead of printing it as a delivered event.
                static_assert(std::is_same_v<T, EventDelivered>);
                // The test is for presence, not value: an error code of 0 still prints as code 0.
                // The vector widens to 64 bits in hex, so 14 prints as 0xe and not as a character.
                return "event " + hex(v.vector) + (v.error_code ? " code " + hex(*v.error_code) : "") + " from cpl " +
                       std::to_string(v.from_cpl) + " rip " + hex(v.saved_rip) + " <" + m.describe(v.saved_rip) +
                       ">, frame at " + hex(v.stack) + " <" + m.describe(v.stack) + ">";
            }
        },
        e);
}

}  // namespace harness
