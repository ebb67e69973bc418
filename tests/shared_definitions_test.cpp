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

extern "C" const std::int64_t asm_constants[];
extern "C" const std::int64_t asm_constants_end[];

namespace {

using entry::EntryFrame;

struct Constant {
    const char* name;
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
    const std::size_t emitted = asm_constants_end - asm_constants;
    ASSERT_EQ(emitted, std::size(kConstants)) << "the two tables list different constants";
    for (std::size_t i = 0; i < emitted; ++i)
        EXPECT_EQ(asm_constants[i], kConstants[i].cxx) << kConstants[i].name << ": assembler vs C++";
}

TEST(SharedDefinitions, SelectorsAndCr3BitsAreArchitectural) {
    // The frame's hardware words are in the processor's order at the top.
    EXPECT_EQ(offsetof(EntryFrame, ss) + 8, sizeof(EntryFrame));
    EXPECT_EQ(offsetof(EntryFrame, cs) - offsetof(EntryFrame, rip), 8u);
    EXPECT_EQ(entry::kUser32Cs & 3, 3);
    EXPECT_EQ(entry::kKernelCs & 3, 0);
    EXPECT_EQ(entry::kCr3KernelMask & (entry::kCr3UserAsid | entry::kCr3UserTable), 0u);
    EXPECT_EQ(entry::kCr3KernelMask | entry::kCr3UserAsid | entry::kCr3UserTable, ~std::uint64_t{0});
}

TEST(SharedDefinitions, PerCpuTemplateMatchesItsDeclarations) {
    std::string error;
    auto image = tools::BlockImage::load(tools::default_block_path(), &error);
    ASSERT_TRUE(image) << error;
    const std::uint64_t start = image->address_of("percpu_template_start");
    EXPECT_EQ(start % 4096, 0u) << "the task-state segment's page must be a page of its own";
    for (const auto& var : entry::kPerCpuVariables) {
        SCOPED_TRACE(var.name);
        const tools::Symbol* sym = image->symbol(var.name);
        ASSERT_NE(sym, nullptr);
        EXPECT_EQ(sym->address - start, var.offset);
        EXPECT_EQ(sym->size, var.width);
    }
    EXPECT_EQ(image->address_of("percpu_template_end") - start, entry::kPerCpuSize);
}

}  // namespace
