/* The frame that every entry builds and every exit resumes from.
 *
 * 21 slots of 8 bytes, lowest address first.  The top five have the layout
 * of the processor's interrupt frame, so an IRETQ can run straight off them. */
#ifndef ENTRY_FRAME_H
#define ENTRY_FRAME_H

#define FRAME_R15        0x00
#define FRAME_R14        0x08
#define FRAME_R13        0x10
#define FRAME_R12        0x18
#define FRAME_RBP        0x20
#define FRAME_RBX        0x28
#define FRAME_R11        0x30
#define FRAME_R10        0x38
#define FRAME_R9         0x40
#define FRAME_R8         0x48
#define FRAME_RAX        0x50
#define FRAME_RCX        0x58
#define FRAME_RDX        0x60
#define FRAME_RSI        0x68
#define FRAME_RDI        0x70
#define FRAME_ENTRY_CODE 0x78
#define FRAME_RIP        0x80
#define FRAME_CS         0x88
#define FRAME_RFLAGS     0x90
#define FRAME_RSP        0x98
#define FRAME_SS         0xa0
#define FRAME_SIZE       0xa8

/* Initial rax slot of a system call: the result of a call not carried out. */
#define SYSCALL_NOT_DONE (-38)
/* entry_code of an entry that has no code. */
#define ENTRY_CODE_NONE  (-1)

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

namespace entry {

struct EntryFrame {
    std::uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
    std::uint64_t rax, rcx, rdx, rsi, rdi;
    std::uint64_t entry_code;
    std::uint64_t rip, cs, rflags, rsp, ss;
};

inline constexpr std::size_t kFrameSize = FRAME_SIZE;
inline constexpr std::int64_t kSyscallNotDone = SYSCALL_NOT_DONE;
inline constexpr std::int64_t kEntryCodeNone = ENTRY_CODE_NONE;

static_assert(sizeof(EntryFrame) == FRAME_SIZE);
static_assert(offsetof(EntryFrame, r15) == FRAME_R15);
static_assert(offsetof(EntryFrame, r14) == FRAME_R14);
static_assert(offsetof(EntryFrame, r13) == FRAME_R13);
static_assert(offsetof(EntryFrame, r12) == FRAME_R12);
static_assert(offsetof(EntryFrame, rbp) == FRAME_RBP);
static_assert(offsetof(EntryFrame, rbx) == FRAME_RBX);
static_assert(offsetof(EntryFrame, r11) == FRAME_R11);
static_assert(offsetof(EntryFrame, r10) == FRAME_R10);
static_assert(offsetof(EntryFrame, r9) == FRAME_R9);
static_assert(offsetof(EntryFrame, r8) == FRAME_R8);
static_assert(offsetof(EntryFrame, rax) == FRAME_RAX);
static_assert(offsetof(EntryFrame, rcx) == FRAME_RCX);
static_assert(offsetof(EntryFrame, rdx) == FRAME_RDX);
static_assert(offsetof(EntryFrame, rsi) == FRAME_RSI);
static_assert(offsetof(EntryFrame, rdi) == FRAME_RDI);
static_assert(offsetof(EntryFrame, entry_code) == FRAME_ENTRY_CODE);
static_assert(offsetof(EntryFrame, rip) == FRAME_RIP);
static_assert(offsetof(EntryFrame, cs) == FRAME_CS);
static_assert(offsetof(EntryFrame, rflags) == FRAME_RFLAGS);
static_assert(offsetof(EntryFrame, rsp) == FRAME_RSP);
static_assert(offsetof(EntryFrame, ss) == FRAME_SS);
/* The five hardware words sit at the top, in the processor's order. */
static_assert(FRAME_SIZE - FRAME_RIP == 5 * 8);

}  // namespace entry
#endif
#endif
