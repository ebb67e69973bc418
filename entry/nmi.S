/* nmi_entry: the target of the NMI gate, on the NMI stack of its own
 * interrupt-stack-table entry.
 *
 * Arrives with RSP = T - 0x28 at the processor's frame, NMIs held back,
 * every general register the interrupted code's.  Chooses by the RPL of the
 * saved CS:
 *
 *   from user mode    moves to kernel_stack_top at once, builds the frame
 *                     there, calls nmi_handler and leaves through
 *                     return_to_user; the NMI stack is free again before the
 *                     handler runs
 *   from kernel mode  three tests tell an NMI to ignore (saved RIP in the
 *                     rerun region), a nested one (busy flag, or the exit
 *                     window: saved RSP on the NMI stack with DF set) and a
 *                     first one.  A nested NMI only points the return frame
 *                     at nmi_rerun_point and returns; the first one keeps its
 *                     hardware frame, builds the frame on the NMI stack with
 *                     preserving_entry, calls nmi_handler once per pass, puts
 *                     back GS, CR3 and IA32_SPEC_CTRL inline and resumes
 *                     through its own IRETQ of the return frame.
 *
 * RDX is the scratch register of both paths from its first push on; every
 * other register keeps the interrupted value up to the frame.  Up to the
 * call of preserving_entry the kernel-mode path reads only the NMI stack and
 * its own labels: no per-CPU variable, no GS base, CR3 or MSR. */
#include "switch_sequences.inc"
#include "entry/nmi_stack.h"

/* The assembler follows RSP on the NMI stack as an offset from T, so that
 * each operand there is named by its word in NmiStackLayout and each RSP
 * the steps rely on is held to the layout by the build. */
.macro NMI_RSP_IS word
    .set nmi_rsp, \word
.endm
.macro NMI_RSP_MUST_BE word, step
    .if nmi_rsp != (\word)
        .error "nmi_entry \step: RSP is not where NmiStackLayout puts it"
    .endif
.endm
#define NMI_WORD(word) ((word)-nmi_rsp)(%rsp)
/* The user-mode path reads the NMI stack through RDX = T - 0x30. */
#define FROM_RDX(word) ((word)-NMI_SAVED_RDX)(%rdx)
.macro NMI_PUSH operand
    pushq \operand
    .set nmi_rsp, nmi_rsp - 8
.endm
.macro NMI_PUSHFQ
    pushfq
    .set nmi_rsp, nmi_rsp - 8
.endm
.macro NMI_RSP_TO word
    leaq ((\word)-nmi_rsp)(%rsp), %rsp
    .set nmi_rsp, \word
.endm

    .section .entry.text.60_nmi, "ax"

ROUTINE nmi_entry
    NMI_RSP_IS NMI_HARDWARE_RIP
    NOP_RUN nmi_entry, before_cld, 3
    cld
    NMI_PUSH %rdx
    NMI_RSP_MUST_BE NMI_SAVED_RDX, "after the push of RDX"
    testb $SELECTOR_RPL_MASK, NMI_WORD(NMI_HARDWARE_CS)
    jz .Lnmi_from_kernel

    /* From user mode: kernel GS base, kernel tables, then off the NMI stack. */
    swapgs
    NOP_RUN nmi_entry, after_swapgs, 3
    KERNEL_TABLE_SWITCH nmi_entry, %rdx, 18
    /* The hardware frame, read through RDX, onto the kernel stack. */
    movq %rsp, %rdx
    movq %gs:kernel_stack_top(%rip), %rsp
    pushq FROM_RDX(NMI_HARDWARE_SS)
    pushq FROM_RDX(NMI_HARDWARE_RSP)
    pushq FROM_RDX(NMI_HARDWARE_RFLAGS)
    pushq FROM_RDX(NMI_HARDWARE_CS)
    pushq FROM_RDX(NMI_HARDWARE_RIP)
    /* The rest of the frame; the NMI stack is not touched again. */
    pushq $ENTRY_CODE_NONE
    pushq %rdi
    pushq %rsi
    pushq FROM_RDX(NMI_SAVED_RDX)
    pushq %rcx
    pushq %rax
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    REGISTER_SCRUB
    SPEC_CTRL_KERNEL_WRITE nmi_entry
    NOP_RUN nmi_entry, before_handler, 20           /* must keep RSP, RSI */
    movq %rsp, %rdi
    call nmi_handler
    jmp return_to_user

