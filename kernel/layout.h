/* Where things are: the kernel's link offset and the per-CPU window.  Usable
 * from assembly and C++. */
#ifndef KERNEL_LAYOUT_H
#define KERNEL_LAYOUT_H

/* The kernel image runs at KERNEL_VMA + its physical address. */
#define KERNEL_VMA 0xffffffff80000000
#define KERNEL_PHYS(x) ((x) - KERNEL_VMA)

/* Each processor's per-CPU area is mapped at PERCPU_WINDOW + index * PERCPU_SIZE.
 * The window lies far below the template, so every kernel GS base (copy minus
 * template) has bit 63 set. */
#define PERCPU_WINDOW 0xffff900000000000

/* Processor index's second view of its LdtReturnArea: the 4 GiB from
 * LDT_VIEW_WINDOW + index * 4 GiB, which show the area's page at every 64 KiB
 * step.  Bits 16-31 of the window's base are clear. */
#define LDT_VIEW_WINDOW 0xffffa00000000000

/* I/O ports. */
#define COM1_PORT 0x3f8
#define DEBUG_EXIT_PORT 0xf4

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

namespace kernel {

inline constexpr std::uint64_t kKernelVma = KERNEL_VMA;
inline constexpr std::uint64_t kPerCpuWindow = PERCPU_WINDOW;
inline constexpr std::uint64_t kLdtViewWindow = LDT_VIEW_WINDOW;
inline constexpr std::uint64_t kLdtViewWindowSize = 1ull << 32;
inline constexpr unsigned kMaxCpus = 1;

inline std::uint64_t phys_of(const void* p) { return reinterpret_cast<std::uint64_t>(p) - kKernelVma; }
template <typename T> T* virt_of(std::uint64_t phys) { return reinterpret_cast<T*>(phys + kKernelVma); }
inline std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

}  // namespace kernel

/* Linker-script symbols. */
extern "C" {
extern char kernel_image_start[], kernel_text_end[], kernel_image_end[];
extern char descriptor_tables_start[], descriptor_tables_end[];
extern char user_visible_stacks_start[], user_visible_stacks_end[];
extern char user_image_start[], user_image_end[];
extern char entry_block_start[], entry_block_end[];
extern char entry_patch_sites_start[], entry_patch_sites_end[];
}
#endif
#endif
