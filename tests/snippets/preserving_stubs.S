/* Stand-ins for the descriptor-table stubs that use the preserving pair,
 * until the layer's own stubs exist: the same steps, the leading 3-byte run
 * as plain no-ops (a patch site belongs to the layer's list, not to a test).
 *
 *   test_preserving_code_stub  the processor has pushed an error code, which
 *                              is entry_code; the handler gets it in RSI and
 *                              finds -1 in the slot
 *   test_split_stub            no code: -1 pushed; the kernel-mode branch of
 *                              the split form, taken whatever the saved CS
 *
 * The places *_entered follow the call of preserving_entry: there the tests
 * look at what it returned.
 *
 *   test_gs_selector_caller    kernel code that calls set_user_gs_selector
 *                              with DI as the selector, for an event inside
 *                              it; a UD2 after the call ends the run */
#include "entry/frame.h"

#include "snippet.inc"

    .section .snippet.kernel, "ax"

SNIPPET test_preserving_code_stub
    .fill 3, 1, 0x90
    cld
    call preserving_entry
AT test_preserving_code_stub_entered
    movq %rsp, %rdi
    movq FRAME_ENTRY_CODE(%rsp), %rsi
    movq $ENTRY_CODE_NONE, FRAME_ENTRY_CODE(%rsp)
    call exception_handler_e21
    jmp preserving_exit
END test_preserving_code_stub

SNIPPET test_split_stub
    .fill 3, 1, 0x90
    cld
    pushq $ENTRY_CODE_NONE
    call preserving_entry
AT test_split_stub_entered
    movq %rsp, %rdi
    call exception_handler_e18_kernel
    jmp preserving_exit
END test_split_stub

SNIPPET test_gs_selector_caller
    call set_user_gs_selector
AT test_gs_selector_caller_end
    ud2
END test_gs_selector_caller
