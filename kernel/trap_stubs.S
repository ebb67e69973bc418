/* The kernel's own diagnostics for every vector of the descriptor table:
 * each gate leads to a stub that pushes the vector, brings in the kernel
 * copy of the page tables and hands the trap to trap_panic, which reports it
 * and stops the machine.
 *
 * These stubs lie in the pages that the user copy maps: an event from user
 * mode under the user tables arrives here first.  They need no GS base and
 * touch no memory but the stack the processor chose.
 *
 * Stub v starts at trap_stubs + 16 * v.  On arrival at trap_common RSP points
 * at the vector, then the error code (0 where the processor pushes none),
 * then the processor's five words.  trap_common saves every general register
 * and the CR3 in force below them (a TrapFrame).  The one trap that resumes
 * is a 32-bit system-call instruction that the processor refuses (see
 * trap.cpp): trap_handler then returns, and the interrupted code goes on
 * under the tables it had, with the registers as the handler left them. */
#include "entry/cr3.h"

#define TRAP_STUB_SIZE 16

    .section .user_visible.text, "ax"
    .balign 4096
    .globl trap_stubs
    .type trap_stubs, @function
trap_stubs:
    .set vector, 0
    .rept 256
1:
    .if !(vector == 8 || (vector >= 10 && vector <= 14) || vector == 17 || vector == 21 || vector == 29 || vector == 30)
    pushq $0
    .endif
    pushq $vector
    .byte 0xe9                      /* jmp rel32: a fixed length, so the stub's size is known here */
    .long trap_common - (. + 4)
    .if . - 1b > TRAP_STUB_SIZE
        .error "trap stub too long"
    .endif
    .fill TRAP_STUB_SIZE - (. - 1b), 1, 0xcc
    .set vector, vector + 1
    .endr
    .size trap_stubs, . - trap_stubs

    .type trap_common, @function
trap_common:
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %cr3, %rax
    pushq %rax
    andq $CR3_KERNEL_MASK, %rax
    movq %rax, %cr3
    movq %rsp, %rdi
    call trap_handler                       /* returns only to resume */
    popq %rax
    movq %rax, %cr3
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    popq %rdx
    popq %rcx
    popq %rax
    addq $16, %rsp                          /* vector and error code */
    iretq
    .size trap_common, . - trap_common

    .section .note.GNU-stack, "", @progbits
