/* The layer's block: one 2 MiB block of its own, starting on a 2 MiB
 * boundary, holding the layer and nothing else, INT3 up to its end.
 * Included by every linker script that links the layer.
 *
 * Each source file puts its routines in a section .entry.text.NN_name; the
 * sections are laid out sorted by name, which is the block order:
 *   first              fence_jump_gadget, kernel_data_selector_word
 *   10_syscall64       syscall64_entry
 *   20_frame_save      frame_save_by_call
 *   30_stubs           vector stubs, exception and system-vector stubs, bodies
 *   40_return_paths    return_to_user ... ldt_stack_return
 *   45_gs_selector     set_user_gs_selector and its recovery
 *   50_preserving      preserving_entry, preserving_exit
 *   55_common_exception common_exception_entry, iret_fault_path, common_exception_return
 *   60_nmi             nmi_entry
 *   65_syscall32_refuse syscall32_refuse_entry
 *   70_branch_history  branch_history_overwrite
 *   75_syscall32       sysenter32_entry, syscall32_entry, sysret32_exit
 *   80_shim            shim_handler
 *   85_null_routine    null_routine
 * The patch-site list follows the same order.  Then INT3 up to block start
 * OR 0x104104, where the section .entry.gadget_pair holds
 * drop_return_gadget and call_trap_gadget (bits 2, 8, 14 and 20 set: the
 * only bits in which drop_return_gadget's first byte differs from
 * fence_jump_gadget's), and INT3 to the end of the block. */
. = ALIGN(0x200000);
.entry_block : {
    entry_block_start = .;
    KEEP(*(.entry.text.first))
    KEEP(*(SORT(.entry.text.*)))
    ASSERT(. <= entry_block_start + 0x104104,
           "the layer's routines must end before drop_return_gadget at block start OR 0x104104");
    . = MAX(., entry_block_start + 0x104104);
    KEEP(*(.entry.gadget_pair))
    . = entry_block_start + 0x200000;
    entry_block_end = .;
} =0xcccccccc
ASSERT(entry_block_start % 0x200000 == 0, "the layer's block must start on a 2 MiB boundary")
ASSERT(SIZEOF(.entry_block) == 0x200000, "the layer must fit in its 2 MiB block")
ASSERT(fence_jump_gadget == entry_block_start, "fence_jump_gadget must be the block's first byte")
ASSERT(drop_return_gadget == (entry_block_start | 0x104104),
       "drop_return_gadget must lie at block start OR 0x104104")
ASSERT(entry_block_start >= 0xffffffff80000000, "the layer's block must lie in the top 2 GiB")

.entry_patch_sites : ALIGN(8) {
    entry_patch_sites_start = .;
    KEEP(*(.patch_site.entry.text.first))
    KEEP(*(SORT(.patch_site.entry.text.*)))
    KEEP(*(.patch_site.entry.gadget_pair))
    entry_patch_sites_end = .;
}
