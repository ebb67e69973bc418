/* Two small routines the core calls by name, each behind its entry pad.
 *
 *   branch_history_overwrite  a fixed nest of calls, returns, jumps and taken
 *                             branches, then LFENCE.  Returns with RAX = RCX
 *                             = 0, the arithmetic flags as its last SUB
 *                             leaves them (ZF and PF set, CF, OF, SF and AF
 *                             clear) and every other register and DF as at
 *                             the call.  At its deepest it holds 7 words
 *                             below the caller's return address.
 *   null_routine              returns at once and changes nothing.
 *
 * Every return is a jump to common_return_target.  Each routine's first
 * byte is byte 32 of its 64-byte line, its pad the 16 bytes before it; the
 * pieces of branch_history_overwrite stand at fixed bytes of the next two
 * lines, with INT3 between them.  Each offset is asserted where it is laid
 * down. */
#include "patch_sites.inc"

/* Opens a 64-byte line whose bytes 0-15 are INT3 and 16-31 the entry pad
 * of `routine`, which then starts at byte 32.  The offsets below are taken
 * from the routine's first byte: the alignments before it leave the
 * assembler no fixed distance to the line's start. */
.macro PADDED_LINE routine
    .p2align 6, 0xcc
    .fill 16, 1, 0xcc
    ENTRY_PAD \routine
.endm

/* INT3 up to byte `at` of the line `line` (1 is the routine's). */
.macro INT3_TO routine, line, at
    .fill 64 * (\line - 1) + \at - 32 - (. - \routine), 1, 0xcc
.endm

/* `label` must stand at byte `at` of the line `line`. */
.macro AT_LINE_BYTE label, routine, line, at
    .if (\label - \routine) != 64 * (\line - 1) + \at - 32
        .error "\label: not at byte \at of line \line of \routine"
    .endif
.endm

    .section .entry.text.70_branch_history, "ax"

/* Lines 1 to 3.  RCX counts the outer passes, RAX the inner ones; RBP holds
 * the stack pointer at entry. */
PADDED_LINE branch_history_overwrite
ROUTINE branch_history_overwrite
    pushq %rbp
    movq %rsp, %rbp
    movl $5, %ecx
    call history_call_piece
    JSHORT JMP_SHORT, history_fence_tail
ASSERT_LENGTH branch_history_overwrite, 16, "branch_history_overwrite's entry"

    INT3_TO branch_history_overwrite, 2, 27
/* Each pass nests one more call under the ones still pending. */
LABEL history_call_piece
    call history_loop_piece
.Lhistory_call_return:
    JNEAR common_return_target
    .size history_call_piece, . - history_call_piece
AT_LINE_BYTE history_call_piece, branch_history_overwrite, 2, 27
AT_LINE_BYTE .Lhistory_call_return, branch_history_overwrite, 2, 32

    INT3_TO branch_history_overwrite, 3, 14
/* Five inner passes: 5 jumps, 4 taken branches and 1 not taken.  The no-op
 * that the jump steps over never runs. */
LABEL history_loop_piece
    movl $5, %eax
1:  JSHORT JMP_SHORT, 2f
    nop
2:  subl $1, %eax
    JSHORT JNZ_SHORT, 1b
    subl $1, %ecx
    JSHORT JNZ_SHORT, history_call_piece            /* a jump, not a call: the next pass nests */
.Lhistory_loop_return:
    JNEAR common_return_target
    .size history_loop_piece, . - history_loop_piece
AT_LINE_BYTE history_loop_piece, branch_history_overwrite, 3, 14
AT_LINE_BYTE .Lhistory_loop_return, branch_history_overwrite, 3, 32

LABEL history_fence_tail
    lfence
    popq %rbp
    JNEAR common_return_target
    .size history_fence_tail, . - history_fence_tail
AT_LINE_BYTE history_fence_tail, branch_history_overwrite, 3, 37
ASSERT_LENGTH history_fence_tail, 9, "history_fence_tail"
END_ROUTINE branch_history_overwrite

    .section .entry.text.85_null_routine, "ax"

PADDED_LINE null_routine
ROUTINE null_routine
    JNEAR common_return_target
END_ROUTINE null_routine
ASSERT_LENGTH null_routine, 5, "null_routine"
