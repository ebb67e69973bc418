/* Callers of the routines that the layer offers the core, one for each way
 * in: a CALL of the routine, or of its entry pad's first byte, and then the
 * INT3 that its return lands on, which with no gate set ends the run. */

    .section .snippet.kernel, "ax"

.macro CALLER target
    .p2align 4, 0xcc
    .globl call_\target
    .type call_\target, @function
call_\target:
    call \target
    .globl call_\target\()_return
call_\target\()_return:
    int3
    .size call_\target, . - call_\target
.endm

    CALLER fence_jump_gadget
    CALLER branch_history_overwrite
    CALLER branch_history_overwrite_entry_pad
    CALLER null_routine
    CALLER null_routine_entry_pad

    .section .note.GNU-stack, "", @progbits
