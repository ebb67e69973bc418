/* Core routines that the layer reaches by name and that are not C++:
 *
 *   common_return_target  stands in for every return instruction of the
 *                         layer: a real RET.
 *   enter_user            the first entry into user mode, through the
 *                         layer's own exit: RDI = an EntryFrame for the user
 *                         program, built below kernel_stack_top, with the
 *                         kernel GS base active.  Does not return.
 *
 * The dispatchers and handlers are C++ (syscall.cpp). */

    .text
    .globl common_return_target
    .type common_return_target, @function
common_return_target:
    ret
    .size common_return_target, . - common_return_target

    .globl enter_user
    .type enter_user, @function
enter_user:
    movq %rdi, %rsp
    jmp return_to_user
    .size enter_user, . - enter_user

    .section .note.GNU-stack, "", @progbits
