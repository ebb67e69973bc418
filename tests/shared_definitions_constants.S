/* The shared constants as the assembler evaluates them, for the C++ side to
 * compare with its own view of the same headers. */
#include "entry/cr3.h"
#include "entry/features.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/patch_site.h"
#include "entry/percpu.h"
#include "entry/selectors.h"

    .section .rodata, "a"
    .balign 8
    .globl asm_constants
asm_constants:
    .quad FRAME_R15, FRAME_R14, FRAME_R13, FRAME_R12, FRAME_RBP, FRAME_RBX, FRAME_R11
    .quad FRAME_R10, FRAME_R9, FRAME_R8, FRAME_RAX, FRAME_RCX, FRAME_RDX, FRAME_RSI
    .quad FRAME_RDI, FRAME_ENTRY_CODE, FRAME_RIP, FRAME_CS, FRAME_RFLAGS, FRAME_RSP, FRAME_SS
    .quad FRAME_SIZE, SYSCALL_NOT_DONE, ENTRY_CODE_NONE
    .quad KERNEL_CS, KERNEL_DS, USER32_CS, USER_DS, USER_CS, CPU_INDEX_SEL, CPU_INDEX_MASK
    .quad CR3_ASID_MASK, 1 << CR3_USER_ASID_BIT, 1 << CR3_USER_TABLE_BIT, CR3_KERNEL_MASK
    .quad MSR_SPEC_CTRL, ~SPEC_CTRL_IBRS & 0xffffffff
    .quad FEATURE_TABLE_ISOLATION, FEATURE_ASID_TAGGING, FEATURE_KERNEL_SPEC_CTRL, FEATURE_GS_BASE_INSNS
    .quad TSS_RSP0, TSS_RSP2, TSS_IST1, TSS_SIZE
    .quad PATCH_KIND_SKIP, PATCH_KIND_RUN, PATCH_RECORD_SIZE
    .globl asm_constants_end
asm_constants_end:

    .section .note.GNU-stack, "", @progbits
