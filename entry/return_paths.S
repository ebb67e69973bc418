/* The IRET return paths.  Each is reached by a jump or a fall-through with
 * RSP at an EntryFrame (or at the interrupt-return frame, from
 * iret_exit_check on), interrupts disabled; every general register is
 * reloaded from the frame.
 *
 *   return_to_user           kernel GS base on arrival; user speculation
 *                            control, user GS base, RPL check, IRET
 *   return_to_user_isolated  the same, through the trampoline stack and the
 *                            user tables; reached only through the jump the
 *                            patcher writes into return_to_user's first run
 *   return_to_kernel         switches nothing
 *   iret_exit_check          LDT stack segment: ldt_stack_return, else
 *   iret_instruction         the one IRET of these paths
 *   ldt_stack_return         IRET from the second view of the LdtReturnArea,
 *                            at bits 16-31 of the user stack pointer */
#include "switch_sequences.inc"

    .section .entry.text.40_return_paths, "ax"

/* return_to_user_isolated starts right after the UD2 that ends
 * return_to_user, and on a 16-byte boundary: the long forms of nine pops,
 * of the step over entry_code and of the CS test make return_to_user 96
 * bytes, with no instruction added. */
ROUTINE return_to_user
    SPEC_CTRL_USER_WRITE return_to_user
    NOP_RUN return_to_user, isolated_jump, 5, FEATURE_TABLE_ISOLATION, return_to_user_isolated
    FRAME_POP_FULL long=9
    ADD8_RSP_IMM32                                  /* over entry_code */
.Lreturn_to_user_swapgs:
    swapgs
    NOP_RUN return_to_user, before_cs_test, 7
    {disp32} testb $SELECTOR_RPL_MASK, (FRAME_CS - FRAME_RIP)(%rsp)
    JNZ_NEAR iret_exit_check
    ud2                                             /* a kernel frame on the user road */
    .if (. - return_to_user) & 15
        .error "return_to_user must end on a 16-byte boundary, where return_to_user_isolated starts"
    .endif
END_ROUTINE return_to_user

ROUTINE return_to_user_isolated
    FRAME_POP_PARTIAL
    movq %rsp, %rdi                                 /* the rdi slot */
    movq %gs:task_state_segment+TSS_RSP0(%rip), %rsp
    /* ss first, the user rdi last: each word is read before a push can
     * overwrite it, also when the frame ends exactly at rsp0. */
    pushq (FRAME_SS - FRAME_RDI)(%rdi)
    pushq (FRAME_RSP - FRAME_RDI)(%rdi)
    pushq (FRAME_RFLAGS - FRAME_RDI)(%rdi)
    pushq (FRAME_CS - FRAME_RDI)(%rdi)
    pushq (FRAME_RIP - FRAME_RDI)(%rdi)
    pushq (%rdi)
    USER_TABLE_SWITCH return_to_user_isolated, %rdi, %rax, outer=0
    popq %rdi
    jmp .Lreturn_to_user_swapgs
END_ROUTINE return_to_user_isolated

/* return_to_kernel falls into iret_exit_check, which runs into
 * iret_instruction, which ldt_stack_return follows directly: the three
 * routines in the middle cannot start on 16-byte boundaries, but
 * ldt_stack_return does, 48 bytes on, by the long forms of six pops, of
 * the step over entry_code and of the table-indicator test. */
ROUTINE return_to_kernel
    FRAME_POP_FULL long=6
    ADD8_RSP_IMM32                                  /* over entry_code */
END_ROUTINE return_to_kernel

LABEL iret_exit_check
    {disp32} testb $SELECTOR_TI, (FRAME_SS - FRAME_RIP)(%rsp)
    JSHORT JNZ_SHORT, ldt_stack_return
END_ROUTINE iret_exit_check

LABEL iret_instruction
    iretq
END_ROUTINE iret_instruction

/* Arrives with RSP at the interrupt-return frame, the user GS base active,
 * every register holding its user value. */
LABEL ldt_stack_return
    .if ldt_stack_return - iret_instruction != 2
        .error "iret_exit_check must jump over exactly the two bytes of iret_instruction"
    .endif
    .if (ldt_stack_return - return_to_kernel) & 15
        .error "ldt_stack_return must start on a 16-byte boundary"
    .endif
    pushq %rdi
    swapgs
    KERNEL_TABLE_SWITCH ldt_stack_return, %rdi, 18
    movq %gs:ldt_fix_write_ptr(%rip), %rdi
    movq %rax, LDT_RETURN_RAX(%rdi)
    movq 0x08(%rsp), %rax
    movq %rax, LDT_RETURN_RIP(%rdi)
    movq 0x10(%rsp), %rax
    movq %rax, LDT_RETURN_CS(%rdi)
    movq 0x18(%rsp), %rax
    movq %rax, LDT_RETURN_RFLAGS(%rdi)
    movq 0x28(%rsp), %rax
    movq %rax, LDT_RETURN_SS(%rdi)
    movq 0x20(%rsp), %rax
    movq %rax, LDT_RETURN_RSP(%rdi)
    andl $LDT_ALIAS_BASE_MUST_BE_CLEAR, %eax        /* bits 16-31 of the user RSP, upper half clear */
    orq %gs:ldt_fix_alias_base(%rip), %rax          /* the area in its second view */
    USER_TABLE_SWITCH ldt_stack_return, %rdi, %rax
    swapgs
    popq %rdi
    movq %rax, %rsp
    popq %rax
    NOP_RUN ldt_stack_return, before_iret, 7
    jmp iret_instruction
END_ROUTINE ldt_stack_return