.Lnmi_from_kernel:
    NMI_RSP_IS NMI_SAVED_RDX
    /* From kernel mode, three tests.  A saved RIP in [nmi_rerun_point,
     * nmi_rerun_limit) is ignored: the region runs on into a handler call. */
    leaq nmi_rerun_point(%rip), %rdx
    cmpq %rdx, NMI_WORD(NMI_HARDWARE_RIP)
    jb .Lnmi_test2
    leaq nmi_rerun_limit(%rip), %rdx
    cmpq %rdx, NMI_WORD(NMI_HARDWARE_RIP)
    jb .Lnmi_return
.Lnmi_test2:
    /* Nested: the flag reads 1 from the rerun point until the exit clears it. */
    cmpl $1, NMI_WORD(NMI_BUSY_FLAG)
    je .Lnmi_nested
    /* Nested: the exit window, from the exit's STD to the end of its IRETQ,
     * the only place where the saved RSP lies in [T - 0x2000, T] with DF set
     * (every entry of the layer clears DF at its start). */
    leaq NMI_WORD(0), %rdx
    cmpq %rdx, NMI_WORD(NMI_HARDWARE_RSP)
    ja .Lnmi_first
    subq $NMI_STACK_SIZE, %rdx
    cmpq %rdx, NMI_WORD(NMI_HARDWARE_RSP)
    jb .Lnmi_first
    testb $(NMI_RFLAGS_DF >> 8), NMI_WORD(NMI_HARDWARE_RFLAGS + 1)
    jz .Lnmi_first

.Lnmi_nested:
    /* Point the pending final IRETQ at a rerun; call nothing, step over the
     * busy flag, write nothing below the return frame. */
    NMI_RSP_MUST_BE NMI_SAVED_RDX, "at the nested action"
    NMI_RSP_TO NMI_BUSY_FLAG
    NMI_PUSH $KERNEL_DS
    leaq NMI_WORD(NMI_KEPT_RIP), %rdx
    NMI_PUSH %rdx
    NMI_PUSHFQ                                      /* DF clear, IF clear */
    NMI_PUSH $KERNEL_CS
    leaq nmi_rerun_point(%rip), %rdx
    NMI_PUSH %rdx
    NMI_RSP_MUST_BE NMI_RETURN_RIP, "after the nested return frame"
    NMI_RSP_TO NMI_SAVED_RDX
.Lnmi_return:
    /* Back to the interrupted code through the hardware frame. */
    NMI_RSP_MUST_BE NMI_SAVED_RDX, "before the pop of RDX"
    popq %rdx
    iretq

.Lnmi_first:
    NMI_RSP_IS NMI_SAVED_RDX
    /* A first NMI. */
    movq NMI_WORD(NMI_SAVED_RDX), %rdx              /* the interrupted RDX */
    NMI_PUSH $0                                     /* busy flag 0 */
    NMI_RSP_MUST_BE NMI_BUSY_FLAG, "after the busy flag"
    NMI_RSP_TO NMI_RETURN_RIP                       /* room for the return frame */
    /* Keep the hardware frame while NMIs are still held back. */
    NMI_PUSH NMI_WORD(NMI_HARDWARE_SS)
    NMI_PUSH NMI_WORD(NMI_HARDWARE_RSP)
    NMI_PUSH NMI_WORD(NMI_HARDWARE_RFLAGS)
    NMI_PUSH NMI_WORD(NMI_HARDWARE_CS)
    NMI_PUSH NMI_WORD(NMI_HARDWARE_RIP)
    NMI_RSP_MUST_BE NMI_KEPT_RIP, "after the kept frame"

    /* The rerun region: entered by falling through, or by the final IRETQ
     * after a nested NMI, with RSP = T - 0x88.  An NMI here is ignored. */
