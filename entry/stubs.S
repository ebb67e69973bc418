/* The descriptor-table stubs: where every gate but the NMI's enters the
 * layer.
 *
 * Each stub arrives at privilege level 0 on the stack the processor chose for
 * its gate, with the processor's five words (and, for some vectors, its error
 * code) pushed, DF as the interrupted code had it, and IF as the gate left
 * it.  It keeps no state of its own and changes no interrupt flag:
 *
 *   vector stubs      push the vector as a sign-extended byte, jump to a body
 *   plain_stub        push -1; common_exception_entry; handler(frame);
 *                     common_exception_return
 *   code_stub         the code is in place already (the processor's error
 *                     code, or a vector stub's vector); common_exception_entry;
 *                     handler(frame, code) with -1 in the slot;
 *                     common_exception_return
 *   kernel_copy_stub  plain_stub, but from kernel mode the processor's six
 *                     words are first copied 48 bytes lower
 *   split_stub        push -1; from kernel mode preserving_entry,
 *                     kernel handler(frame), preserving_exit; from user mode
 *                     as plain_stub with the user handler
 *   preserving_code_stub  preserving_entry; handler(frame, code) with -1 in
 *                     the slot; preserving_exit, in both modes
 *
 * Every form begins with a 3-byte no-op run, then CLD.  After
 * common_exception_entry the stub relies on RAX alone (the frame to go on
 * with); after preserving_entry on RSP alone, and it leaves RBX, R14 and R15
 * to preserving_exit untouched.  The handlers keep them as callees must.
 *
 * Placement.  Every offset inside the group is fixed at assembly time: the
 * fills between items are written out as no-ops of known length, so each
 * item's length, its distance to the next item and its alignment are
 * asserted here.  The two bodies lie on 32-byte boundaries; with the
 * distances that fixes the vector blocks at 16 modulo 32, which is why the
 * group begins 16 bytes into its 32-byte aligned section. */
#include "switch_sequences.inc"

#define VECTOR_STUB_SIZE 8
#define DEVICE_FIRST_VECTOR 0x20
#define DEVICE_LAST_VECTOR 0xea
#define HIGH_FIRST_VECTOR 0xeb
#define HIGH_LAST_VECTOR 0xff

#define PLAIN_STUB_SIZE 27
#define PLAIN_STUB_SPAN 32
#define CODE_STUB_SIZE 39
#define CODE_STUB_SPAN 48
#define DEVICE_BODY_SPAN 64
#define KERNEL_COPY_STUB_SIZE 58
#define KERNEL_COPY_STUB_SPAN 64
#define SPLIT_STUB_SIZE 52
#define SPLIT_STUB_SPAN 64
#define PRESERVING_CODE_STUB_SIZE 36
#define PRESERVING_CODE_STUB_SPAN 64

/* The processor's cs word, seen from a stub that has pushed entry_code. */
#define STUB_SAVED_CS (FRAME_CS - FRAME_ENTRY_CODE)
/* kernel_copy_stub's pushes read the word 0x28 above RSP: ss first. */
#define STUB_COPY_SOURCE (FRAME_SS - FRAME_ENTRY_CODE)
#define STUB_COPY_WORDS 6

    .section .entry.text.30_stubs, "ax"
    .p2align 5, 0xcc
.Lstubs_base:
    .fill 16, 1, 0xcc

/* `n` bytes of multi-byte no-ops, none longer than 8 bytes and no single
 * 0x90 among them (n >= 2). */
.macro NOP_FILL n
    .if \n > 8
        .if \n - 8 >= 2
            NOP_FILL 8
            NOP_FILL (\n - 8)
        .else
            NOP_FILL 7
            NOP_FILL (\n - 7)
        .endif
    .elseif \n == 8
    .byte 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00
    .elseif \n == 7
    .byte 0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00
    .elseif \n == 6
    .byte 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00
    .elseif \n == 5
    .byte 0x0f, 0x1f, 0x44, 0x00, 0x00
    .elseif \n == 4
    .byte 0x0f, 0x1f, 0x40, 0x00
    .elseif \n == 3
    .byte 0x0f, 0x1f, 0x00
    .elseif \n == 2
    .byte 0x66, 0x90
    .elseif \n != 0
    .error "NOP_FILL: no multi-byte no-op of this length"
    .endif
.endm

/* Opens an item of the group at the current place, which must be on an
 * `align`-byte boundary already. */
.macro STUB_ITEM name, align
    .if (. - .Lstubs_base) % \align
        .error "\name does not start on its boundary"
    .endif
    .globl \name
    .type \name, @function
\name:
.endm

/* Closes an item: its code is `size` bytes, and the next item begins `span`
 * bytes after its start, the gap filled with no-ops. */
.macro END_STUB_ITEM name, size, span
    ASSERT_LENGTH \name, \size, "\name"
    .size \name, . - \name
    NOP_FILL (\span - \size)
.endm

/* The head of every form: its only patch site, then DF cleared before any
 * other work. */
.macro STUB_HEAD name
    NOP_RUN \name, head, 3
    cld
.endm

/* The two ends of a frame saved by common_exception_entry; `handler` gets
 * the frame in RDI.  Code stubs take the code into RSI and leave -1. */
.macro COMMON_SAVE
    call common_exception_entry
    movq %rax, %rsp
    movq %rsp, %rdi
.endm
.macro TAKE_CODE
    movq FRAME_ENTRY_CODE(%rsp), %rsi
    movq $ENTRY_CODE_NONE, FRAME_ENTRY_CODE(%rsp)
