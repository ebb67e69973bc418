/* syscall_probe(in = RDI, out = RSI, rsp_at_call = RDX): one SYSCALL with
 * every register set from `in`, everything found after it stored to `out`. */
#include "probe.inc"

    .text
    .globl syscall_probe, syscall_probe_return, user_fault_instruction
    .type syscall_probe, @function
syscall_probe:
    PROBE_ENTER
    syscall
syscall_probe_return:
    PROBE_LEAVE 0x202               /* IF: DF and AC clear again */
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
