// The shared definitions mean the same to the assembler, to C++ and to the
// linked block.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "entry/cr3.h"
#include "entry/features.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/patch_site.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "tools/block_image.h"

// Checks one set of numbers from three sides: the values the assembler emits, the constants and
// layouts in the C++ headers, and the symbols of the linked block. The first test walks the
// assembler's table in step with kConstants and matches entries by position. The second holds the
// headers against literal numbers, which catches a mistake the assembler and C++ would share. The
// third loads the block image and compares its per-CPU symbols with kPerCpuVariables. The tests
// share only constant tables, so they can run in any order.
extern "C" const std::int64_t asm_constants[];
// Marks the place just past the last emitted value. Only its address is used, to find the table's
// length.
extern "C" const std::int64_t asm_constants_end[];

namespace {

using entry::EntryFrame;

// The emitted table holds bare values, so an entry's position is its only link to its counterpart.
// A new constant must go at the same place on both sides; the name serves only the failure
// message.
struct Constant {
    const char* name;
    // Signed 64-bit like the emitted values, so -38 and -1 compare directly. The CR3 kernel mask,
    // ~0x1800, becomes -6145 here, while 0xfffffffe stays positive: a value sign-extended from 32
    // bits to -2 would not match it.
    std::int64_t cxx;
};

// In the order the assembler side emits them.
const Constant kConstants[] = {
    {"r15", offsetof(EntryFrame, r15)},         {"r14", offsetof(EntryFrame, r14)},
    {"r13", offsetof(EntryFrame, r13)},         {"r12", offsetof(EntryFrame, r12)},
    {"rbp", offsetof(EntryFrame, rbp)},         {"rbx", offsetof(EntryFrame, rbx)},
    {"r11", offsetof(EntryFrame, r11)},         {"r10", offsetof(EntryFrame, r10)},
    {"r9", offsetof(EntryFrame, r9)},           {"r8", offsetof(EntryFrame, r8)},
    {"rax", offsetof(EntryFrame, rax)},         {"rcx", offsetof(EntryFrame, rcx)},
    {"rdx", offsetof(EntryFrame, rdx)},         {"rsi", offsetof(EntryFrame, rsi)},
    {"rdi", offsetof(EntryFrame, rdi)},         {"entry_code", offsetof(EntryFrame, entry_code)},
    {"rip", offsetof(EntryFrame, rip)},         {"cs", offsetof(EntryFrame, cs)},
    {"rflags", offsetof(EntryFrame, rflags)},   {"rsp", offsetof(EntryFrame, rsp)},
    {"ss", offsetof(EntryFrame, ss)},           {"frame size", sizeof(EntryFrame)},
    {"not done", -38},                          {"no code", -1},
    {"kernel cs", 0x10},                        {"kernel ds", 0x18},
    {"user32 cs", 0x23},                        {"user ds", 0x2b},
    {"user cs", 0x33},                          {"cpu index selector", 0x7b},
    {"cpu index mask", 0xfff},                  {"asid mask", 0x7ff},
    {"user asid bit", std::int64_t{1} << 11},   {"user table bit", std::int64_t{1} << 12},
    {"kernel cr3 mask", static_cast<std::int64_t>(entry::kCr3KernelMask)},
    {"spec ctrl msr", 0x48},                    {"spec ctrl user mask", 0xfffffffe},
    {"table_isolation", static_cast<std::int64_t>(entry::Feature::table_isolation)},
    {"asid_tagging", static_cast<std::int64_t>(entry::Feature::asid_tagging)},
    {"kernel_spec_ctrl", static_cast<std::int64_t>(entry::Feature::kernel_spec_ctrl)},
    {"gs_base_insns", static_cast<std::int64_t>(entry::Feature::gs_base_insns)},
    {"tss rsp0", offsetof(entry::TaskStateSegment, rsp)},
    {"tss rsp2", offsetof(entry::TaskStateSegment, rsp) + 16},
    {"tss ist1", offsetof(entry::TaskStateSegment, ist)},
    {"tss size", sizeof(entry::TaskStateSegment)},
    {"skip kind", static_cast<std::int64_t>(entry::PatchKind::skip)},
    {"run kind", static_cast<std::int64_t>(entry::PatchKind::run)},
    {"record size", sizeof(entry::PatchSiteRecord)},
};

TEST(SharedDefinitions, AssemblerAndCxxAgree) {
    // Pointer subtraction counts 64-bit elements, not bytes.
    const std::size_t emitted = asm_constants_end - asm_constants;
    // Fatal on a mismatch, because the loop indexes both tables with one counter: a longer emitted
    // table would read past kConstants, and a missing entry would pair every later value with the
    // wrong name.
    ASSERT_EQ(emitted, std::size(kConstants)) << "the two tables list different constants";
    for (std::size_t i = 0; i < emitted; ++i)
        EXPECT_EQ(asm_constants[i], kConstants[i].cxx) << kConstants[i].name << ": assembler vs C++";
}

// A segment selector as the processor reads one: descriptor index, table
// indicator (1: the local table), requested privilege level.
constexpr std::uint64_t selector(unsigned index, bool local, unsigned rpl) {
    // The index starts at bit 3, above the indicator and the two RPL bits: selector(6, false, 3)
    // is 48 | 0 | 3 = 0x33, and selector(15, false, 3) is 120 | 3 = 0x7b. The RPL is not masked,
    // so it must stay within 0 to 3 or it would spill into the indicator.
    return (std::uint64_t{index} << 3) | (local ? 4u : 0u) | rpl;
}

// Unsigned, unlike Constant, since entries such as CR3 bit 63 are bit patterns rather than signed
// values.
struct Fixed {
    const char* name;
    std::uint64_t header;
    std::uint64_t number;  // written out here, not taken from any header
};

// The numbers the layer shares with the processor and the core, written out
// independently of the headers: a header that names another MSR, CR3 bit or
// selector fails here, where the layer and the harness would agree with it.
const Fixed kFixed[] = {
    {"IA32_SPEC_CTRL", entry::kMsrSpecCtrl, 0x48},
    {"IA32_SPEC_CTRL.IBRS", SPEC_CTRL_IBRS, 1u << 0},
    {"IA32_GS_BASE", entry::kMsrGsBase, 0xc0000101},
    {"IA32_KERNEL_GS_BASE", entry::kMsrKernelGsBase, 0xc0000102},
    {"CR3 address-space ID (bits 0-10)", entry::kCr3AsidMask, (1u << 11) - 1},
    {"CR3 user ID (bit 11)", entry::kCr3UserAsid, 1u << 11},
    {"CR3 user table (bit 12)", entry::kCr3UserTable, 1u << 12},
    {"CR3 keep the entries (bit 63)", entry::kCr3NoFlush, std::uint64_t{1} << 63},
    {"CR3 kernel mask (bits 11, 12 clear)", entry::kCr3KernelMask, ~std::uint64_t{0x1800}},
    {"address-space IDs", entry::kAsidCount, 2048},
    {"selector RPL field", SELECTOR_RPL_MASK, 3},
    {"selector table indicator", SELECTOR_TI, 4},
    {"kernel 64-bit code", entry::kKernelCs, selector(2, false, 0)},
    {"kernel data and stack", entry::kKernelDs, selector(3, false, 0)},
    {"user 32-bit code", entry::kUser32Cs, selector(4, false, 3)},
    {"user data and stack", entry::kUserDs, selector(5, false, 3)},
    {"user 64-bit code", entry::kUserCs, selector(6, false, 3)},
    {"per-CPU index descriptor", entry::kCpuIndexSel, selector(15, false, 3)},
    {"per-CPU index mask (limit bits 0-11)", entry::kCpuIndexMask, 0xfff},
    // The frame's top five words are the processor's interrupt frame, in its order.
    {"frame rip", offsetof(EntryFrame, rip), 0x80},
    {"frame cs", offsetof(EntryFrame, cs), 0x88},
    {"frame rflags", offsetof(EntryFrame, rflags), 0x90},
    {"frame rsp", offsetof(EntryFrame, rsp), 0x98},
    {"frame ss", offsetof(EntryFrame, ss), 0xa0},
    {"frame size", sizeof(EntryFrame), 0xa8},
};

// Mismatches are not fatal, so one run reports every header constant that differs. The message
// repeats both values in hexadecimal, the form in which masks and selectors are readable.
TEST(SharedDefinitions, HeadersHoldTheFixedNumbers) {
    for (const Fixed& f : kFixed)
        EXPECT_EQ(f.header, f.number) << std::hex << f.name << ": the header says 0x" << f.header << ", expected 0x"
                                      << f.number;
}

TEST(SharedDefinitions, PerCpuTemplateMatchesItsDeclarations) {
    std::string error;
    auto image = tools::BlockImage::load(tools::default_block_path(), &error);
    // Fatal, since everything below reads through the image; the loader's error text becomes the
    // message.
    ASSERT_TRUE(image) << error;
    // Base for all the offsets below, which makes the comparison independent of the address the
    // block is linked at.
    const std::uint64_t start = image->address_of("percpu_template_start");
    EXPECT_EQ(start % 4096, 0u) << "the task-state segment's page must be a page of its own";
    for (const auto& var : entry::kPerCpuVariables) {
        SCOPED_TRACE(var.name);
        const tools::Symbol* sym = image->symbol(var.name);
        // A declared variable with no symbol ends the whole test here, because the next checks
        // dereference the pointer.
        ASSERT_NE(sym, nullptr);
        // The subtraction is unsigned, so a symbol placed below the template's start wraps to a
        // huge value and fails.
        EXPECT_EQ(sym->address - start, var.offset);
        EXPECT_EQ(sym->size, var.width);
    }
    // The loop goes from declarations to symbols and would not notice template data that nobody
    // declared. Comparing the total length catches such data when it makes the template longer
    // than kPerCpuSize.
    EXPECT_EQ(image->address_of("percpu_template_end") - start, entry::kPerCpuSize);
}

}  // namespace
