/* shim_handler: what exception_stub_e17 calls in place of a core handler.
 *
 * Called with RDI = the frame and the stub's return address on top of the
 * stack.  Apart from what the start-up patcher writes into its run, it
 * touches no register and no stack word: it goes straight on to
 * exception_handler_e17, whose return lands in the stub. */
#include "switch_sequences.inc"

    .section .entry.text.80_shim, "ax"

ROUTINE shim_handler
    NOP_RUN shim_handler, head, 5
    jmp exception_handler_e17
END_ROUTINE shim_handler
    .p2align 4, 0xcc

