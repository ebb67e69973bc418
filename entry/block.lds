/* The layer's block: one 2 MiB block of its own, starting on a 2 MiB
 * boundary, holding the layer and nothing else, INT3 up to its end.
 * Included by every linker script that links the layer. */
. = ALIGN(0x200000);
.entry_block : {
    entry_block_start = .;
    KEEP(*(.entry.text.first))
    KEEP(*(SORT(.entry.text.*)))
    . = entry_block_start + 0x200000;
    entry_block_end = .;
} =0xcccccccc
ASSERT(entry_block_start % 0x200000 == 0, "the layer's block must start on a 2 MiB boundary")
ASSERT(SIZEOF(.entry_block) == 0x200000, "the layer must fit in its 2 MiB block")
ASSERT(entry_block_start >= 0xffffffff80000000, "the layer's block must lie in the top 2 GiB")

.entry_patch_sites : ALIGN(8) {
    entry_patch_sites_start = .;
    KEEP(*(.entry.patch_sites))
    entry_patch_sites_end = .;
}
