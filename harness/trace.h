// What a run of the layer leaves behind: the processor state at points of
// interest, the ordered trace of what the layer did, and the way it left.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "entry/frame.h"

namespace harness {

// The general registers in the processor's encoding order (REX.B/R:rm).
enum class Gpr : std::uint8_t { rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15 };
inline constexpr unsigned kGprCount = 16;
const char* gpr_name(Gpr r);

struct Registers {
    std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    std::uint64_t rip = 0, rflags = 0;
    std::uint64_t cs = 0, ss = 0;
    std::uint64_t gs_base = 0;         // IA32_GS_BASE
    std::uint64_t kernel_gs_base = 0;  // IA32_KERNEL_GS_BASE
    std::uint64_t cr3 = 0;             // as it reads back

    std::uint64_t& operator[](Gpr r);
    std::uint64_t operator[](Gpr r) const;
    bool operator==(const Registers&) const = default;
};

// The machine as a stand-in core routine finds it.
struct Snapshot {
    Registers regs;
    std::uint64_t spec_ctrl = 0;             // the IA32_SPEC_CTRL model register
    std::optional<entry::EntryFrame> frame;  // the EntryFrame at RDI
};

enum class Access : std::uint8_t { read, write, fetch };
const char* access_name(Access a);

struct SwapgsEvent {
    std::uint64_t address;
};
struct Cr3Write {
    std::uint64_t address;
    std::uint64_t value;  // as written, bit 63 included
    bool user_tables() const;
    bool keeps_tlb() const;
};
struct MsrWrite {
    std::uint64_t address;
    std::uint32_t msr;
    std::uint64_t value;
};
struct CoreCallEvent {
    std::string routine;
    Snapshot at_call;
};
struct EventDelivered {
    std::uint8_t vector;
    std::optional<std::uint64_t> error_code;
    std::uint64_t stack;      // RSP after the pushes: the saved RIP, or the error code
    std::uint64_t saved_rip;  // the RIP word pushed
    std::uint64_t from_cpl;
};
// A data access by an instruction of the layer while the user tables are in
// force, the one refused by the user-table check included.  IRETQ's reads of
// the descriptor tables are the processor's and are left out; its pops of
// the frame are not.  Event delivery's own reads and writes are not here
// either (see EventDelivered).
struct UserTableAccess {
    std::uint64_t instruction;  // its address
    std::uint64_t address;
    unsigned size;
    Access access;  // read or write
    bool operator==(const UserTableAccess&) const = default;
};
using TraceEvent = std::variant<SwapgsEvent, Cr3Write, MsrWrite, CoreCallEvent, EventDelivered, UserTableAccess>;

struct TraceEntry {
    std::uint64_t step;  // instructions begun before the event
    TraceEvent event;
};
using Trace = std::vector<TraceEntry>;

// The events of one kind, in order.
template <typename T>
std::vector<T> events(const Trace& trace) {
    std::vector<T> out;
    for (const auto& e : trace)
        if (const T* t = std::get_if<T>(&e.event)) out.push_back(*t);
    return out;
}

enum class ExitKind : std::uint8_t {
    iretq,                 // an IRETQ, followed to the first instruction outside the layer (not
                           // counting the stand-in core where an event of the run interrupted it)
    sysretq,
    sysretl,
    trap,                  // an event for which no gate is set
    user_table_violation,  // an access not mapped under the user tables
    instruction_limit,
    failure,               // anything else that stopped the run: see detail
};
const char* exit_kind_name(ExitKind k);

struct Exit {
    ExitKind kind = ExitKind::failure;
    std::uint64_t instruction = 0;  // the instruction that left, trapped or failed
    Registers state;                // the state it left
    std::uint8_t vector = 0;        // trap
    std::uint64_t access_address = 0;  // user_table_violation
    unsigned access_size = 0;
    Access access = Access::read;
    std::string detail;  // readable account, with the instruction disassembled
};

// An injected event the run ended without delivering.
struct UnfiredInjection {
    std::uint64_t step;  // as injected
    bool nmi;
    std::uint8_t vector;
    bool expected;  // the test allowed it: the run did not fail for it
    std::string why;
};

// An instruction begun in a run: where, and RSP as it began.
struct Executed {
    std::uint64_t address;
    std::uint64_t rsp;
};

struct RunResult {
    Exit exit;
    std::uint64_t instructions = 0;
    Trace trace;
    std::vector<UnfiredInjection> unfired;
    bool nmi_held = false;  // NMIs held back at the exit
    std::vector<Executed> executed;  // every instruction begun, in order, with MachineConfig::log_instructions
};

}  // namespace harness
