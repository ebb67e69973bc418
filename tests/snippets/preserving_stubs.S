/* Stand-ins for the descriptor-table stubs that use the preserving pair,
 * until the layer's own stubs exist: the same steps, without the leading
 * no-op run (a patch site belongs to the layer's list, not to a test).
 *
 *   test_preserving_code_stub  the processor has pushed an error code, which
 *                              is entry_code; the handler gets it in RSI and
 *                              finds -1 in the slot
 *   test_split_stub            no code: -1 pushed; the kernel-mode branch of
 *                              the split form, taken whatever the saved CS
 *
 * The labels *_entered mark the instruction after the call of
 * preserving_entry, where the tests look at what it returned. */
#include "entry/frame.h"

    .section .snippet.kernel, "ax"

    .p2align 4, 0xcc
    .globl test_preserving_code_stub
    .type test_preserving_code_stub, @function
test_preserving_code_stub:
    cld
    call preserving_entry
    .globl test_preserving_code_stub_entered
test_preserving_code_stub_entered:
    movq %rsp, %rdi
    movq FRAME_ENTRY_CODE(%rsp), %rsi
    movq $ENTRY_CODE_NONE, FRAME_ENTRY_CODE(%rsp)
    call exception_handler_e21
    jmp preserving_exit
    .size test_preserving_code_stub, . - test_preserving_code_stub

    .p2align 4, 0xcc
    .globl test_split_stub
    .type test_split_stub, @function
test_split_stub:
    cld
    pushq $ENTRY_CODE_NONE
    call preserving_entry
    .globl test_split_stub_entered
test_split_stub_entered:
    movq %rsp, %rdi
    call exception_handler_e18_kernel
    jmp preserving_exit
    .size test_split_stub, . - test_split_stub
