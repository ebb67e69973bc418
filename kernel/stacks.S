/* The kernel's stacks.  Those in .user_visible.stacks are mapped by the user
 * copy of the page tables too: the processor and the layer push on them
 * while the user tables may be in force.  Zeroed at boot, which gives the
 * NMI stack its nmi_busy_flag word (top - 0x38) clear. */

.macro STACK section, name, size
    .section \section, "aw", @nobits
    .balign 4096
    .globl \name\()_bottom, \name\()_top
\name\()_bottom:
    .skip \size
\name\()_top:
.endm

    STACK .user_visible.stacks, trampoline_stack, 0x1000
    STACK .user_visible.stacks, nmi_stack, 0x2000
    STACK .user_visible.stacks, double_fault_stack, 0x2000
    STACK .user_visible.stacks, machine_check_stack, 0x2000
    STACK .user_visible.stacks, debug_stack, 0x2000
    STACK .user_visible.stacks, not_present_stack, 0x2000
    STACK .user_visible.stacks, stack_fault_stack, 0x2000
    STACK .user_visible.stacks, protection_stack, 0x2000
    /* IA32_SYSENTER_ESP: sysenter32_entry pushes and pops RAX here on both
     * sides of its switch of tables. */
    STACK .user_visible.stacks, sysenter_stack, 0x1000

    STACK .bss, boot_stack, 0x4000
    STACK .bss, task_kernel_stack, 0x4000
    STACK .bss, user_stack_pages, 0x4000

    .section .note.GNU-stack, "", @progbits
