/* The kernel's own code under events, each probe(in = RDI, out = RSI,
 * rsp_at_event = RDX) as in user/probe.inc, returning with interrupts
 * disabled:
 *
 *   kernel_timer_probe  interrupted by the APIC timer: IF set in `in` lets
 *                       the interrupt in; waits, touching only the flags,
 *                       until the timer has set kernel_timer_flag
 *   kernel_step_probe   single-stepped: sets TF (its POPFQ leaves every flag
 *                       of `in` in place), and the #DB trap comes after the
 *                       next instruction, at kernel_step_probe_resume
 *   kernel_nmi_probe    sends itself an NMI: `in` holds in RAX the address
 *                       of the local APIC's ICR low word (its high word
 *                       already names this processor), the store of the NMI
 *                       command changes no register; waits, touching only
 *                       the flags, until nmi_handler has set kernel_nmi_flag */
#include "user/probe.inc"

    .text
    .globl kernel_timer_probe, kernel_timer_probe_wait, kernel_timer_probe_resume, kernel_timer_flag
    .type kernel_timer_probe, @function
kernel_timer_probe:
    PROBE_ENTER
kernel_timer_probe_wait:
    cmpb $0, kernel_timer_flag(%rip)
    je kernel_timer_probe_wait
kernel_timer_probe_resume:
    PROBE_LEAVE 0x2
    .size kernel_timer_probe, . - kernel_timer_probe

    .globl kernel_step_probe, kernel_step_probe_resume
    .type kernel_step_probe, @function
kernel_step_probe:
    PROBE_ENTER
    pushfq
    orq $0x100, (%rsp)
    popfq
    nop
kernel_step_probe_resume:
    PROBE_LEAVE 0x2
    .size kernel_step_probe, . - kernel_step_probe

    .globl kernel_nmi_probe, kernel_nmi_probe_wait, kernel_nmi_probe_resume, kernel_nmi_flag
    .type kernel_nmi_probe, @function
kernel_nmi_probe:
    PROBE_ENTER
    movl $0x4400, (%rax)            /* NMI delivery mode, level assert, fixed destination */
kernel_nmi_probe_wait:
    cmpb $0, kernel_nmi_flag(%rip)
    je kernel_nmi_probe_wait
kernel_nmi_probe_resume:
    PROBE_LEAVE 0x2
    .size kernel_nmi_probe, . - kernel_nmi_probe

    .bss
kernel_timer_flag:
    .byte 0
kernel_nmi_flag:
    .byte 0

    .section .note.GNU-stack, "", @progbits
