/* Probes of the events the kernel takes from user code and resumes: each
 * loads every register from `in` (see probe.inc), raises its event at
 * NAME_event, and stores every register to `out` at NAME_resume, where the
 * kernel resumes it.
 *
 *   breakpoint_probe          INT3 (#BP, a trap: it resumes after itself)
 *   invalid_opcode_probe      UD2 (#UD)
 *   page_fault_probe          a store to an address nothing maps (#PF)
 *   general_protection_probe  HLT at privilege level 3 (#GP(0))
 *   timer_probe               waits, touching only the flags, until the
 *                             timer's interrupt has set timer_probe_flag
 *   nmi_probe                 the same, until an NMI has set nmi_probe_flag */
#include "probe.inc"

#define UNMAPPED_ADDRESS 0x10000000

.macro TIMER_WAIT
1:  cmpb $0, timer_probe_flag(%rip)
    je 1b
.endm

.macro NMI_WAIT
1:  cmpb $0, nmi_probe_flag(%rip)
    je 1b
.endm

.macro EVENT_PROBE name, event:vararg
    .globl \name, \name\()_event, \name\()_resume
    .type \name, @function
\name:
    PROBE_ENTER
\name\()_event:
    \event
\name\()_resume:
    PROBE_LEAVE 0x202
    .size \name, . - \name
.endm

    .text
    EVENT_PROBE breakpoint_probe, int3
    EVENT_PROBE invalid_opcode_probe, ud2
    EVENT_PROBE page_fault_probe, movq %rax, UNMAPPED_ADDRESS
    EVENT_PROBE general_protection_probe, hlt
    EVENT_PROBE timer_probe, TIMER_WAIT
    EVENT_PROBE nmi_probe, NMI_WAIT

    .bss
    .globl timer_probe_flag
timer_probe_flag:
    .byte 0
    .globl nmi_probe_flag
nmi_probe_flag:
    .byte 0

    .section .note.GNU-stack, "", @progbits
