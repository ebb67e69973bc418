/* The fence-and-return gadgets and the kernel data selector word.
 *
 *   fence_jump_gadget          the block's first byte.  Called by the core:
 *                              LFENCE, then back to the caller by a call and
 *                              return pair whose own return address is
 *                              dropped.  Returns with RSP, every general
 *                              register and every flag as before the CALL.
 *   kernel_data_selector_word  0x0018 at the start of the block's second
 *                              64-byte line, alone on that line.  Nothing in
 *                              the layer reads it.
 *   drop_return_gadget         at block start OR 0x104104, so that its first
 *                              byte differs from fence_jump_gadget's in bits
 *                              2, 8, 14 and 20 only; its RET, like the other
 *                              gadget's jump, stands at byte 5.  The block's
 *                              linker script puts it there.  Drops the
 *                              return address on top, then returns to the
 *                              one under it: the layer's one plain RET.
 *   call_trap_gadget           right after it.  With a return address on
 *                              top, a jump here acts as a return to it.
 *
 * The UD2 after the call and the INT3 after the RET stop any execution that
 * would run past them; neither runs on the gadgets' own road. */
#include "entry/selectors.h"
#include "patch_sites.inc"

    .section .entry.text.first, "ax"

ROUTINE fence_jump_gadget
    xchgw %ax, %ax                                  /* the fixed 2-byte no-op, 66 90 */
    lfence
.Lfence_jump:
    JNEAR call_trap_gadget
END_ROUTINE fence_jump_gadget
ASSERT_LENGTH fence_jump_gadget, 10, "fence_jump_gadget"
    .if .Lfence_jump - fence_jump_gadget != 5
        .error "fence_jump_gadget: its jump must stand at byte 5"
    .endif
    .fill 64 - (. - fence_jump_gadget), 1, 0xcc     /* the rest of the line */

    .globl kernel_data_selector_word
    .type kernel_data_selector_word, @object
kernel_data_selector_word:
    .short KERNEL_DS
    .size kernel_data_selector_word, . - kernel_data_selector_word
    .if kernel_data_selector_word - fence_jump_gadget != 64
        .error "kernel_data_selector_word must start the block's second 64-byte line"
    .endif
    .fill 128 - (. - fence_jump_gadget), 1, 0xcc    /* the line to itself */

    .section .entry.gadget_pair, "ax"

    .globl drop_return_gadget
    .type drop_return_gadget, @function
drop_return_gadget:
    leaq 8(%rsp), %rsp                              /* LEA: the flags stay as they are */
.Ldrop_return:
    ret
    int3
    .size drop_return_gadget, . - drop_return_gadget
ASSERT_LENGTH drop_return_gadget, 7, "drop_return_gadget"
    .if .Ldrop_return - drop_return_gadget != 5
        .error "drop_return_gadget: its RET must stand at byte 5"
    .endif

    .globl call_trap_gadget
    .type call_trap_gadget, @function
call_trap_gadget:
    call drop_return_gadget
    ud2
    .size call_trap_gadget, . - call_trap_gadget
ASSERT_LENGTH call_trap_gadget, 7, "call_trap_gadget"
