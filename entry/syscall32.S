/* The 32-bit system-call entries and their shared fast return.
 *
 *   syscall32_refuse_entry  SYSCALL from a 32-bit code segment, answered
 *                           at once: EAX = -38, nothing else touched
 *   sysenter32_entry        SYSENTER: frame below kernel_stack_top, with 0
 *                           for the resume address and stack pointer that
 *                           SYSENTER does not give; sysenter32_dispatch
 *   syscall32_entry         SYSCALL from a 32-bit code segment: frame below
 *                           kernel_stack_top; syscall32_dispatch
 *   sysret32_exit           both frame-building entries leave here: SYSRETL
 *                           on a nonzero verdict in AL, else return_to_user
 *
 * entry_code is EAX zero-extended; the dispatchers get RDI = frame and no
 * second argument (RSI = 0).  Interrupts stay disabled throughout: SYSENTER
 * clears IF, the SYSCALL flag mask must, and the dispatchers return with it
 * clear. */
#include "switch_sequences.inc"

/* Arrives with the caller's GS base, tables and stack pointer, RCX = its
 * resume address, R11 = its flags.  Runs on all of them: no memory access,
 * no switch, nothing but EAX changed. */
    .section .entry.text.65_syscall32_refuse, "ax"

ROUTINE syscall32_refuse_entry
    movl $(SYSCALL_NOT_DONE & 0xffffffff), %eax     /* upper half of RAX cleared too */
    NOP_RUN syscall32_refuse_entry, before_sysret, 7  /* must keep every register */
    sysretl
END_ROUTINE syscall32_refuse_entry

    .section .entry.text.75_syscall32, "ax"

/* Arrives at privilege level 0 with RSP = IA32_SYSENTER_ESP, IF clear, and
 * every other general register, the GS base and CR3 the caller's.  RAX is
 * carried across the switch of tables on the SYSENTER stack, so the word
 * below that stack's top is written under the caller's tables and read
 * under the kernel's.  The rflags slot keeps the flags as they stand at the
 * PUSHFQ; a caller's TF, NT or AC resets the live flags, out of line. */
ROUTINE sysenter32_entry
    swapgs
    pushq %rax
    KERNEL_TABLE_SWITCH sysenter32_entry, %rax, 17
    popq %rax
    movq %gs:kernel_stack_top(%rip), %rsp

    pushq $USER_DS                                  /* ss */
    pushq $0                                        /* rsp: for the dispatcher to fill */
    pushfq                                          /* rflags */
    pushq $USER32_CS                                /* cs */
    pushq $0                                        /* rip: for the dispatcher to fill */
    movl %eax, %eax
    pushq %rax                                      /* entry_code: EAX, zero-extended */
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq $SYSCALL_NOT_DONE                         /* rax */
    pushq %r8
    PUSH_R9_TO_R15
    REGISTER_SCRUB

    cld
    testl $RFLAGS_SYSENTER_RESET, FRAME_RFLAGS(%rsp)
    jnz sysenter32_flags_reset
.Lsysenter32_flags_reset_done:
    SPEC_CTRL_KERNEL_WRITE sysenter32_entry
    NOP_RUN sysenter32_entry, before_dispatch, 25   /* must keep RSP, R12-R15 */
    movq %rsp, %rdi
    call sysenter32_dispatch
    jmp sysret32_exit

    /* Every live flag clear but bit 1; IF stays clear.  The slot keeps the
     * caller's flags. */
LABEL sysenter32_flags_reset
    pushq $RFLAGS_FIXED
    popfq
    jmp .Lsysenter32_flags_reset_done
END_ROUTINE sysenter32_flags_reset
END_ROUTINE sysenter32_entry

/* Arrives like the 64-bit SYSCALL, from a 32-bit code segment: the caller's
 * GS base, tables and stack pointer, RCX = resume address, R11 = flags.
 * The caller's ESP is kept in R8 (its R8 is never saved): RSP is scratch of
 * the table switch, so nothing touches the stack until kernel_stack_top is
 * loaded.  The rcx slot takes the caller's RBP. */
ROUTINE syscall32_entry
    swapgs
    movl %esp, %r8d                                 /* zero-extended */
    KERNEL_TABLE_SWITCH syscall32_entry, %rsp, 18
    movq %gs:kernel_stack_top(%rip), %rsp

    pushq $USER_DS                                  /* ss */
    pushq %r8                                       /* rsp: the caller's ESP */
    pushq %r11                                      /* rflags */
    pushq $USER32_CS                                /* cs */
    pushq %rcx                                      /* rip */
    movl %eax, %eax
    pushq %rax                                      /* entry_code: EAX, zero-extended */
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rbp                                      /* rcx slot: the caller's RBP */
    pushq $SYSCALL_NOT_DONE                         /* rax */
    pushq %r8                                       /* r8 slot: the caller's ESP */
    PUSH_R9_TO_R15
    REGISTER_SCRUB

    SPEC_CTRL_KERNEL_WRITE syscall32_entry
    NOP_RUN syscall32_entry, before_dispatch, 25    /* must keep RSP, R12-R15 */
    movq %rsp, %rdi
    call syscall32_dispatch
END_ROUTINE syscall32_entry

/* RSP = frame, verdict in AL.  The fast return reloads only what 32-bit
 * code can see, plus R11: RCX from the rip slot, R11 from the rflags slot;
 * the rcx and r8-r15 slots are not taken back.  R8-R10 are zeroed, R12-R15
 * go out as the dispatcher leaves them.  From the load of the caller's
 * stack pointer on, nothing touches the stack: the table switch works in
 * R8 and R9 alone. */
ROUTINE_FALLEN_INTO sysret32_exit, syscall32_entry
    testb %al, %al
    jz return_to_user
    SPEC_CTRL_USER_WRITE sysret32_exit
    movq FRAME_RBX(%rsp), %rbx
    movq FRAME_RBP(%rsp), %rbp
    movq FRAME_RFLAGS(%rsp), %r11
    movq FRAME_RIP(%rsp), %rcx
    addq $FRAME_RAX, %rsp
    popq %rax
    popq %rdx                                       /* the rcx slot, dropped */
    popq %rdx
    popq %rsi
    popq %rdi
    movq (FRAME_RSP - FRAME_ENTRY_CODE)(%rsp), %rsp
    USER_TABLE_SWITCH sysret32_exit, %r8, %r9
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    swapgs
    NOP_RUN sysret32_exit, before_sysret, 7         /* must keep every register */
    sysretl
    int3
END_ROUTINE sysret32_exit