LABEL nmi_rerun_point
    movq $1, NMI_WORD(NMI_BUSY_FLAG)
    NMI_RSP_TO NMI_BUSY_FLAG                        /* the return frame from the kept one */
    NMI_PUSH NMI_WORD(NMI_KEPT_SS)
    NMI_PUSH NMI_WORD(NMI_KEPT_RSP)
    NMI_PUSH NMI_WORD(NMI_KEPT_RFLAGS)
    NMI_PUSH NMI_WORD(NMI_KEPT_CS)
    NMI_PUSH NMI_WORD(NMI_KEPT_RIP)
    NMI_RSP_MUST_BE NMI_RETURN_RIP, "after the return frame"
    NMI_RSP_TO NMI_KEPT_RIP
END_ROUTINE nmi_rerun_point

LABEL nmi_rerun_limit
    NMI_PUSH $ENTRY_CODE_NONE
    NMI_RSP_MUST_BE NMI_ENTRY_CODE, "at the call of preserving_entry"
    call preserving_entry                           /* RBX, R14, R15: the state found */
    .set nmi_rsp, NMI_FRAME
    movq %rsp, %rdi                                 /* RSI is 0 from the scrub */
    call nmi_handler

    /* preserving_exit's restores, inline: speculation control, CR3 (R15 as
     * the ID scratch: it has gone to the MSR and the pops reload it), GS. */
    SKIP_JUMP nmi_entry, exit_spec_ctrl, FEATURE_KERNEL_SPEC_CTRL, 17
    movl $MSR_SPEC_CTRL, %ecx
    movq %r15, %rdx
    movl %r15d, %eax
    shrq $32, %rdx
    wrmsr
    SKIP_END nmi_entry, exit_spec_ctrl

    SKIP_JUMP nmi_entry, exit_cr3, FEATURE_TABLE_ISOLATION, 39
    btq $CR3_USER_TABLE_BIT, %r14
    JSHORT JNC_SHORT, .Lnmi_cr3_done                /* the entry did not switch */
    SKIP_JUMP nmi_entry, exit_asid, FEATURE_ASID_TAGGING, 26
    movq %r14, %r15
    andq $CR3_ASID_MASK, %r15
    btrq %r15, %gs:user_asid_flush_pending(%rip)
    JSHORT JC_SHORT, .Lnmi_asid_done                /* a flush was owed: write without bit 63 */
    btsq $CR3_NOFLUSH_BIT, %r14
.Lnmi_asid_done:
    SKIP_END nmi_entry, exit_asid
    movq %r14, %cr3
.Lnmi_cr3_done:
    SKIP_END nmi_entry, exit_cr3

    SKIP_JUMP nmi_entry, exit_gs_base, FEATURE_GS_BASE_INSNS, 7
    wrgsbase %rbx
    JSHORT JMP_SHORT, .Lnmi_pop
    SKIP_END nmi_entry, exit_gs_base
    testl %ebx, %ebx
    jnz .Lnmi_pop
    swapgs
.Lnmi_pop:
    FRAME_POP_FULL
    .set nmi_rsp, NMI_ENTRY_CODE
    NMI_RSP_TO NMI_RETURN_RIP                       /* over entry_code and the kept frame */
    /* The exit window opens with DF set before the flag clears, so one of
     * the two nesting tests covers every boundary up to the IRETQ's end. */
    std
    movq $0, NMI_WORD(NMI_BUSY_FLAG)
    iretq                                           /* through the return frame */
END_ROUTINE nmi_rerun_limit
END_ROUTINE nmi_entry
