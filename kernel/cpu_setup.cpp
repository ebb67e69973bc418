#include "cpu_setup.h"

#include "apic.h"
#include "cpu.h"
#include "descriptors.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "layout.h"
#include "paging.h"
#include "serial.h"
#include "trap.h"
#include "user_abi.h"

extern "C" {
extern char trampoline_stack_top[], nmi_stack_top[], double_fault_stack_top[], machine_check_stack_top[],
    debug_stack_top[], not_present_stack_top[], stack_fault_stack_top[], protection_stack_top[],
    sysenter_stack_top[], task_kernel_stack_top[];
extern char user_stack_pages_bottom[], user_stack_pages_top[];
extern char syscall64_entry[], syscall32_entry[], syscall32_refuse_entry[], sysenter32_entry[];
void* memcpy(void*, const void*, std::size_t);
}

extern "C" std::uint64_t per_cpu_base_table[kernel::kMaxCpus];
std::uint64_t per_cpu_base_table[kernel::kMaxCpus];

namespace kernel {

namespace {

using paging::kNoExecute;
using paging::kUser;
using paging::kWritable;

constexpr std::size_t kTablePages = 48;
alignas(4096) paging::Table table_pages[kTablePages];
alignas(4096) char per_cpu_areas[kMaxCpus][PERCPU_SIZE];

// Each processor's LdtReturnArea, alone in its page: written here, through
// the kernel image's mapping (ldt_fix_write_ptr), and read through the
// second view, a read-only window that shows this page at every 64 KiB
// step (ldt_fix_alias_base), in both copies of the page tables.
struct alignas(4096) LdtReturnPage {
    entry::LdtReturnArea area;
};
LdtReturnPage ldt_return_pages[kMaxCpus];

// What a user read at abi::kMarkerAddress finds, by the copy in force.
alignas(4096) const std::uint64_t marker_pages[2][512] = {{abi::kMarkerKernelTables}, {abi::kMarkerUserTables}};

std::uint64_t round_up(std::uint64_t v) { return (v + paging::kPageSize - 1) & ~(paging::kPageSize - 1); }

void map_kernel_range(paging::Table& root, paging::TablePool& pool, const char* start, const char* end,
                      std::uint64_t flags) {
    paging::map(root, pool, addr(start), phys_of(start), round_up(addr(end)) - addr(start), flags);
}

// Maps a range into the user copy, and says so.
void map_user_visible(paging::Table& root, paging::TablePool& pool, const char* what, std::uint64_t va,
                      std::uint64_t pa, std::uint64_t size, std::uint64_t flags) {
    paging::map(root, pool, va, pa, size, flags);
    serial::write("  user tables map ");
    serial::write(what);
    serial::write(": ");
    serial::hex(va);
    serial::write("-");
    serial::hex(va + size);
    serial::write(flags & kWritable ? " rw" : " r-");
    serial::write(flags & kNoExecute ? "-\n" : "x\n");
}

// The user half, the same in both copies but for the marker page.
void map_user_memory(paging::Table& root, paging::TablePool& pool, unsigned marker) {
    paging::map(root, pool, abi::kImageBase, phys_of(user_image_start),
                round_up(addr(user_image_end)) - addr(user_image_start), kUser | kWritable);
    std::uint64_t stack_size = addr(user_stack_pages_top) - addr(user_stack_pages_bottom);
    paging::map(root, pool, abi::kStackTop - stack_size, phys_of(user_stack_pages_bottom), stack_size,
                kUser | kWritable | kNoExecute);
    paging::map(root, pool, abi::kMarkerAddress, phys_of(marker_pages[marker]), paging::kPageSize,
                kUser | kNoExecute);
}

void map_ldt_views(paging::Table& root, paging::TablePool& pool, const paging::Window64k (&views)[kMaxCpus]) {
    for (const auto& v : views) v.map_into(root, pool);
}

void map_kernel_copy(paging::Table& root, paging::TablePool& pool) {
    map_kernel_range(root, pool, kernel_image_start, kernel_text_end, 0);
    map_kernel_range(root, pool, kernel_text_end, entry_block_start, kWritable | kNoExecute);
    map_kernel_range(root, pool, entry_block_start, entry_block_end, 0);
    map_kernel_range(root, pool, entry_block_end, kernel_image_end, kWritable | kNoExecute);
    for (unsigned i = 0; i < kMaxCpus; ++i)
        paging::map(root, pool, per_cpu_area(i), phys_of(per_cpu_areas[i]), PERCPU_SIZE, kWritable | kNoExecute);
    paging::map(root, pool, apic::kWindow, apic::kPhysBase, paging::kPageSize,
                kWritable | kNoExecute | paging::kCacheDisable);
    map_user_memory(root, pool, 0);
}

// Exactly what must be there while the user tables are in force: the layer,
// the descriptor tables and the stacks the processor and the
// layer use, and the task-state segment's page of each per-CPU area.
void map_user_copy(paging::Table& root, paging::TablePool& pool) {
    map_user_visible(root, pool, "layer block", addr(entry_block_start), phys_of(entry_block_start),
                     addr(entry_block_end) - addr(entry_block_start), 0);
    map_user_visible(root, pool, "IDT and GDT", addr(descriptor_tables_start), phys_of(descriptor_tables_start),
                     addr(descriptor_tables_end) - addr(descriptor_tables_start), kNoExecute);
    map_user_visible(root, pool, "trampoline and IST stacks", addr(user_visible_stacks_start),
                     phys_of(user_visible_stacks_start),
                     addr(user_visible_stacks_end) - addr(user_visible_stacks_start), kWritable | kNoExecute);
    for (unsigned i = 0; i < kMaxCpus; ++i)
        map_user_visible(root, pool, "task-state segment page", per_cpu_area(i), phys_of(per_cpu_areas[i]),
                         PERCPU_USER_VISIBLE_SIZE, kWritable | kNoExecute);
    map_user_memory(root, pool, 1);
}

}  // namespace

std::uint64_t build_address_space(bool isolated) {
    paging::TablePool pool(table_pages, kTablePages);
    paging::Table* pair = pool.take_pair();
    map_kernel_copy(pair[0], pool);
    if (isolated) map_user_copy(pair[1], pool);
    const paging::Window64k views[kMaxCpus] = {
        {pool, ldt_view(0), phys_of(&ldt_return_pages[0]), kNoExecute},
    };
    static_assert(kMaxCpus == 1, "one view per processor");
    map_ldt_views(pair[0], pool, views);
    if (isolated) {
        map_ldt_views(pair[1], pool, views);
        serial::write("  user tables map the LdtReturnArea's second view: ");
        serial::hex(ldt_view(0));
        serial::write("-");
        serial::hex(ldt_view(0) + kLdtViewWindowSize);
        serial::write(" r--, its page at every 64 KiB\n");
    }
    return phys_of(pair);
}

std::uint64_t per_cpu_area(unsigned index) { return kPerCpuWindow + index * PERCPU_SIZE; }

std::uint64_t ldt_view(unsigned index) { return kLdtViewWindow + index * kLdtViewWindowSize; }

std::uint64_t setup_per_cpu(unsigned index, bool ldt_alias_skewed) {
    std::uint64_t area = per_cpu_area(index);
    memcpy(reinterpret_cast<void*>(area), percpu_template_start, PERCPU_SIZE);

    auto& tss = *reinterpret_cast<entry::TaskStateSegment*>(area + PERCPU_TASK_STATE_SEGMENT);
    tss.rsp[0] = addr(trampoline_stack_top);
    tss.ist[kIstNmi - 1] = addr(nmi_stack_top);
    tss.ist[kIstDoubleFault - 1] = addr(double_fault_stack_top);
    tss.ist[kIstMachineCheck - 1] = addr(machine_check_stack_top);
    tss.ist[kIstDebug - 1] = addr(debug_stack_top);
    tss.ist[kIstNotPresent - 1] = addr(not_present_stack_top);
    tss.ist[kIstStackFault - 1] = addr(stack_fault_stack_top);
    tss.ist[kIstProtection - 1] = addr(protection_stack_top);
    tss.iomap_base = TSS_SIZE;  // no I/O permission bitmap: user mode has no ports

    *reinterpret_cast<std::uint64_t*>(area + PERCPU_KERNEL_STACK_TOP) = addr(task_kernel_stack_top);
    *reinterpret_cast<std::uint64_t*>(area + PERCPU_SPEC_CTRL_SHADOW) = SPEC_CTRL_IBRS;
    *reinterpret_cast<std::uint64_t*>(area + PERCPU_LDT_FIX_WRITE_PTR) = addr(&ldt_return_pages[index].area);
    // Skewed, bit 16 is set: the OR with the user stack pointer's bits 16-31
    // then gives a view at the wrong 64 KiB step, which the window shows too.
    *reinterpret_cast<std::uint64_t*>(area + PERCPU_LDT_FIX_ALIAS_BASE) =
        ldt_view(index) + (ldt_alias_skewed ? 0x10000 : 0);

    std::uint64_t gs_base = area - addr(percpu_template_start);
    if (!(gs_base >> 63)) panic("kernel GS base without bit 63");
    per_cpu_base_table[index] = gs_base;
    return gs_base;
}

void setup_syscall(std::uint64_t kernel_gs_base, bool refuse32, bool sysenter) {
    static_assert(KERNEL_DS == KERNEL_CS + 8, "SYSCALL takes SS = CS + 8");
    cpu::wrmsr(cpu::kMsrEfer, cpu::rdmsr(cpu::kMsrEfer) | cpu::kEferSce);
    // SYSRETQ: CS = base + 16 (0x33), SS = base + 8 (0x2b); SYSCALL: CS 0x10, SS 0x18.
    cpu::wrmsr(cpu::kMsrStar, static_cast<std::uint64_t>(USER32_CS) << 48 | static_cast<std::uint64_t>(KERNEL_CS) << 32);
    cpu::wrmsr(cpu::kMsrLstar, addr(syscall64_entry));
    cpu::wrmsr(cpu::kMsrCstar, addr(refuse32 ? syscall32_refuse_entry : syscall32_entry));
    // SYSENTER: CS 0x10 and SS 0x18, on a stack that both copies of the page
    // tables map (the layer writes it under the user copy, reads it under the
    // kernel copy).
    cpu::wrmsr(cpu::kMsrSysenterCs, sysenter ? KERNEL_CS : 0);
    cpu::wrmsr(cpu::kMsrSysenterEsp, addr(sysenter_stack_top));
    cpu::wrmsr(cpu::kMsrSysenterEip, addr(sysenter32_entry));
    cpu::wrmsr(cpu::kMsrFmask, cpu::kFlagIf | cpu::kFlagDf | cpu::kFlagTf | cpu::kFlagAc | cpu::kFlagNt);
    cpu::wrmsr(MSR_GS_BASE, kernel_gs_base);
    cpu::wrmsr(MSR_KERNEL_GS_BASE, 0);
}

}  // namespace kernel
