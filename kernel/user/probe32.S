/* compat_probe(in = RDI, out = RSI, rsp_at_call = RDX, way = ECX): one
 * system call from the 32-bit code segment 0x23, on a stack of its own
 * below 4 GiB.
 *
 * In 64-bit mode it loads R8-R15 from `in` and far-jumps into 32-bit code,
 * which stores its ESP to *rsp_at_call, loads EAX, EBX, ECX, EDX, ESI, EDI,
 * EBP and EFLAGS from `in` and makes the call: SYSCALL for way 0, SYSENTER
 * for way 1, the latter with ECX = ESP and EDX = compat_sysenter_return
 * (what the kernel's sysenter32_dispatch resumes with).  After it, the eight
 * registers and EFLAGS go to the low halves of `out` (the upper halves stay
 * as the caller left them), and, back in 64-bit mode, R8-R15 as the return
 * left them.  Returns with DF and AC clear. */
#include "entry/selectors.h"
#include "registers.h"

#define LDT_STACK_SELECTOR 0x07

    .text
    .code64
    .globl compat_probe, compat_syscall_return, compat_sysenter_return, ldt_stack_probe
    .globl compat_breakpoint_resume, compat_timer_wait, compat_timer_resume
    .type ldt_stack_probe, @function
ldt_stack_probe:
    movb $1, compat_on_ldt_stack(%rip)
    jmp 1f
    .type compat_probe, @function
compat_probe:
    movb $0, compat_on_ldt_stack(%rip)
1:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, compat_saved_rsp(%rip)
    movl %edi, compat_in(%rip)              /* the user image lies below 4 GiB */
    movl %esi, compat_out(%rip)
    movl %edx, compat_rsp_at_call(%rip)
    movl $USER_DS, %eax                     /* compatibility mode needs a usable DS and ES */
    movl %eax, %ds
    movl %eax, %es
    movq RF_R8(%rdi), %r8
    movq RF_R9(%rdi), %r9
    movq RF_R10(%rdi), %r10
    movq RF_R11(%rdi), %r11
    movq RF_R12(%rdi), %r12
    movq RF_R13(%rdi), %r13
    movq RF_R14(%rdi), %r14
    movq RF_R15(%rdi), %r15
    leaq compat_stack_top(%rip), %rsp
    leaq compat_ways(%rip), %rax
    ljmpl *(%rax,%rcx,8)

    .code32
/* On the LDT's stack segment every stack access takes SP alone, and bits
 * 16-31 of ESP stay as loaded. */
.macro LOAD_CALLER
    cmpb $0, compat_on_ldt_stack
    je 1f
    movl $LDT_STACK_SELECTOR, %eax
    movl %eax, %ss
    movl compat_in, %eax
    movl RF_RSP(%eax), %esp
1:  movl compat_rsp_at_call, %eax
    movl %esp, (%eax)
    movl $0, 4(%eax)
    movl compat_in, %edi
    pushl RF_RFLAGS(%edi)
    popfl
    movl RF_RAX(%edi), %eax
    movl RF_RBX(%edi), %ebx
    movl RF_RCX(%edi), %ecx
    movl RF_RDX(%edi), %edx
    movl RF_RSI(%edi), %esi
    movl RF_RBP(%edi), %ebp
    movl RF_RDI(%edi), %edi
.endm

/* Nothing here changes the flags before the PUSHFL. */
.macro STORE_RETURNED
    pushl %eax
    movl compat_out, %eax
    movl %ebx, RF_RBX(%eax)
    movl %ecx, RF_RCX(%eax)
    movl %edx, RF_RDX(%eax)
    movl %esi, RF_RSI(%eax)
    movl %edi, RF_RDI(%eax)
    movl %ebp, RF_RBP(%eax)
    leal 4(%esp), %ebx
    movl %ebx, RF_RSP(%eax)
    popl %ebx
    movl %ebx, RF_RAX(%eax)
    pushfl
    popl RF_RFLAGS(%eax)
    movl %ss, %ebx
    movl %ebx, RF_SS(%eax)
    pushl $0x202                            /* IF: DF, AC, NT and TF clear again */
    popfl
    movl $USER_DS, %ebx
    movl %ebx, %ss
    ljmp $USER_CS, $compat_back
.endm

compat_syscall:
    LOAD_CALLER
    syscall
compat_syscall_return:
    STORE_RETURNED

compat_sysenter:
    LOAD_CALLER
    movl %esp, %ecx
    movl $compat_sysenter_return, %edx
    sysenter
compat_sysenter_return:
    STORE_RETURNED

compat_breakpoint:
    LOAD_CALLER
    int3
compat_breakpoint_resume:
    STORE_RETURNED

compat_timer:
    LOAD_CALLER
compat_timer_wait:
    cmpb $0, timer_probe_flag
    je compat_timer_wait
compat_timer_resume:
    STORE_RETURNED

    .code64
compat_back:
    movl compat_out(%rip), %eax
    movq %r8, RF_R8(%rax)
    movq %r9, RF_R9(%rax)
    movq %r10, RF_R10(%rax)
    movq %r11, RF_R11(%rax)
    movq %r12, RF_R12(%rax)
    movq %r13, RF_R13(%rax)
    movq %r14, RF_R14(%rax)
    movq %r15, RF_R15(%rax)
    movq compat_saved_rsp(%rip), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size compat_probe, . - compat_probe

    .section .rodata
    .balign 8
compat_ways:                                /* m16:32 far pointers, by way */
    .long compat_syscall
    .short USER32_CS, 0
    .long compat_sysenter
    .short USER32_CS, 0
    .long compat_breakpoint
    .short USER32_CS, 0
    .long compat_timer
    .short USER32_CS, 0

    .bss
    .balign 8
compat_saved_rsp: .quad 0
compat_in: .long 0
compat_out: .long 0
compat_rsp_at_call: .long 0
compat_on_ldt_stack: .byte 0
    .balign 16
compat_stack: .skip 0x1000
compat_stack_top:

    .section .note.GNU-stack, "", @progbits
