/* Per-CPU variables the layer reads and writes.
 *
 * Each variable has a fixed link address inside the per-CPU template, whose
 * layout is fixed here so that the layer and the core agree on it.  The layer
 * reaches a variable as %gs:name(%rip), so a processor's kernel GS base is the
 * start of its copy of the area minus the template's link address.
 *
 * The first page holds only the task-state segment: it is the one page of the
 * area that the user page tables map.  Everything after it is read under the
 * kernel tables only. */
#ifndef ENTRY_PERCPU_H
#define ENTRY_PERCPU_H

/* Architectural 64-bit task-state segment. */
#define TSS_RSP0          4
#define TSS_RSP1          12
#define TSS_RSP2          20
#define TSS_IST1          36     /* IST n at TSS_IST1 + 8 * (n - 1) */
#define TSS_IOMAP_BASE    102
#define TSS_SIZE          104

/* Offsets of the variables from the template's start. */
#define PERCPU_TASK_STATE_SEGMENT       0x0000
#define PERCPU_KERNEL_STACK_TOP         0x1000
#define PERCPU_SPEC_CTRL_SHADOW         0x1008
#define PERCPU_LDT_FIX_WRITE_PTR        0x1010
#define PERCPU_LDT_FIX_ALIAS_BASE       0x1018
#define PERCPU_USER_ASID_FLUSH_PENDING  0x1040
#define PERCPU_USER_ASID_FLUSH_BYTES    256    /* one bit per ID, 2048 IDs */
#define PERCPU_SIZE                     0x2000
#define PERCPU_USER_VISIBLE_SIZE        0x1000 /* the task-state segment's page */

/* Each processor's return area for the return to an LDT stack segment:
 * user rax, then the five words of the interrupt-return frame. */
#define LDT_RETURN_RAX    0x00
#define LDT_RETURN_RIP    0x08
#define LDT_RETURN_CS     0x10
#define LDT_RETURN_RFLAGS 0x18
#define LDT_RETURN_RSP    0x20
#define LDT_RETURN_SS     0x28
#define LDT_RETURN_SIZE   0x30
#define LDT_ALIAS_BASE_MUST_BE_CLEAR 0xffff0000

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

namespace entry {

struct TaskStateSegment {
    std::uint32_t reserved0;
    std::uint64_t rsp[3];
    std::uint64_t reserved1;
    std::uint64_t ist[7];
    std::uint64_t reserved2;
    std::uint16_t reserved3;
    std::uint16_t iomap_base;
} __attribute__((packed));
static_assert(sizeof(TaskStateSegment) == TSS_SIZE);
static_assert(offsetof(TaskStateSegment, rsp) == TSS_RSP0);
static_assert(offsetof(TaskStateSegment, rsp) + 8 == TSS_RSP1);
static_assert(offsetof(TaskStateSegment, rsp) + 16 == TSS_RSP2);
static_assert(offsetof(TaskStateSegment, ist) == TSS_IST1);
static_assert(offsetof(TaskStateSegment, iomap_base) == TSS_IOMAP_BASE);

struct LdtReturnArea {
    std::uint64_t rax, rip, cs, rflags, rsp, ss;
};
static_assert(sizeof(LdtReturnArea) == LDT_RETURN_SIZE);
static_assert(offsetof(LdtReturnArea, rip) == LDT_RETURN_RIP);
static_assert(offsetof(LdtReturnArea, rsp) == LDT_RETURN_RSP);
static_assert(offsetof(LdtReturnArea, ss) == LDT_RETURN_SS);

/* A per-CPU variable: symbol name, offset in the template, width in bytes. */
struct PerCpuVariable {
    const char* name;
    std::size_t offset;
    std::size_t width;
};

inline constexpr PerCpuVariable kPerCpuVariables[] = {
    {"task_state_segment", PERCPU_TASK_STATE_SEGMENT, TSS_SIZE},
    {"kernel_stack_top", PERCPU_KERNEL_STACK_TOP, 8},
    {"spec_ctrl_shadow", PERCPU_SPEC_CTRL_SHADOW, 8},
    {"ldt_fix_write_ptr", PERCPU_LDT_FIX_WRITE_PTR, 8},
    {"ldt_fix_alias_base", PERCPU_LDT_FIX_ALIAS_BASE, 8},
    {"user_asid_flush_pending", PERCPU_USER_ASID_FLUSH_PENDING, PERCPU_USER_ASID_FLUSH_BYTES},
};

inline constexpr std::size_t kPerCpuSize = PERCPU_SIZE;
inline constexpr std::size_t kPerCpuUserVisibleSize = PERCPU_USER_VISIBLE_SIZE;
/* The bit string must end on a whole 8-byte word: BT/BTR rewrite whole words. */
static_assert(PERCPU_USER_ASID_FLUSH_PENDING % 8 == 0 && PERCPU_USER_ASID_FLUSH_BYTES % 8 == 0);
static_assert(PERCPU_USER_ASID_FLUSH_BYTES * 8 == 2048);
static_assert(PERCPU_USER_ASID_FLUSH_PENDING + PERCPU_USER_ASID_FLUSH_BYTES <= PERCPU_SIZE);
static_assert(TSS_SIZE <= PERCPU_USER_VISIBLE_SIZE && PERCPU_KERNEL_STACK_TOP >= PERCPU_USER_VISIBLE_SIZE);

}  // namespace entry

/* Link-time symbols of the template and of the global base table.  The table
 * holds each processor's kernel GS base, indexed by the 0x7b limit's bits 0-11. */
extern "C" {
extern char percpu_template_start[];
extern std::uint64_t per_cpu_base_table[];
}
#endif
#endif