.endm
.macro COMMON_CALL handler
    call \handler
    JNEAR common_exception_return
.endm
.macro PRESERVING_SAVE
    call preserving_entry
    movq %rsp, %rdi
.endm
.macro PRESERVING_CALL handler
    call \handler
    JNEAR preserving_exit
.endm

.macro PLAIN_STUB name, handler
    STUB_ITEM \name, 16
    STUB_HEAD \name
    pushq $ENTRY_CODE_NONE
    COMMON_SAVE
    COMMON_CALL \handler
    END_STUB_ITEM \name, PLAIN_STUB_SIZE, PLAIN_STUB_SPAN
.endm

.macro CODE_STUB name, handler, align=16, span=CODE_STUB_SPAN
    STUB_ITEM \name, \align
    STUB_HEAD \name
    COMMON_SAVE
    TAKE_CODE
    COMMON_CALL \handler
    END_STUB_ITEM \name, CODE_STUB_SIZE, \span
.endm

/* From kernel mode the six words from entry_code up are pushed again, ss
 * first, each push reading 0x28 above RSP as it stands before it; the frame
 * is then built on the copy, 48 bytes lower, and the processor's own words
 * above it are never read again. */
.macro KERNEL_COPY_STUB name, handler
    STUB_ITEM \name, 16
    STUB_HEAD \name
    pushq $ENTRY_CODE_NONE
    testb $SELECTOR_RPL_MASK, STUB_SAVED_CS(%rsp)
    JSHORT JNZ_SHORT, 1f
    .rept STUB_COPY_WORDS
    pushq STUB_COPY_SOURCE(%rsp)
    .endr
1:  COMMON_SAVE
    COMMON_CALL \handler
    END_STUB_ITEM \name, KERNEL_COPY_STUB_SIZE, KERNEL_COPY_STUB_SPAN
.endm

.macro SPLIT_STUB name, kernel_handler, user_handler
    STUB_ITEM \name, 16
    STUB_HEAD \name
    pushq $ENTRY_CODE_NONE
    testb $SELECTOR_RPL_MASK, STUB_SAVED_CS(%rsp)
    JSHORT JNZ_SHORT, 1f
    PRESERVING_SAVE
    PRESERVING_CALL \kernel_handler
1:  COMMON_SAVE
    COMMON_CALL \user_handler
    END_STUB_ITEM \name, SPLIT_STUB_SIZE, SPLIT_STUB_SPAN
.endm

.macro PRESERVING_CODE_STUB name, handler
    STUB_ITEM \name, 16
    STUB_HEAD \name
    PRESERVING_SAVE
    TAKE_CODE
    PRESERVING_CALL \handler
    END_STUB_ITEM \name, PRESERVING_CODE_STUB_SIZE, PRESERVING_CODE_STUB_SPAN
.endm

/* One 8-byte stub per vector: PUSH imm8 (the processor sign-extends it, so
 * vectors 0x80-0xff arrive as -128 to -1), JMP rel32 to the body, INT3.
 * Then the block's 8-byte fill: one 1-byte and one 7-byte no-op. */
.macro VECTOR_STUBS name, first, last, body
    STUB_ITEM \name, 16
    .set .Lvector, \first
    .rept \last - \first + 1
    .byte 0x6a, .Lvector & 0xff
    JNEAR \body
    int3
    .set .Lvector, .Lvector + 1
    .endr
    ASSERT_LENGTH \name, ((\last-\first+1)*VECTOR_STUB_SIZE), "\name"
    .size \name, . - \name
    nop
    NOP_FILL 7
.endm

/* Vector stubs. */
    VECTOR_STUBS device_vector_stubs, DEVICE_FIRST_VECTOR, DEVICE_LAST_VECTOR, device_interrupt_common
    VECTOR_STUBS high_vector_stubs, HIGH_FIRST_VECTOR, HIGH_LAST_VECTOR, high_vector_common

/* Exception stubs. */
    .irp n, 01, 02, 03, 04, 05, 06, 07, 08
    PLAIN_STUB exception_stub_e\n, exception_handler_e\n
    .endr
    .irp n, 09, 10, 11, 12, 13
    CODE_STUB exception_stub_e\n, exception_handler_e\n
    .endr
    PLAIN_STUB exception_stub_e14, exception_handler_e14
    KERNEL_COPY_STUB exception_stub_e15, exception_handler_e15
    CODE_STUB exception_stub_e16, exception_handler_e16
    PLAIN_STUB exception_stub_e17, shim_handler
    SPLIT_STUB exception_stub_e18, exception_handler_e18_kernel, exception_handler_e18_user
    PLAIN_STUB exception_stub_e19, exception_handler_e19
    SPLIT_STUB exception_stub_e20, exception_handler_e20_kernel, exception_handler_e20_user
    PRESERVING_CODE_STUB exception_stub_e21, exception_handler_e21

/* The vector stubs' bodies: the vector is the code. */
    CODE_STUB device_interrupt_common, device_interrupt_handler, 32, DEVICE_BODY_SPAN
    CODE_STUB high_vector_common, high_vector_handler, 32

/* System-vector stubs. */
    .irp n, 01, 02, 03, 04, 05, 06, 07, 08, 09, 10, 11, 12, 13, 14, 15
    PLAIN_STUB system_vector_stub_s\n, system_vector_handler_s\n
    .endr
