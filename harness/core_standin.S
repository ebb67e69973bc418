/* The stand-in core that the harness links with the layer.  Each routine is
 * an address at which the harness stops and hands the machine to a C++
 * callback; the UD2 makes a run that slips past the harness fail at once.
 * common_return_target is a real return instruction. */

    .section .core_standin, "ax"

.macro CORE_ROUTINE name
    .p2align 4, 0xcc
    .globl \name
    .type \name, @function
\name:
    ud2
    .size \name, . - \name
.endm

    CORE_ROUTINE syscall64_dispatch
    CORE_ROUTINE syscall32_dispatch
    CORE_ROUTINE sysenter32_dispatch
    CORE_ROUTINE relocate_frame
    CORE_ROUTINE rebuild_iret_fault_frame
    CORE_ROUTINE nmi_handler
    CORE_ROUTINE device_interrupt_handler
    CORE_ROUTINE high_vector_handler
    .irp n, 01,02,03,04,05,06,07,08,09,10,11,12,13,14,15,16,17,19,21
    CORE_ROUTINE exception_handler_e\n
    .endr
    CORE_ROUTINE exception_handler_e18_kernel
    CORE_ROUTINE exception_handler_e18_user
    CORE_ROUTINE exception_handler_e20_kernel
    CORE_ROUTINE exception_handler_e20_user
    .irp n, 01,02,03,04,05,06,07,08,09,10,11,12,13,14,15
    CORE_ROUTINE system_vector_handler_s\n
    .endr

    .p2align 4, 0xcc
    .globl common_return_target
    .type common_return_target, @function
common_return_target:
    ret
    .size common_return_target, . - common_return_target

    .section .core_data, "aw"
    .balign 8
    .globl per_cpu_base_table
    .type per_cpu_base_table, @object
per_cpu_base_table:
    .fill 4096, 8, 0
    .size per_cpu_base_table, . - per_cpu_base_table
