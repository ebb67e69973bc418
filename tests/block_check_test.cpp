// The block checker passes the block as built and names each kind of damage
// done to a copy of it: broken patch sites, stray bytes, forbidden
// instructions and misplaced routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/patch_site_list.h"
#include "tools/block_check.h"
#include "tools/block_image.h"
#include "tools/disassembler.h"

namespace {

using tools::BlockImage;

std::string listing(const std::vector<tools::Finding>& findings) {
    std::string out;
    for (const auto& f : findings) out += "  " + tools::to_string(f) + "\n";
    return out.empty() ? "  (none)\n" : out;
}

std::optional<BlockImage> load_block() {
    std::string error;
    auto image = BlockImage::load(tools::default_block_path(), &error);
    if (!image) ADD_FAILURE() << error;
    return image;
}

std::size_t line_of(std::string_view routine, std::string_view site) {
    for (std::size_t id = 0; id < entry::kPatchSiteCount; ++id)
        if (entry::kPatchSiteList[id].routine == routine && entry::kPatchSiteList[id].site == site) return id;
    ADD_FAILURE() << "no list line " << routine << "/" << site;
    return 0;
}

entry::PatchSiteRecord record_of(const BlockImage& image, std::string_view routine, std::string_view site) {
    const std::size_t id = line_of(routine, site);
    for (const auto& rec : image.patch_sites())
        if (rec.id == id) return rec;
    ADD_FAILURE() << "no record for " << routine << "/" << site;
    return {};
}

void write(BlockImage& image, std::uint64_t address, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), image.block_bytes().begin() + (address - image.block_address()));
}

// The first instruction of `size` bytes in `routine`: a place to put a
// replacement of the same length without disturbing the rest of the sweep.
std::uint64_t instruction_of_size(const BlockImage& image, std::string_view routine, std::size_t size) {
    const tools::Symbol* r = image.symbol(routine);
    std::span<const std::uint8_t> code(image.block_bytes().data() + (r->address - image.block_address()), r->size);
    for (const auto& ins : tools::Disassembler().sweep(code, r->address))
        if (ins.bytes.size() == size) return ins.address;
    ADD_FAILURE() << "no " << size << "-byte instruction in " << routine;
    return r->address;
}

std::uint64_t end_of(const BlockImage& image, std::string_view routine) {
    const tools::Symbol* s = image.symbol(routine);
    return s->address + s->size;
}

std::uint64_t fill_end(std::uint64_t address) { return (address + 15) & ~std::uint64_t{15}; }

