/* The memory routines the compiler may call. */
    .text
    .globl memcpy, memmove, memset, memcmp

    .type memcpy, @function
memcpy:                             /* rdi = dest, rsi = src, rdx = n */
    movq %rdi, %rax
    movq %rdx, %rcx
    rep movsb
    ret
    .size memcpy, . - memcpy

    .type memmove, @function
memmove:
    movq %rdi, %rax
    movq %rdx, %rcx
    cmpq %rsi, %rdi
    jbe 1f
    leaq -1(%rsi,%rdx), %rsi        /* dest above src: copy downwards */
    leaq -1(%rdi,%rdx), %rdi
    std
    rep movsb
    cld
    ret
1:  rep movsb
    ret
    .size memmove, . - memmove

    .type memset, @function
memset:                             /* rdi = dest, esi = byte, rdx = n */
    movq %rdi, %r8
    movl %esi, %eax
    movq %rdx, %rcx
    rep stosb
    movq %r8, %rax
    ret
    .size memset, . - memset

    .type memcmp, @function
memcmp:
    xorl %eax, %eax
    movq %rdx, %rcx
    jrcxz 2f
    repe cmpsb
    je 2f
    movzbl -1(%rdi), %eax
    movzbl -1(%rsi), %ecx
    subl %ecx, %eax
2:  ret
    .size memcmp, . - memcmp

    .section .note.GNU-stack, "", @progbits
