/* set_user_gs_selector: a new GS selector for user mode, in DI, while the
 * kernel keeps its GS base.
 *
 * Called at level 0 with the kernel GS base active and interrupts disabled.
 * A GS load rewrites the active base, so the load runs between two SWAPGS,
 * with the user's base active: the kernel's base is never written.  The main
 * path changes no register and no flag.
 *
 * gs_selector_load, the load, is the routine's only instruction that can
 * fault.  Such a fault reaches the core through common_exception_entry, which
 * does one SWAPGS for it; the core's fault-fixup entry for gs_selector_load
 * resumes at set_user_gs_selector_recovery, which undoes that SWAPGS, loads
 * the null selector and finishes the main path.  It leaves RAX = 0 and the
 * flags of XOR EAX,EAX.  No branch of the layer leads to the recovery. */
#include "switch_sequences.inc"

    .section .entry.text.45_gs_selector, "ax"

    /* The pad at byte 0 of a 64-byte line, so the routine starts at byte 16
     * (the block checker holds both). */
    .p2align 6, 0xcc
ENTRY_PAD set_user_gs_selector
ROUTINE set_user_gs_selector
    swapgs
LABEL gs_selector_load
    movl %edi, %gs                                  /* the processor takes DI */
    .size gs_selector_load, . - gs_selector_load
.Lafter_load:
    NOP_RUN set_user_gs_selector, after_load, 3
    swapgs
    JNEAR common_return_target
    ASSERT_LENGTH set_user_gs_selector, 16, "set_user_gs_selector's main path"
END_ROUTINE set_user_gs_selector

/* Arrives through the return of the fault's exit, with the kernel base
 * active and every register as at the fault. */
LABEL set_user_gs_selector_recovery
    swapgs
    NOP_RUN set_user_gs_selector_recovery, before_null_load, 7
    xorl %eax, %eax
    movl %eax, %gs                                  /* a null load never faults */
    JSHORT JMP_SHORT, .Lafter_load
    ASSERT_LENGTH set_user_gs_selector_recovery, 16, "set_user_gs_selector_recovery"
END_ROUTINE set_user_gs_selector_recovery
