/* syscall64_entry: the target of SYSCALL from 64-bit user mode.
 *
 * Arrives at privilege level 0 with the user's RSP, GS base and CR3 in
 * force, RCX = user return address, R11 = user RFLAGS, RAX = call number,
 * IF and DF clear by the SYSCALL flag mask.  Builds the frame directly below
 * kernel_stack_top and calls syscall64_dispatch once with RDI = frame and
 * RSI = the call number's low 32 bits, sign-extended.
 *
 * A nonzero verdict in AL leaves through the fast return below: registers
 * from their slots (RCX and R11 from their own), RDI and RSP by way of the
 * trampoline stack at rsp0, user tables, user GS base, SYSRETQ.  A zero
 * verdict leaves through return_to_user and IRET.
 *
 * From the SWAPGS to the load of kernel_stack_top, and from the pop of the
 * user RSP to SYSRETQ, RSP is no stack: nothing there may touch it. */
#include "switch_sequences.inc"

    .section .entry.text.10_syscall64, "ax"

ROUTINE syscall64_entry
    swapgs
    movq %rsp, %gs:task_state_segment+TSS_RSP2(%rip)
    KERNEL_TABLE_SWITCH syscall64_entry, %rsp, 18
    movq %gs:kernel_stack_top(%rip), %rsp

    pushq $USER_DS                                  /* ss */
    pushq %gs:task_state_segment+TSS_RSP2(%rip)     /* rsp */
    pushq %r11                                      /* rflags */
    pushq $USER_CS                                  /* cs */
    pushq %rcx                                      /* rip */
    pushq %rax                                      /* entry_code: the whole call number */
    pushq %rdi
    pushq %rsi
    pushq %rdx
    pushq %rcx
    pushq $SYSCALL_NOT_DONE                         /* rax */
    pushq %r8
    PUSH_R9_TO_R15
    REGISTER_SCRUB

    movq %rsp, %rdi
    movslq %eax, %rsi
    SPEC_CTRL_KERNEL_WRITE syscall64_entry
    NOP_RUN syscall64_entry, before_dispatch, 25    /* must keep RDI, RSI, RSP */
    call syscall64_dispatch
    testb %al, %al
    jz return_to_user

    /* Fast return: the verdict vouches for the rcx, r11 and rsp slots. */
    SPEC_CTRL_USER_WRITE syscall64_entry
    FRAME_POP_PARTIAL
    movq %rsp, %rdi
    movq %gs:task_state_segment+TSS_RSP0(%rip), %rsp
    pushq (FRAME_RSP - FRAME_RDI)(%rdi)
    pushq (%rdi)
    USER_TABLE_SWITCH syscall64_entry, %rdi, %rax
    popq %rdi
    popq %rsp
    swapgs
    NOP_RUN syscall64_entry, before_sysret, 7       /* must keep every register */
    sysretq
    int3
END_ROUTINE syscall64_entry
