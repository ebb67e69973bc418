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
    kSingleStep = 0x43,   /* rdi = 1: count single-step traps from now on; rdi = 0: stop, and fill the
                             SingleStepRecord at rsi */
    kArmNmi = 0x44,       /* rdi = a byte nmi_handler sets when an NMI strikes user code in [rsi, rdx) */
    /* The local descriptor table and the layer's recoveries. */
    kInstallLdt = 0x50,   /* rdi = the 16-bit stack segment's base, rsi = the data segment's base */
    kSetRecovery = 0x51,  /* rdi = where a return that the processor refuses resumes (64-bit code) */
    kRefusedReturn = 0x52, /* rdi = a RefusedReturn: answered through an IRET frame the processor refuses */
    kSetGs = 0x53,        /* rdi = a selector for set_user_gs_selector; rax = the fault-fixups it took */
    kLdtStackCall = 0x54, /* 32-bit: rax = ebx + esi + edi, answered through IRET to the LDT stack segment */
};

/* The user program's local descriptor table (selectors of privilege level 3). */
inline constexpr std::uint16_t kLdtStackSelector = 0x07;   /* 16-bit writable stack segment, limit 0xffff */
inline constexpr std::uint16_t kLdtDataSelector = 0x0f;    /* data segment, limit 0xfff */
inline constexpr std::uint16_t kLdtAbsentCode = 0x17;      /* 32-bit code segment, not present */
inline constexpr std::uint16_t kLdtAbsentData = 0x1f;      /* data segment, not present */
inline constexpr std::uint16_t kLdtBeyondLimit = 0x27;     /* past the table's limit */
inline constexpr unsigned kLdtEntries = 4;

/* kRefusedReturn's frames: cs and ss as the dispatcher writes them. */
enum RefusedReturn : std::uint64_t {
    kAbsentCode = 0,        /* cs kLdtAbsentCode, ss 0x2b: #NP */
    kStackPrivilege = 1,    /* cs 0x33, ss 0x28 (privilege level 0): #GP */
    kLdtAbsentCodeReturn = 2,  /* cs kLdtAbsentCode, ss kLdtStackSelector: #NP, from the LDT return's view */
    kLdtStackPrivilege = 3,    /* cs 0x33, ss 0x04 (the LDT stack segment at level 0): #GP, the same */
};
/* What RAX holds at the recovery address: why the return was refused. */
constexpr std::uint64_t refused_return_code(std::uint64_t vector, std::uint64_t error_code) {
    return 0x4952455400000000 | vector << 16 | (error_code & 0xffff);  /* "IRET" */
}
/* Where the refused IRET found its frame (EventRecord::road). */
enum IretRoad : std::uint64_t { kRoadFrameStack = 1, kRoadTrampoline = 2, kRoadLdtView = 3 };

struct SingleStepRecord {
    std::uint64_t kernel_traps;    /* inside the layer, at privilege level 0 */
    std::uint64_t first_kernel_rip_is_sysenter32_entry;
    std::uint64_t user_traps;
};

/* The last event that reached a handler of the kernel. */
struct EventRecord {
    std::uint64_t vector;
    std::uint64_t code;        /* the error code, or ~0 for none */
    std::uint64_t rip, cs, rflags, rsp, ss;  /* as the frame held them */
    std::uint64_t cr2;         /* #PF only */
    std::uint64_t handler_flags;  /* RFLAGS inside the handler */
    std::uint64_t count;       /* events handled so far */
    std::uint64_t road;        /* a refused IRET's IretRoad, else 0 */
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
