/*
 * Builds the segment and interrupt descriptor tables in static storage and hands them to the
 * processor. load_descriptor_tables comes first: it completes the GDT, fills the IDT from
 * gates::gate_of, loads the GDT, reloads the segment registers and then loads the IDT, whose gates
 * name KERNEL_CS in the new GDT. install_user_ldt and load_task_register must follow it, because
 * LLDT and LTR look up their descriptors in the entries that fill_gdt wrote.
 */
#include "descriptors.h"

#include "entry/percpu.h"
#include "gates.h"
#include "entry/selectors.h"
#include "layout.h"
#include "user_abi.h"

namespace kernel {

namespace {

// Leaves the base zero and splits the 20-bit limit around the access byte: segment(0xfffff, 0x9b,
// 0xa) gives 0x00af9b000000ffff.
constexpr std::uint64_t segment(std::uint32_t limit, std::uint8_t access, std::uint8_t flags) {
    return (limit & 0xffffull) | (static_cast<std::uint64_t>(access) << 40) |
           (static_cast<std::uint64_t>((limit >> 16) & 0xf) << 48) | (static_cast<std::uint64_t>(flags) << 52);
}

// access: present | privilege level | code or data | type (accessed bit set)
constexpr std::uint8_t kKernelCode = 0x9b, kKernelData = 0x93, kUserCode = 0xfb, kUserData = 0xf3;
constexpr std::uint8_t kUserReadOnlyData = 0xf1;   // the 0x7b index descriptor
constexpr std::uint8_t kAvailableTss64 = 0x89;
constexpr std::uint8_t kLong = 0xa, kFlat32 = 0xc;  // flags: granularity, L or D/B

// ORs the base in, so the descriptor's base fields must still be zero. Base 0x12345678 puts
// 0x345678 at bit 16 and 0x12 at bit 56.
constexpr std::uint64_t with_base(std::uint64_t descriptor, std::uint32_t base) {
    return descriptor | (static_cast<std::uint64_t>(base & 0xffffff) << 16) |
           (static_cast<std::uint64_t>(base >> 24) << 56);
}

constexpr std::uint8_t kLdtType = 0x82;           // present, privilege level 0, LDT
constexpr std::uint8_t kNotPresent = 0x7f;        // AND-mask of the access byte
constexpr std::uint8_t kSixteenBit = 0x0, kThirtyTwoBit = 0x4;  // flags: byte granularity, D/B

constexpr unsigned kGdtEntries = 16;

struct alignas(16) Gdt {
    std::uint64_t entry[kGdtEntries];
};

struct IdtGate {
    std::uint16_t offset_low;
    std::uint16_t selector;
    std::uint8_t ist;
    std::uint8_t type;
    std::uint16_t offset_middle;
    std::uint32_t offset_high;
    std::uint32_t reserved;
};
static_assert(sizeof(IdtGate) == 16);
constexpr std::uint8_t kInterruptGate = 0x8e;  // present, privilege level 0: IF cleared on entry
// DPL 3 turns 0x8e into 0xee, which lets user mode raise the vector by a software interrupt.
constexpr unsigned kGateDplShift = 5;

struct alignas(4096) Idt {
    IdtGate gate[256];
};

struct [[gnu::packed]] TablePointer {
    std::uint16_t limit;
    std::uint64_t base;
};

[[gnu::section(".descriptor_tables")]] Idt idt;
// The user program's local descriptor table, beside the GDT: the IRET to one
// of its segments reads it under the user copy of the page tables.
[[gnu::section(".descriptor_tables")]] alignas(16) std::uint64_t user_ldt[abi::kLdtEntries];
[[gnu::section(".descriptor_tables")]] Gdt gdt = {{
    0,
    0,
    segment(0xfffff, kKernelCode, kLong),    // 0x10
    segment(0xfffff, kKernelData, kFlat32),  // 0x18
    segment(0xfffff, kUserCode, kFlat32),    // 0x23
    segment(0xfffff, kUserData, kFlat32),    // 0x2b
    segment(0xfffff, kUserCode, kLong),      // 0x33
}};

static_assert(KERNEL_CS / 8 == 2 && KERNEL_DS / 8 == 3 && USER32_CS / 8 == 4 && USER_DS / 8 == 5 &&
              USER_CS / 8 == 6 && CPU_INDEX_SEL / 8 == 15);
// In 64-bit mode a TSS or LDT descriptor fills two slots, here 8-9 and 10-11, which must stay
// clear of each other and of slot 15.
static_assert(kTssSelector / 8 + 1 < CPU_INDEX_SEL / 8);
static_assert(kLdtSelector / 8 > kTssSelector / 8 + 1 && kLdtSelector / 8 + 1 < CPU_INDEX_SEL / 8);
static_assert(abi::kLdtStackSelector == (0 << 3 | 7) && abi::kLdtDataSelector == (1 << 3 | 7) &&
              abi::kLdtAbsentCode == (2 << 3 | 7) && abi::kLdtAbsentData == (3 << 3 | 7) &&
              abi::kLdtBeyondLimit == (abi::kLdtEntries << 3 | 7));

void fill_gdt(std::uint64_t tss, unsigned cpu_index) {
    gdt.entry[kTssSelector / 8] = segment(TSS_SIZE - 1, kAvailableTss64, 0) | ((tss & 0xffffff) << 16) |
                                  ((tss >> 24 & 0xff) << 56);
    gdt.entry[kTssSelector / 8 + 1] = tss >> 32;
    // The index is carried as the limit. With byte granularity LSL returns it unscaled, and
    // privilege level 3 lets user code ask.
    gdt.entry[CPU_INDEX_SEL / 8] = segment(cpu_index & CPU_INDEX_MASK, kUserReadOnlyData, 0);
    const std::uint64_t ldt = addr(user_ldt);
    gdt.entry[kLdtSelector / 8] = with_base(segment(sizeof user_ldt - 1, kLdtType, 0), static_cast<std::uint32_t>(ldt));
    gdt.entry[kLdtSelector / 8 + 1] = ldt >> 32;
}

// Every gate is an interrupt gate: IF is clear from the gate on.  A vector
// without a stub gets no gate at all.
void fill_idt() {
    for (unsigned v = 0; v < 256; ++v) {
        const gates::Gate g = gates::gate_of(v);
        if (!g.target) {
            // An all-zero gate has its present bit clear, so an event at that vector raises #NP.
            idt.gate[v] = IdtGate{};
            continue;
        }
        idt.gate[v] = IdtGate{static_cast<std::uint16_t>(g.target), KERNEL_CS, static_cast<std::uint8_t>(g.ist),
                              static_cast<std::uint8_t>(kInterruptGate | g.dpl << kGateDplShift),
                              static_cast<std::uint16_t>(g.target >> 16), static_cast<std::uint32_t>(g.target >> 32),
                              0};
    }
}

}  // namespace

void load_descriptor_tables(std::uint64_t tss, unsigned cpu_index) {
    fill_gdt(tss, cpu_index);
    fill_idt();
    TablePointer gdtr{sizeof(gdt) - 1, addr(&gdt)};
    TablePointer idtr{sizeof(idt) - 1, addr(&idt)};
    asm volatile("lgdt %0" : : "m"(gdtr) : "memory");
    // LGDT leaves the cached segment descriptors as they were. MOV cannot load CS, so a far return
    // does; DS, ES, FS and GS can be null in 64-bit mode. Loading GS can clear its base, so the GS
    // base must be written after this.
    asm volatile(
        "pushq %[cs]\n\t"
        "leaq 1f(%%rip), %%rax\n\t"
        "pushq %%rax\n\t"
        "lretq\n"
        "1:\n\t"
        "movl %[ds], %%eax\n\t"
        "movl %%eax, %%ss\n\t"
        "xorl %%eax, %%eax\n\t"
        "movl %%eax, %%ds\n\t"
        "movl %%eax, %%es\n\t"
        "movl %%eax, %%fs\n\t"
        "movl %%eax, %%gs"
        :
        : [cs] "i"(KERNEL_CS), [ds] "i"(KERNEL_DS)
        : "rax", "memory");
    asm volatile("lidt %0" : : "m"(idtr) : "memory");
}

void install_user_ldt(std::uint32_t stack_base, std::uint32_t data_base) {
    // A 64 KiB segment with B clear: an IRET to it restores just the low 16 bits of the stack
    // pointer.
    user_ldt[0] = with_base(segment(0xffff, kUserData, kSixteenBit), stack_base);
    user_ldt[1] = with_base(segment(0xfff, kUserData, kThirtyTwoBit), data_base);
    user_ldt[2] = segment(0xfffff, kUserCode & kNotPresent, kFlat32);
    user_ldt[3] = segment(0xfffff, kUserData & kNotPresent, kFlat32);
    asm volatile("lldt %w0" : : "r"(kLdtSelector) : "memory");
}

// LTR marks the descriptor busy by writing to the GDT, so the mapping in force must be writable,
// and a second LTR faults unless fill_gdt has renewed the entry.
void load_task_register() { asm volatile("ltr %w0" : : "r"(kTssSelector) : "memory"); }

}  // namespace kernel
