/* The tests' own descriptor-table stubs, in the two forms that save the
 * frame through common_exception_entry, and callers of set_user_gs_selector.
 * Linked beside the layer like the harness's model snippets: the kernel
 * section is hooked and mapped under the user tables, the user section lands
 * in user memory. */
#include "entry/frame.h"

#include "snippet.inc"

    .section .snippet.kernel, "ax"

/* No code from the processor: pushes -1 as entry_code. */
SNIPPET test_plain_stub
    .fill 3, 1, 0x90
    cld
    pushq $ENTRY_CODE_NONE
    call common_exception_entry
AT test_plain_stub_resume
    movq %rax, %rsp
    movq %rsp, %rdi
    call exception_handler_e01
    jmp common_exception_return
END test_plain_stub

/* The processor's error code in place: handed to the handler in RSI, -1 in
 * the slot while the handler runs. */
SNIPPET test_code_stub
    .fill 3, 1, 0x90
    cld
    call common_exception_entry
AT test_code_stub_resume
    movq %rax, %rsp
    movq %rsp, %rdi
    movq FRAME_ENTRY_CODE(%rsp), %rsi
    movq $ENTRY_CODE_NONE, FRAME_ENTRY_CODE(%rsp)
    call exception_handler_e13
    jmp common_exception_return
END test_code_stub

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
