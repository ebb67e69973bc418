/* The frame-save routine of the ordinary descriptor-table stubs, and its
 * exit.
 *
 *   common_exception_entry   called by a stub with entry_code and the
 *                            processor's five words above the return
 *                            address.  Builds the EntryFrame and judges the
 *                            interrupted state by the saved CS alone:
 *     user path              (RPL not 0) kernel GS base, tables and
 *                            speculation control in, then a tail jump to
 *                            relocate_frame, whose return lands in the stub
 *     kernel path            (RPL 0) nothing switched, the frame in place,
 *                            except for two faults of the layer's own that
 *                            arrive at level 0 with user state in force,
 *                            known by the saved RIP: iret_instruction (also
 *                            in its 32-bit form) goes to iret_fault_path,
 *                            gs_selector_load gets one SWAPGS
 *   iret_fault_path          the user path's switches, then the core
 *                            rebuilds the frame before relocation
 *   common_exception_return  reached by a jump with RSP = the frame; leaves
 *                            by the cs slot as the handler left it
 *
 * On every road back to the stub RAX = the frame to continue with and RSP =
 * the frame built in place.  The kernel path also leaves RDI as it found it
 * and RCX = iret_instruction.  No path reads an MSR. */
#include "switch_sequences.inc"

/* A frame slot, addressed while the return address lies below the frame. */
#define BELOW_RETURN(slot) (8 + (slot))

    .section .entry.text.55_common_exception, "ax"

ROUTINE common_exception_entry
    CALL_FRAME_PUSH
    testb $SELECTOR_RPL_MASK, BELOW_RETURN(FRAME_CS)(%rsp)
    jz .Lkernel_path
    swapgs
    NOP_RUN common_exception_entry, after_swapgs, 3
    KERNEL_TABLE_SWITCH common_exception_entry, %rax, 17
    SPEC_CTRL_KERNEL_WRITE common_exception_entry
    NOP_RUN common_exception_entry, before_relocate, 19
    leaq 8(%rsp), %rdi
    jmp relocate_frame

.Lkernel_path:
    leaq iret_instruction(%rip), %rcx
    cmpq %rcx, BELOW_RETURN(FRAME_RIP)(%rsp)
    je iret_fault_path
    movl %ecx, %eax                                 /* the IRET's address truncated to 32 bits */
    cmpq %rax, BELOW_RETURN(FRAME_RIP)(%rsp)
    jne 1f
    movq %rcx, BELOW_RETURN(FRAME_RIP)(%rsp)        /* the core always finds the full address */
    jmp iret_fault_path
1:  leaq gs_selector_load(%rip), %rax
    cmpq %rax, BELOW_RETURN(FRAME_RIP)(%rsp)
    jne 2f
    swapgs                                          /* the load ran with the user base active */
2:  NOP_RUN common_exception_entry, kernel_path, 12
    leaq 8(%rsp), %rax
    jmp common_return_target
END_ROUTINE common_exception_entry

/* A fault of the IRET of the return paths, taken at level 0 with the state
 * of the way to user mode in force: user GS base, maybe the user tables and
 * the user speculation control.  Every such fault is handled as one on the
 * way to user mode. */
ROUTINE iret_fault_path
    swapgs
    NOP_RUN iret_fault_path, after_swapgs, 3
    KERNEL_TABLE_SWITCH iret_fault_path, %rax, 17
    SPEC_CTRL_KERNEL_WRITE iret_fault_path
    NOP_RUN iret_fault_path, before_rebuild, 19
    leaq 8(%rsp), %rdi
    call rebuild_iret_fault_frame                   /* RSP = the frame - 16 */
    movq %rax, %rdi
    jmp relocate_frame
END_ROUTINE iret_fault_path

ROUTINE common_exception_return
    testb $SELECTOR_RPL_MASK, FRAME_CS(%rsp)
    jz return_to_kernel
    jmp return_to_user
END_ROUTINE common_exception_return
