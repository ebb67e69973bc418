/* frame_save_by_call: the frame push, offered to the core as a routine.
 *
 * Called with RSP at the entry_code word of the frame to be built and the
 * five interrupt-frame words above it.  Returns with RSP = the frame, every
 * register slot holding its register as at the call, RAX and RDI kept and
 * the other thirteen zero.  It switches nothing: GS base, page tables and
 * speculation control stay as the caller has them. */
#include "switch_sequences.inc"

    .section .entry.text.20_frame_save, "ax"

ROUTINE frame_save_by_call
    CALL_FRAME_PUSH
    NOP_RUN frame_save_by_call, before_return, 19
    jmp common_return_target
END_ROUTINE frame_save_by_call
