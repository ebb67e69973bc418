/* Callers of set_user_gs_selector, and user code that raises the faults the
 * tests send through the layer's own stubs.
 * Linked beside the layer like the harness's model snippets: the kernel
 * section is hooked and mapped under the user tables, the user section lands
 * in user memory. */
#include "entry/frame.h"

#include "snippet.inc"

    .section .snippet.kernel, "ax"

/* SI = S0, DI = the selector for the call.  Loads S0 into GS with the user
 * base active first, as the kernel would have left it, so the user base
 * before the call is S0's descriptor base.  The call returns to a MOV that
 * reads the GS selector into EAX, then UD2 ends the run. */
SNIPPET test_gs_caller
    swapgs
    movl %esi, %gs
    swapgs
AT test_gs_caller_call
    call set_user_gs_selector
AT test_gs_caller_return
    movl %gs, %eax
AT test_gs_caller_end
    ud2
END test_gs_caller

/* The same, entering at the first byte of the routine's entry pad. */
SNIPPET test_gs_caller_through_pad
    swapgs
    movl %esi, %gs
    swapgs
    call set_user_gs_selector_entry_pad
AT test_gs_caller_through_pad_return
    movl %gs, %eax
    ud2
END test_gs_caller_through_pad

    .section .snippet.user, "ax"

/* User code: an invalid opcode, and a DS load of AX. */
    .globl test_user_ud2
    .type test_user_ud2, @function
test_user_ud2:
    ud2
    .size test_user_ud2, . - test_user_ud2

    .globl test_user_load_ds
    .type test_user_load_ds, @function
test_user_load_ds:
    movl %eax, %ds
    ud2
    .size test_user_load_ds, . - test_user_load_ds

    .section .note.GNU-stack, "", @progbits
