/* The per-CPU template: the linked image of one processor's per-CPU area.
 * The core gives each processor a copy; the layer reaches a variable as
 * %gs:name(%rip), so a processor's kernel GS base is its copy's start minus
 * percpu_template_start.  Offsets are fixed in entry/percpu.h. */
#include "entry/percpu.h"

    .section .percpu, "aw"
    .balign 4096
    .globl percpu_template_start
percpu_template_start:

.macro PERCPU_VAR name, offset, width
    .org percpu_template_start + \offset
    .globl \name
    .type \name, @object
    .size \name, \width
\name:
    .fill \width, 1, 0
.endm

    PERCPU_VAR task_state_segment, PERCPU_TASK_STATE_SEGMENT, TSS_SIZE
    PERCPU_VAR kernel_stack_top, PERCPU_KERNEL_STACK_TOP, 8
    PERCPU_VAR spec_ctrl_shadow, PERCPU_SPEC_CTRL_SHADOW, 8
    PERCPU_VAR ldt_fix_write_ptr, PERCPU_LDT_FIX_WRITE_PTR, 8
    PERCPU_VAR ldt_fix_alias_base, PERCPU_LDT_FIX_ALIAS_BASE, 8
    PERCPU_VAR user_asid_flush_pending, PERCPU_USER_ASID_FLUSH_PENDING, PERCPU_USER_ASID_FLUSH_BYTES
    .org percpu_template_start + PERCPU_SIZE
    .globl percpu_template_end
percpu_template_end:
