/* kernel_timer_probe(in = RDI, out = RSI, rsp_at_event = RDX): the kernel's
 * own code interrupted by the APIC timer.  Loads every register and RFLAGS
 * from `in` (IF set there lets the interrupt in), waits touching only the
 * flags until the timer has set kernel_timer_flag, stores every register to
 * `out`, and returns with interrupts disabled again. */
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

    .bss
kernel_timer_flag:
    .byte 0

    .section .note.GNU-stack, "", @progbits
