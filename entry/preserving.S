/* The preserving pair: the frame save and its exit for events that may
 * interrupt the layer's own windows at privilege level 0 with user state in
 * force.  Neither routine consults the saved CS: each reads the GS base,
 * CR3 and IA32_SPEC_CTRL from the processor itself, and the exit puts back
 * exactly what the entry found.
 *
 * preserving_entry, called from a stub at privilege level 0 with entry_code
 * and the five interrupt-frame words above the return address, every other
 * register the interrupted one's.  Returns (through common_return_target)
 * with RSP = the frame, the kernel GS base, the kernel tables with
 * table_isolation, a kernel speculation-control value with kernel_spec_ctrl,
 * RDI kept, RSI, RBP and R8-R13 zero, and what it found in three registers:
 *
 *   EBX  without gs_base_insns: 1 = the kernel base was in force (bit 63 of
 *        IA32_GS_BASE set), nothing swapped; 0 = SWAPGS done.  RBX bits
 *        32-63 are 0.
 *   RBX  with gs_base_insns: the GS base in force at entry, all 64 bits.
 *   R14  with table_isolation: CR3 at entry; else 0.
 *   R15  with kernel_spec_ctrl: IA32_SPEC_CTRL at entry; else 0.
 *
 * preserving_exit, jumped to with RSP = that frame and RBX, R14, R15 as the
 * entry left them (the handler keeps them as callee-saved registers).
 * Restores speculation control, then CR3, then the GS base, and leaves
 * through return_to_kernel.  CR3 comes back before the GS base because the
 * owed-flush test reads user_asid_flush_pending through the kernel base. */
#include "switch_sequences.inc"

    .section .entry.text.50_preserving, "ax"

ROUTINE preserving_entry
    CALL_FRAME_PUSH

    /* CR3: kept in R14; switched to the kernel tables only when it selects
     * the user copy. */
    SKIP_JUMP preserving_entry, cr3, FEATURE_TABLE_ISOLATION, 27
    movq %cr3, %rax
    movq %rax, %r14
    testl $(1 << CR3_USER_TABLE_BIT), %eax
    JSHORT JZ_SHORT, 1f
    NOP_RUN preserving_entry, cr3_run, 5
    andq $CR3_KERNEL_MASK, %rax
    movq %rax, %cr3
1:  SKIP_END preserving_entry, cr3

    /* GS through the GS-base instructions: keep whatever base is in force,
     * load this processor's kernel base found by its 0x7b limit.  The
     * table is read under the kernel tables, after the CR3 step. */
    SKIP_JUMP preserving_entry, gs_base_insns, FEATURE_GS_BASE_INSNS, 33
    rdgsbase %rbx
    movl $CPU_INDEX_SEL, %eax
    lsll %eax, %eax
    andl $CPU_INDEX_MASK, %eax
    movq per_cpu_base_table(, %rax, 8), %rax
    wrgsbase %rax
    JSHORT JMP_SHORT, 3f
    SKIP_END preserving_entry, gs_base_insns

    /* GS through the MSR: bit 63 of IA32_GS_BASE marks the kernel base. */
    movl $1, %ebx
    movl $MSR_GS_BASE, %ecx
    rdmsr
    testl %edx, %edx
    JSHORT JS_SHORT, 2f
    xorl %ebx, %ebx
    swapgs
2:  NOP_RUN preserving_entry, after_msr_path, 3

    /* Speculation control: kept in R15; a value with IBRS set is already a
     * kernel value and needs only the fence, any other is replaced by the
     * shadow, all 64 bits. */
3:  SKIP_JUMP preserving_entry, spec_ctrl, FEATURE_KERNEL_SPEC_CTRL, 42
    movl $MSR_SPEC_CTRL, %ecx
    rdmsr
    movq %rdx, %r15
    shlq $32, %r15
    orq %rax, %r15
    testb $SPEC_CTRL_IBRS, %al
    JSHORT JZ_SHORT, 4f
    lfence
    JSHORT JMP_SHORT, 5f
4:  movq %gs:spec_ctrl_shadow(%rip), %rdx
    movl %edx, %eax
    shrq $32, %rdx
    wrmsr
5:  SKIP_END preserving_entry, spec_ctrl

    NOP_RUN preserving_entry, before_return, 19
    jmp common_return_target
END_ROUTINE preserving_entry

ROUTINE preserving_exit
    /* IA32_SPEC_CTRL <- R15, all 64 bits. */
    SKIP_JUMP preserving_exit, spec_ctrl, FEATURE_KERNEL_SPEC_CTRL, 17
    movl $MSR_SPEC_CTRL, %ecx
    movq %r15, %rdx
    movl %r15d, %eax
    shrq $32, %rdx
    wrmsr
    SKIP_END preserving_exit, spec_ctrl

    /* CR3 <- the value found at entry, when that was the user copy.  The
     * owed-flush bit of its ID (bits 0-10; bit 11 does not enter) is tested
     * and cleared in one step: clear, the TLB entries are kept (bit 63);
     * set, the write flushes them. */
    SKIP_JUMP preserving_exit, cr3, FEATURE_TABLE_ISOLATION, 39
    testl $(1 << CR3_USER_TABLE_BIT), %r14d
    JSHORT JZ_SHORT, 1f
    SKIP_JUMP preserving_exit, asid_flush, FEATURE_ASID_TAGGING, 24
    movl %r14d, %eax
    andl $CR3_ASID_MASK, %eax
    btrq %rax, %gs:user_asid_flush_pending(%rip)
    JSHORT JC_SHORT, 2f
    btsq $CR3_NOFLUSH_BIT, %r14
2:  SKIP_END preserving_exit, asid_flush
    movq %r14, %cr3
1:  SKIP_END preserving_exit, cr3

    /* GS: the base found at entry, or undo the entry's SWAPGS. */
    SKIP_JUMP preserving_exit, gs_base_insns, FEATURE_GS_BASE_INSNS, 10
    wrgsbase %rbx
    JNEAR return_to_kernel
    SKIP_END preserving_exit, gs_base_insns
    testl %ebx, %ebx
    jnz return_to_kernel
    swapgs
    jmp return_to_kernel
END_ROUTINE preserving_exit
