/* syscall_probe(in = RDI, out = RSI, rsp_at_call = RDX): one SYSCALL with
 * every register set from `in`, everything found after it stored to `out`. */
#include "registers.h"

    .text
    .globl syscall_probe, syscall_probe_return, user_fault_instruction
    .type syscall_probe, @function
syscall_probe:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rsi                      /* out, found again after the call */
    movq %rsp, (%rdx)

    pushq RF_RFLAGS(%rdi)
    popfq
    movq RF_RAX(%rdi), %rax
    movq RF_RBX(%rdi), %rbx
    movq RF_RCX(%rdi), %rcx
    movq RF_RDX(%rdi), %rdx
    movq RF_RSI(%rdi), %rsi
    movq RF_RBP(%rdi), %rbp
    movq RF_R8(%rdi), %r8
    movq RF_R9(%rdi), %r9
    movq RF_R10(%rdi), %r10
    movq RF_R11(%rdi), %r11
    movq RF_R12(%rdi), %r12
    movq RF_R13(%rdi), %r13
    movq RF_R14(%rdi), %r14
    movq RF_R15(%rdi), %r15
    movq RF_RDI(%rdi), %rdi
    syscall
syscall_probe_return:
    /* Nothing below changes the flags before the PUSHFQ. */
    pushq %rax
    movq 8(%rsp), %rax              /* out */
    movq %rbx, RF_RBX(%rax)
    movq %rcx, RF_RCX(%rax)
    movq %rdx, RF_RDX(%rax)
    movq %rsi, RF_RSI(%rax)
    movq %rdi, RF_RDI(%rax)
    movq %rbp, RF_RBP(%rax)
    movq %r8, RF_R8(%rax)
    movq %r9, RF_R9(%rax)
    movq %r10, RF_R10(%rax)
    movq %r11, RF_R11(%rax)
    movq %r12, RF_R12(%rax)
    movq %r13, RF_R13(%rax)
    movq %r14, RF_R14(%rax)
    movq %r15, RF_R15(%rax)
    leaq 8(%rsp), %rbx
    movq %rbx, RF_RSP(%rax)
    popq %rbx
    movq %rbx, RF_RAX(%rax)
    pushfq
    popq RF_RFLAGS(%rax)
    pushq $0x202                    /* IF: DF and AC clear again */
    popfq

    popq %rsi
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size syscall_probe, . - syscall_probe

/* INT 0x80 through a gate of privilege level 0: a general-protection fault
 * with error code 0x80 * 8 + 2 (IDT, vector 0x80). */
    .type user_fault, @function
    .globl user_fault
user_fault:
user_fault_instruction:
    int $0x80
    ud2
    .size user_fault, . - user_fault

    .section .note.GNU-stack, "", @progbits
