/* What the kernel and its user program agree on: the call numbers, the user
 * address-space layout, the page-table marker and the start-up word that the
 * user program receives in RDI. */
#ifndef KERNEL_USER_ABI_H
#define KERNEL_USER_ABI_H

#include <cstdint>

namespace abi {

/* System-call numbers (RAX at SYSCALL).  The kernel reads the number as the
 * layer hands it over: the low 32 bits, sign-extended. */
enum Call : std::int64_t {
    kExit = 0,         /* rdi = status; does not return */
    kReport = 1,       /* rdi = name, rsi = its length, rdx = nonzero if the check passed */
    kSum = 2,          /* rax = rdi + rsi + rdx + r10 + r8 + r9; fast return */
    kSumByIret = 3,    /* the same, answered through return_to_user */
    kCallInfo = 4,     /* rax = the frame's entry_code, rdx = the number the dispatcher got */
    kKernelFlags = 5,  /* rax = RFLAGS inside the dispatcher */
    /* Events of the descriptor table, seen from the user program. */
    kExpectEvent = 0x40,  /* rdi = vector, rsi = the RIP its frame will carry, rdx = where to resume */
    kEventRecord = 0x41,  /* rdi = an EventRecord to fill with the last event */
    kArmTimer = 0x42,     /* rdi = a byte the timer sets when it strikes code in [rsi, rdx) */
};

/* The last event that reached a handler of the kernel. */
struct EventRecord {
    std::uint64_t vector;
    std::uint64_t code;        /* the error code, or ~0 for none */
    std::uint64_t rip, cs, rflags, rsp, ss;  /* as the frame held them */
    std::uint64_t cr2;         /* #PF only */
    std::uint64_t handler_flags;  /* RFLAGS inside the handler */
    std::uint64_t count;       /* events handled so far */
};

/* From a 32-bit code segment (SYSCALL or SYSENTER) the number is the
 * frame's entry_code, EAX zero-extended, and the arguments are EBX, ESI and
 * EDI.  kCallInfo32 has bit 31 set: it is answered only when entry_code is
 * exactly 0x80000006, not sign-extended.  A SYSENTER caller passes its
 * resume address in EDX and its stack pointer in ECX. */
inline constexpr std::uint64_t kCallInfo32 = 0x80000006; /* rax = entry_code, rdx = its upper half */

inline constexpr std::int64_t kNotDone = -38;
/* EAX after a 32-bit SYSCALL or SYSENTER that the processor refused: the
 * kernel's trap handler skips the instruction and says so at boot. */
inline constexpr std::uint64_t kEntryNotOffered = 0x4e4f454e;
inline constexpr std::int64_t kBadAddress = -14;

/* The user address space.  The image is mapped from its first byte (its
 * entry) at kImageBase, and ends below the marker page; the stack lies
 * directly below kStackTop. */
inline constexpr std::uint64_t kImageBase = 0x400000;
inline constexpr std::uint64_t kMarkerAddress = 0x600000;
inline constexpr std::uint64_t kStackTop = 0x800000;

/* The marker page: the kernel copy of the page tables and the user copy map
 * different pages at kMarkerAddress, so a user read tells which is in force. */
inline constexpr std::uint64_t kMarkerKernelTables = 0x4b45524e454c5054;  /* "TPLENREK" */
inline constexpr std::uint64_t kMarkerUserTables = 0x5553455254414253;    /* "SBATRESU" */

/* The start-up word in RDI at the user program's first instruction. */
inline constexpr std::uint64_t kStartFeaturesMask = 0xff;   /* entry::FeatureSet bits */
inline constexpr std::uint64_t kStartUserFault = 0x100;     /* end in a #GP instead of exiting */
inline constexpr std::uint64_t kStartSyscall32Refuse = 0x200; /* IA32_CSTAR names syscall32_refuse_entry */

}  // namespace abi

#endif
