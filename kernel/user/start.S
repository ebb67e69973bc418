/* The user program's first instruction, at the start of its image.  Entered
 * through IRET at privilege level 3 with RSP = the top of the user stack and
 * RDI = the kernel's start-up word. */
    .section .text.start, "ax"
    .globl user_start
    .type user_start, @function
user_start:
    andq $-16, %rsp
    call user_main
    ud2
    .size user_start, . - user_start

    .section .note.GNU-stack, "", @progbits
