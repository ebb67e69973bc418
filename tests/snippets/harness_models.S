/* Small stretches of code, each exercising one processor model of the harness.
 * They are linked beside the layer: the kernel section is treated like the
 * layer's block (hooked, and mapped under the user tables), the user
 * section lands in user memory.  Each routine names its inputs; most end in
 * UD2 or INT3, which with no gate set ends the run as a trap. */
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"

#include "snippet.inc"

    .section .snippet.kernel, "ax"

SNIPPET snippet_sysretq
    sysretq
END snippet_sysretq

SNIPPET snippet_sysretl
    sysretl
END snippet_sysretl

/* GS base g, RBX = b, R10 = t.  Leaves RAX = g, R9 = g's low half,
 * R11 = b, R12 = t's low half, GS base = t's low half. */
SNIPPET snippet_gs_base
    rdgsbase %rax
    rdgsbase %r9d
    AT snippet_gs_base_write
    wrgsbase %rbx
    rdgsbase %r11
    wrgsbase %r10d
    rdgsbase %r12
    AT snippet_gs_base_end
    ud2
END snippet_gs_base

/* EDX:EAX = the IA32_SPEC_CTRL value, R9:R8 = a kernel GS base.  Leaves
 * the value read back from MSR 0x48 in RDI:RSI. */
SNIPPET snippet_msr
    movl $MSR_SPEC_CTRL, %ecx
    AT snippet_msr_spec_ctrl_write
    wrmsr
    xorl %eax, %eax
    xorl %edx, %edx
    rdmsr
    movq %rax, %rsi
    movq %rdx, %rdi
    movl $MSR_KERNEL_GS_BASE, %ecx
    movq %r8, %rax
    movq %r9, %rdx
    AT snippet_msr_gs_write
    wrmsr
    ud2
END snippet_msr

/* Three CR3 writes, from RAX, R9 and R15, each read back. */
SNIPPET snippet_cr3
    movq %rax, %cr3
    movq %cr3, %rbx
    movq %r9, %cr3
    movq %cr3, %r12
    movq %r15, %cr3
    movq %cr3, %r13
    ud2
END snippet_cr3

/* CR3 <- RAX, then one access at RDI. */
SNIPPET snippet_user_load
    movq %rax, %cr3
    AT snippet_user_load_access
    movq (%rdi), %rbx
    ud2
END snippet_user_load

SNIPPET snippet_user_store
    movq %rax, %cr3
    AT snippet_user_store_access
    movq %rbx, (%rdi)
    ud2
END snippet_user_store

SNIPPET snippet_user_jump
    movq %rax, %cr3
    jmp *%rdi
END snippet_user_jump

/* Room for events to arrive between instructions. */
SNIPPET snippet_nops
    .rept 8
    nop
    .endr
    ud2
END snippet_nops

SNIPPET snippet_nmi_handler
    nop
    nop
    iretq
END snippet_nmi_handler

SNIPPET snippet_nmi_handler_without_iret
    nop
    nop
    nop
    nop
    ud2
END snippet_nmi_handler_without_iret

/* A gate target that needs privilege level 0, then stops. */
SNIPPET snippet_privileged_stop
    movq %cr3, %rax
    int3
END snippet_privileged_stop

/* Faults that the emulator raises: a selector load (AX = the selector),
 * and an IRETQ of the frame at RSP. */
SNIPPET snippet_load_ds
    movl %eax, %ds
    ud2
END snippet_load_ds

SNIPPET snippet_iretq
    iretq
END snippet_iretq

SNIPPET snippet_spin
1:  jmp 1b
END snippet_spin

/* RSP = a frame; RDI, RSI and the rest as the test sets them. */
SNIPPET snippet_call_dispatch
    call syscall64_dispatch
    ud2
END snippet_call_dispatch

SNIPPET snippet_call_handler
    call nmi_handler
    ud2
END snippet_call_handler

/* RDI = the writable view, RSI = an address of the second view:
 * RAX goes in through the one, RBX comes out of the other. */
SNIPPET snippet_ldt_views
    movq %rax, LDT_RETURN_SS(%rdi)
    movq LDT_RETURN_SS(%rsi), %rbx
    ud2
END snippet_ldt_views

/* The processor index from the 0x7b limit, the kernel GS base from the
 * table, and a per-CPU variable through GS: R8 = the whole limit, RBX = the
 * index, RCX = per_cpu_base_table[index], RDX = kernel_stack_top. */
SNIPPET snippet_cpu_index
    movl $CPU_INDEX_SEL, %eax
    lsl %eax, %ebx
    movl %ebx, %r8d
    andl $CPU_INDEX_MASK, %ebx
    movq per_cpu_base_table(, %rbx, 8), %rcx
    movq %gs:kernel_stack_top(%rip), %rdx
    ud2
END snippet_cpu_index

/* An NMI handler that returns through the IRETQ frame at RDI, clearing
 * RDI on the way; entered again with RDI = 0, it stops. */
SNIPPET snippet_nmi_iret_frame
    testq %rdi, %rdi
    jz 1f
    movq %rdi, %rsp
    xorl %edi, %edi
    AT snippet_nmi_iret_frame_iretq
    iretq
1:
    AT snippet_nmi_iret_frame_stop
    ud2
END snippet_nmi_iret_frame

/* Gate targets that stop with what the test reads: CR2, DR6, and what a
 * delivery must keep (XMM3, DR0, IA32_CSTAR) in RCX, RDX and EDX:EAX. */
SNIPPET snippet_read_cr2
    movq %cr2, %rax
    int3
END snippet_read_cr2

SNIPPET snippet_read_dr6
    movq %dr6, %rax
    int3
END snippet_read_dr6

SNIPPET snippet_read_kept
    movq %xmm3, %rcx
    movq %dr0, %rsi
    movl $0xc0000083, %ecx
    rdmsr
    movq %xmm3, %rcx
    AT snippet_read_kept_stop
    int3
END snippet_read_kept

/* RBX into XMM3 and DR0, then a fault of the emulator's. */
SNIPPET snippet_set_kept
    movq %rbx, %xmm3
    movq %rbx, %dr0
    ud2
END snippet_set_kept

/* A gate target at level 0 that stops on UD2. */
SNIPPET snippet_stop
    movq %cr3, %rax
    ud2
END snippet_stop

SNIPPET snippet_syscall
    syscall
END snippet_syscall

SNIPPET snippet_sysenter
    sysenter
END snippet_sysenter

    .section .snippet.user, "ax"

/* Software interrupts from user mode, each followed by UD2. */
.macro USER_SNIPPET name
    .globl \name
    .type \name, @function
\name:
.endm
USER_SNIPPET snippet_user_int0d
    int $0x0d
    ud2
    .size snippet_user_int0d, . - snippet_user_int0d
USER_SNIPPET snippet_user_int3
    int3
    ud2
    .size snippet_user_int3, . - snippet_user_int3
USER_SNIPPET snippet_user_int1
    .byte 0xf1
    ud2
    .size snippet_user_int1, . - snippet_user_int1
USER_SNIPPET snippet_user_into
    .byte 0xce
    ud2
    .size snippet_user_into, . - snippet_user_into

    .globl snippet_user_code
    .type snippet_user_code, @function
snippet_user_code:
    nop
    AT snippet_user_ud2
    ud2
    .size snippet_user_code, . - snippet_user_code

    .section .note.GNU-stack, "", @progbits
