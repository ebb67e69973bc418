/* Multiboot entry: from 32-bit protected mode to the kernel's C++ in long
 * mode, in the top 2 GiB.
 *
 * Arrives (multiboot 1) with paging off, flat 32-bit segments, EAX = the
 * loader's magic and EBX = the physical address of the information block.
 * Leaves at kernel_main(EDI = that address) on the boot stack, with the boot
 * tables in force: the first 1 GiB identity-mapped and mapped once more at
 * KERNEL_VMA, in 2 MiB pages.  EFER.NXE is set here, since the kernel's own
 * tables use the no-execute bit. */
#include "layout.h"

#define MULTIBOOT_MAGIC        0x1badb002
#define MULTIBOOT_LOADER_MAGIC 0x2badb002
#define MULTIBOOT_ADDRESS_FIELDS 0x00010000   /* load by the fields below, not by ELF headers */

#define MSR_EFER    0xc0000080
#define EFER_LME    (1 << 8)
#define EFER_NXE    (1 << 11)
#define CR0_PG      (1 << 31)
#define CR0_WP      (1 << 16)
#define CR4_PAE     (1 << 5)

    .section .multiboot, "a"
    .balign 4
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_ADDRESS_FIELDS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_ADDRESS_FIELDS)
    .long KERNEL_PHYS(multiboot_header)       /* header_addr */
    .long KERNEL_PHYS(kernel_image_start)     /* load_addr: the header is the image's first byte */
    .long KERNEL_PHYS(kernel_file_end)        /* load_end_addr */
    .long KERNEL_PHYS(kernel_image_end)       /* bss_end_addr */
    .long KERNEL_PHYS(boot_entry)             /* entry_addr */

    .section .boot.text, "ax"
    .code32
    .globl boot_entry
    .type boot_entry, @function
boot_entry:
    cli
    cld
    cmpl $MULTIBOOT_LOADER_MAGIC, %eax
    jne 1f
    movl $KERNEL_PHYS(boot_stack_top), %esp

    /* Zero everything after the file's bytes: .bss and the stacks. */
    movl $KERNEL_PHYS(kernel_file_end), %edi
    movl $KERNEL_PHYS(kernel_image_end), %ecx
    subl %edi, %ecx
    xorl %eax, %eax
    rep stosb

    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $KERNEL_PHYS(boot_pml4), %eax
    movl %eax, %cr3
    movl $MSR_EFER, %ecx
    rdmsr
    orl $(EFER_LME | EFER_NXE), %eax
    wrmsr
    movl %cr0, %eax
    orl $(CR0_PG | CR0_WP), %eax
    movl %eax, %cr0

    lgdt KERNEL_PHYS(boot_gdt_pointer)
    ljmp $0x08, $KERNEL_PHYS(boot_long_mode)
1:  hlt
    jmp 1b
    .size boot_entry, . - boot_entry

    .code64
boot_long_mode:
    xorl %eax, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    movabsq $boot_stack_top, %rsp
    movabsq $boot_high, %rax
    jmpq *%rax

    .text
boot_high:
    movl %ebx, %edi                 /* the information block's physical address */
    call kernel_main
    ud2

    .section .boot.data, "aw"
    /* Placed on an 8 KiB boundary by the linker script, so that CR3 has
     * bit 12 clear also before the kernel's own tables: the trap stubs clear
     * bits 11 and 12 whatever runs. */
    .balign 4096
    .globl boot_pml4
boot_pml4:
    .quad KERNEL_PHYS(boot_pdpt_low) + 0x3
    .fill 510, 8, 0
    .quad KERNEL_PHYS(boot_pdpt_high) + 0x3
boot_pdpt_low:
    .quad KERNEL_PHYS(boot_pd) + 0x3
    .fill 511, 8, 0
boot_pdpt_high:                     /* KERNEL_VMA is PML4 slot 511, PDPT slot 510 */
    .fill 510, 8, 0
    .quad KERNEL_PHYS(boot_pd) + 0x3
    .quad 0
boot_pd:                            /* 512 pages of 2 MiB: the first 1 GiB */
    .set page, 0
    .rept 512
    .quad (page << 21) | 0x83
    .set page, page + 1
    .endr

    .balign 8
boot_gdt:
    .quad 0
    .quad 0x00af9a000000ffff        /* 0x08: 64-bit code, for the jump into long mode */
boot_gdt_end:
boot_gdt_pointer:
    .short boot_gdt_end - boot_gdt - 1
    .long KERNEL_PHYS(boot_gdt)

    .section .note.GNU-stack, "", @progbits