// `length` bytes of multi-byte no-ops, the way an assembler pads to a
// boundary, led by one 0x90 when `lead` is set.
std::vector<std::uint8_t> nop_fill(std::size_t length, bool lead) {
    static const std::vector<std::uint8_t> kNops[] = {
        {}, {}, {0x66, 0x90}, {0x0f, 0x1f, 0x00}, {0x0f, 0x1f, 0x40, 0x00}, {0x0f, 0x1f, 0x44, 0x00, 0x00},
        {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}, {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
        {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}};
    std::vector<std::uint8_t> out;
    if (lead) out.push_back(0x90), --length;
    while (length > 0) {
        std::size_t n = length > 9 ? (length == 10 ? 8 : 9) : length;
        if (n < 2) ADD_FAILURE() << "no multi-byte no-op of " << n << " byte";
        out.insert(out.end(), kNops[n].begin(), kNops[n].end());
        length -= n;
    }
    return out;
}

// Pads the alignment fill after `routine` with no-ops.
void fill_with_nops(BlockImage& image, std::string_view routine, bool lead) {
    const std::uint64_t from = end_of(image, routine);
    write(image, from, nop_fill(fill_end(from) - from, lead));
}

void edit_records(BlockImage& image, void (*edit)(std::vector<entry::PatchSiteRecord>&)) {
    auto records = image.patch_sites();
    edit(records);
    image.set_patch_sites(records);
}

TEST(BlockCheck, BlockAsBuiltIsClean) {
    auto image = load_block();
    ASSERT_TRUE(image);
    auto findings = tools::check_block(*image);
    EXPECT_TRUE(findings.empty()) << listing(findings);
}

TEST(BlockCheck, NoOpFillsPass) {
    auto image = load_block();
    ASSERT_TRUE(image);
    fill_with_nops(*image, "return_to_user", true);
    fill_with_nops(*image, "ldt_stack_return", false);
    auto findings = tools::check_block(*image);
    EXPECT_TRUE(findings.empty()) << listing(findings);
}

struct Damage {
    const char* name;
    void (*apply)(BlockImage&);
    // Each entry: words that one finding must hold together.
    std::vector<std::vector<std::string>> expected;
};

const Damage kDamages[] = {
    {"RunByteChanged",
     [](BlockImage& im) { write(im, record_of(im, "syscall64_entry", "before_dispatch").place + 3, {0xcc}); },
     {{"[patch-site] syscall64_entry/before_dispatch at syscall64_entry+0x", "holds `int3` (cc)", "expected 90"}}},
    {"SkipDisplacementChanged",
     [](BlockImage& im) { write(im, record_of(im, "return_to_user", "spec_ctrl_user").place + 1, {25}); },
     {{"[patch-site] return_to_user/spec_ctrl_user at return_to_user", "found `jmp", "(eb 19)",
       "expected the skip-jump eb 0x18 over 24 bytes"}}},
    {"RecordPointsAtAnotherLine",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { recs[3].id = 5; }); },
     {{"[patch-site] syscall64_entry/user_table at syscall64_entry+0x", "kind is run, the list says skip"},
      {"list line 3 (syscall64_entry/before_dispatch) has 0 site(s)"},
      {"list line 5 (syscall64_entry/user_table) has 2 site(s)"}}},
    {"RecordDropped",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { recs.erase(recs.begin() + 8); }); },
     {{"list line 8 (frame_save_by_call/before_return) has 0 site(s)"}}},
    {"RecordsOutOfOrder",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { std::swap(recs[1], recs[2]); }); },
     {{"syscall64_entry/kernel_table_run", "expected block order"},
      {"syscall64_entry/kernel_table_run (id 1) follows", "expected the order of the list"}}},
    {"RunTargetLost",
     [](BlockImage& im) {
         edit_records(im, [](auto& recs) {
             for (auto& r : recs)
                 if (r.target) r.target = 0;
         });
     },
     {{"return_to_user/isolated_jump", "feature table_isolation needs a target"}}},
    {"RunTargetInsideRoutine",
     [](BlockImage& im) {
         edit_records(im, [](auto& recs) {
             for (auto& r : recs)
                 if (r.target) r.target += 1;
         });
     },
     {{"return_to_user/isolated_jump", "return_to_user_isolated+0x1", "is not the start of a routine"}}},
    {"StrayByteInUnusedSpace",
     [](BlockImage& im) { write(im, im.block_address() + tools::kBlockSize / 2, {0x00}); },
     {{"[fill] 1 byte(s) other than 0xcc in unused space", "at entry_block_start+0x100000", "found 00", "expected cc"}}},
    {"ReturnInFill",
     [](BlockImage& im) { write(im, end_of(im, "return_to_user"), {0xc3}); },
     {{"[fill] alignment fill after return_to_user", "holds `ret", "(c3) at return_to_user+0x"}}},
    {"FillLedByTwoNops",
     [](BlockImage& im) {
         const std::uint64_t from = end_of(im, "return_to_user");
         write(im, from, {0x90});
         write(im, from + 1, nop_fill(fill_end(from) - from - 1, true));
     },
     {{"[fill] alignment fill after return_to_user", "holds `nop` (90) at return_to_user+0x"}}},
    {"NoOpFillCrossesBoundary",
     [](BlockImage& im) {
         // After the block's last routine, so that the no-op runs on into unused space.
         const std::uint64_t from = end_of(im, tools::block_functions(im).back()->name);
         write(im, from, nop_fill(fill_end(from) - from + 1, false));
     },
     {{"[fill] alignment fill after ", "crosses the 16-byte boundary"}}},
    {"Sti",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0xfb}); },
     {{"[instruction] sti at return_to_kernel+0x", "`sti` (fb)", "enable interrupts"}}},
    {"Popf",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0x9d}); },
     {{"[instruction] popf at return_to_kernel+0x", "(9d)"}}},
    {"PopfOfAConstantWithIf",
     // The flags reset pushes -1 (IF set) for its POPFQ.
     [](BlockImage& im) { write(im, im.address_of("sysenter32_flags_reset") + 1, {0xff}); },
     {{"[instruction] popf at sysenter32_flags_reset+0x2", "(9d)", "enable interrupts"}}},
    {"FallThroughTargetMoved",
     [](BlockImage& im) { im.set_symbol_address("sysret32_exit", im.address_of("sysret32_exit") + 16); },
     {{"[placement] syscall32_entry falls into sysret32_exit", "after a fill of no-ops"}}},
    {"LockPrefix",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 4), {0xf0, 0x48, 0xff, 0x00}); },
     {{"[instruction] LOCK prefix at return_to_kernel+0x", "`lock incq (%rax)` (f0 48 ff 00)"}}},
    {"XchgWithMemory",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 4), {0x48, 0x87, 0x00, 0x90}); },
     {{"[instruction] xchg with memory at return_to_kernel+0x", "(48 87 00)"}}},
    {"UndecodableByte",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0x06}); },
     {{"[instruction] bytes that do not decode at return_to_kernel+0x", "`.byte 0x06`", "inside return_to_kernel"}}},
    {"RoutineOffAlignment",
     [](BlockImage& im) { im.set_symbol_address("frame_save_by_call", im.address_of("frame_save_by_call") + 4); },
     {{"[alignment] frame_save_by_call starts at", "expected a 16-byte boundary"}}},
    {"IretBranchOffTarget",
     [](BlockImage& im) { write(im, end_of(im, "iret_exit_check") - 1, {0x03}); },
     {{"[placement] the branch of iret_exit_check at iret_exit_check+0x", "just past the 2 bytes of iret_instruction"}}},
    {"UserReturnWithoutUd2",
     [](BlockImage& im) { write(im, end_of(im, "return_to_user") - 2, {0x90, 0x90}); },
     {{"[placement] return_to_user must end with ud2", "`nop`"}}},
    {"IsolatedReturnNotNext",
     [](BlockImage& im) {
         im.set_symbol_address("return_to_user_isolated", im.address_of("return_to_user_isolated") + 16);
     },
     {{"[placement] return_to_user_isolated starts at", "right after return_to_user's final ud2"}}},
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class BlockDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(BlockDamage, IsReported) {
    const Damage& damage = GetParam();
    auto image = load_block();
    ASSERT_TRUE(image);
    damage.apply(*image);
    const auto findings = tools::check_block(*image);
    for (const auto& words : damage.expected) {
        bool found = std::any_of(findings.begin(), findings.end(), [&](const tools::Finding& f) {
            const std::string text = tools::to_string(f);
            return std::all_of(words.begin(), words.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; });
        });
        std::string wanted;
        for (const auto& w : words) wanted += " \"" + w + "\"";
        EXPECT_TRUE(found) << "no finding holds" << wanted << "\nfindings:\n" << listing(findings);
    }
}

INSTANTIATE_TEST_SUITE_P(Corruptions, BlockDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
