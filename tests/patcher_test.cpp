// The start-up patcher: on the block that the build links, for each feature
// and with the runs filled, and on a small block made here that shows each
// refusal.
#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/patcher.h"
#include "entry/features.h"
#include "entry/patch_site.h"
#include "entry/patch_site_list.h"
#include "tools/block_image.h"
#include "tools/disassembler.h"

namespace core {
// Lives in namespace core because gtest finds PrintTo by argument-dependent lookup, so it has to
// stand beside the type it prints.
void PrintTo(PatchError e, std::ostream* os) { *os << patch_error_text(e); }
}  // namespace core

namespace {

using Bytes = std::vector<std::uint8_t>;
using core::PatchError;
using core::PatchOptions;
using core::PatchOutcome;
using entry::Feature;
using entry::FeatureSet;
using entry::PatchSiteRecord;

// The longest single no-op the patcher's fill uses. The expected number of instructions in a
// filled run follows from it.
constexpr std::size_t kLongestNop = 11;
constexpr std::uint8_t kJmpRel32 = 0xe9;
// One opcode byte and four of displacement. The displacement counts from the end of these five
// bytes.
constexpr std::size_t kJmpRel32Length = 5;

std::string hex(const std::uint8_t* p, std::size_t n) { return tools::hex_bytes({p, n}); }

std::string hex_address(std::uint64_t a) {
    std::ostringstream s;
    s << "0x" << std::hex << a;
    return s.str();
}

// Bytes as hex and as the instructions they decode to.
std::string shown(const tools::Disassembler& d, const std::uint8_t* p, std::size_t n, std::uint64_t address) {
    // Gives text such as "66 90 (nop)". The first instruction is known by its address being the
    // start address; those after it get a "; " in front.
    std::string s = hex(p, n) + " (";
    for (const tools::Instruction& insn : d.sweep({p, n}, address))
        s += (insn.address == address ? "" : "; ") + insn.text;
    return s + ")";
}

// A record's id is its index in the list. A name that is not there gives kPatchSiteCount, one past
// the last valid id, which the static_assert below turns into a compile error.
constexpr std::uint16_t site_id(std::string_view routine, std::string_view site) {
    for (std::size_t i = 0; i < entry::kPatchSiteCount; ++i)
        if (entry::kPatchSiteList[i].routine == routine && entry::kPatchSiteList[i].site == site)
            return static_cast<std::uint16_t>(i);
    return static_cast<std::uint16_t>(entry::kPatchSiteCount);
}

std::string site_name(const PatchSiteRecord& r) {
    // The id comes from a record, which may be wrong, so it is checked before it indexes the list.
    if (r.id >= entry::kPatchSiteCount) return "site #" + std::to_string(r.id) + " (not in the patch-site list)";
    return std::string(entry::kPatchSiteList[r.id].routine) + "." + entry::kPatchSiteList[r.id].site;
}

std::string describe(const std::vector<PatchSiteRecord>& sites, std::size_t index) {
    // An index past the end gets a text instead of a read, so a failure message can be built from
    // whatever index the patcher reports.
    if (index >= sites.size()) return "record " + std::to_string(index) + " (past the last record)";
    const PatchSiteRecord& r = sites[index];
    return "record " + std::to_string(index) + ", " + site_name(r) + ": " + entry::patch_kind_name(r.kind) + " of " +
           std::to_string(r.length) + " bytes at " + hex_address(r.place);
}

std::string features_name(FeatureSet set) {
    std::string s;
    for (Feature f : entry::kAllFeatures)
        if (set.has(f)) s += (s.empty() ? "" : "+") + std::string(entry::feature_name(f));
    return s.empty() ? "none" : s;
}

std::string options_name(PatchOptions o) {
    return "features " + features_name(o.features) + (o.fill_runs ? ", runs filled" : ", runs left");
}

std::string outcome_text(const PatchOutcome& out, const std::vector<PatchSiteRecord>& sites) {
    // site_index is read only for a refusal.
    if (out.ok()) return "accepted";
    return std::string("refused: ") + core::patch_error_text(out.error) + " at " + describe(sites, out.site_index);
}

// Decodes `n` bytes as no-op instructions; returns an empty string when they
// are exactly ceil(n / 11) of them covering the n bytes, else what is wrong.
std::string nop_fill_fault(const tools::Disassembler& d, const std::uint8_t* p, std::size_t n, std::uint64_t address) {
    const std::vector<tools::Instruction> code = d.sweep({p, n}, address);
    for (const tools::Instruction& insn : code)
        if (insn.id != X86_INS_NOP) return "not a no-op: " + insn.text + " at +" + std::to_string(insn.address - address);
    // Rounds up: 25 bytes give 35 / 11 = 3 instructions, 7 give 17 / 11 = 1. For 0 bytes it is 10
    // / 11 = 0, so a run that its jump fills exactly passes with nothing after it.
    const std::size_t fewest = (n + kLongestNop - 1) / kLongestNop;
    if (code.size() != fewest)
        return std::to_string(code.size()) + " no-op instructions where " + std::to_string(fewest) + " cover the run";
    return {};
}

// Reads the four bytes after the opcode, low byte first; the caller checks the opcode itself. For
// e9 f8 ff ff ff at offset 5 the displacement is -8 and the result 5 + 5 - 8 = 2.
std::uint64_t jump_destination(const std::uint8_t* p, std::uint64_t address) {
    std::uint32_t rel = 0;
    for (int i = 0; i < 4; ++i) rel |= std::uint32_t{p[1 + i]} << (8 * i);
    // The step through int32_t and int64_t extends the sign. Adding the unsigned value directly
    // would send every backward jump nearly 4 GiB forward.
    return address + kJmpRel32Length + static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(rel)));
}

// Counts from the patch-site list rather than from the records in the block, so the patcher's
// totals are held against a second source.
std::size_t skip_sites_of(FeatureSet set) {
    std::size_t n = 0;
    for (Feature f : entry::kAllFeatures)
        if (set.has(f)) n += entry::count_sites(PATCH_KIND_SKIP, static_cast<std::uint8_t>(f));
    return n;
}

// Asks for runs by feature, so it gives those that receive a jump; runs that belong to no feature
// do not enter the sum.
std::size_t jump_runs_of(FeatureSet set) {
    std::size_t n = 0;
    for (Feature f : entry::kAllFeatures)
        if (set.has(f)) n += entry::count_sites(PATCH_KIND_RUN, static_cast<std::uint8_t>(f));
    return n;
}

// ---------------------------------------------------------------------------
// The linked block.

class RealBlock : public ::testing::Test {
protected:
    // Runs before each test and reads the block from the file again, so no test sees another's
    // patches. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        std::string error;
        image_ = tools::BlockImage::load(tools::default_block_path(), &error);
        ASSERT_TRUE(image_) << error;
        sites_ = image_->patch_sites();
        ASSERT_FALSE(sites_.empty()) << tools::default_block_path() << ": no patch-site records";
        link_ = image_->block_address();
        built_ = image_->block_bytes();
        // The patches go into this copy, while built_ stays as the reference for every "as built"
        // comparison.
        bytes_ = built_;
    }

    // Patches bytes_ in place. A second call therefore meets the bytes the first one left, which
    // the second-pass test depends on.
    PatchOutcome apply(PatchOptions options) {
        return core::apply_patches({bytes_.data(), link_, bytes_.size()}, sites_.data(), sites_.size(), options);
    }

    // Records hold link addresses, whereas the tests index the copied bytes. The difference is an
    // offset only for a record inside the block; a lower place would wrap.
    std::size_t offset(const PatchSiteRecord& r) const { return static_cast<std::size_t>(r.place - link_); }

    std::string where(std::uint64_t address) const {
        const tools::Symbol* s = image_->function_at(address);
        std::string at = hex_address(address);
        // Not every address belongs to a function, and then the bare address has to do.
        if (!s) return at;
        return at + " (" + s->name + "+" + hex_address(address - s->address) + ")";
    }

    std::string found(std::size_t at, std::size_t n) const {
        return shown(disasm_, bytes_.data() + at, n, link_ + at);
    }

    // What site i must hold after a patch with `options`.
    void check_site(std::size_t i, PatchOptions options) const {
        // Works out from the record and the options which of four results is due: a removed
        // skip-jump, a jump with no-ops behind it, a filled run, or the bytes as built. The
        // expectation comes from the record, not from the patcher's counts.
        const PatchSiteRecord& r = sites_[i];
        SCOPED_TRACE(describe(sites_, i) + ", " + options_name(options));
        const std::size_t at = offset(r);
        const std::uint8_t* now = bytes_.data() + at;
        const bool present = options.features.has_bit(r.feature);
        if (r.kind == PATCH_KIND_SKIP && present) {
            // One two-byte no-op replaces the jump, so execution falls into the code that the jump
            // used to skip.
            const std::uint8_t two_byte_nop[] = {0x66, 0x90};
            EXPECT_EQ(Bytes(now, now + r.length), Bytes(std::begin(two_byte_nop), std::end(two_byte_nop)))
                << "expected 66 90, found " << found(at, r.length);
        } else if (r.kind == PATCH_KIND_RUN && r.feature != FEATURE_NONE && present) {
            // Keeps the subtraction for `rest` from wrapping. On failure it leaves only this call,
            // and the caller goes on to the next site.
            ASSERT_GE(r.length, kJmpRel32Length);
            EXPECT_EQ(now[0], kJmpRel32) << "expected jmp rel32 to " << where(r.target) << ", found "
                                         << found(at, r.length);
            EXPECT_EQ(jump_destination(now, r.place), r.target)
                << "the jump lands at " << where(jump_destination(now, r.place)) << ", expected "
                << where(r.target) << "; found " << found(at, r.length);
            const std::size_t rest = r.length - kJmpRel32Length;
            // Checked even when fill_runs is false, since the bytes behind a jump are filled in
            // either case. In a run of 8 that leaves 3 bytes, one no-op.
            EXPECT_EQ(nop_fill_fault(disasm_, now + kJmpRel32Length, rest, r.place + kJmpRel32Length), "")
                << "after the jump: " << found(at + kJmpRel32Length, rest);
        } else if (r.kind == PATCH_KIND_RUN && options.fill_runs) {
            // Reached by runs without a feature and also by a jump run whose feature is absent:
            // with no jump to hold, it is filled like the others.
            EXPECT_EQ(nop_fill_fault(disasm_, now, r.length, r.place), "") << "found " << found(at, r.length);
        } else {
            // What remains is a skip-jump whose feature is absent, or a run that gets neither a
            // jump nor a fill.
            EXPECT_EQ(Bytes(now, now + r.length), Bytes(built_.begin() + at, built_.begin() + at + r.length))
                << "expected as built, " << hex(built_.data() + at, r.length) << ", found " << found(at, r.length);
        }
    }

    // Every byte outside the sites is as built.
    void expect_outside_sites_unchanged() const {
        // Marks the bytes that belong to a site, so the scan below can pass over them; check_site
        // answers for those.
        std::vector<bool> in_site(bytes_.size(), false);
        for (const auto& r : sites_)
            for (std::size_t k = 0; k < r.length; ++k) in_site[offset(r) + k] = true;
        int reported = 0;
        // Stops after eight reports, as a patch written at the wrong place could otherwise flood
        // the log.
        for (std::size_t at = 0; at < bytes_.size() && reported < 8; ++at) {
            if (in_site[at] || bytes_[at] == built_[at]) continue;
            ADD_FAILURE() << "byte outside every site changed at " << where(link_ + at) << ": expected "
                          << hex(&built_[at], 1) << ", found " << hex(&bytes_[at], 1);
            ++reported;
        }
    }

    tools::Disassembler disasm_;
    // Optional because loading can fail; SetUp checks it before anything uses it.
    std::optional<tools::BlockImage> image_;
    std::vector<PatchSiteRecord> sites_;
    std::uint64_t link_ = 0;
    // Never written after SetUp.
    Bytes built_;
    Bytes bytes_;
};

struct OptionsCase {
    const char* name;
    PatchOptions options;
};

// Each feature alone (asid_tagging without table_isolation too: its sites go
// whenever it is present), and the runs filled with no feature and with all.
const OptionsCase kOptionsCases[] = {
    {"table_isolation", {Feature::table_isolation, false}},
    {"asid_tagging", {Feature::asid_tagging, false}},
    {"kernel_spec_ctrl", {Feature::kernel_spec_ctrl, false}},
    {"gs_base_insns", {Feature::gs_base_insns, false}},
    {"no_feature_runs_filled", {FeatureSet{}, true}},
    {"all_features_runs_filled", {FeatureSet{FEATURE_ALL}, true}},
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// RealBlock is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RealBlockWith : public RealBlock, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(RealBlockWith, RewritesExactlyTheSitesTheOptionsCallFor) {
    const PatchOptions options = GetParam().options;
    const PatchOutcome out = apply(options);
    ASSERT_TRUE(out.ok()) << options_name(options) << ": " << outcome_text(out, sites_);

    std::size_t runs = 0;
    // The comparison adds 0 or 1, so this counts all runs, with a feature or without.
    for (const auto& r : sites_) runs += r.kind == PATCH_KIND_RUN;
    const std::size_t jumps = jump_runs_of(options.features);
    EXPECT_EQ(out.skips_removed, skip_sites_of(options.features))
        << options_name(options) << ": skip-jumps removed against those the patch-site list gives";
    EXPECT_EQ(out.jumps_written, jumps) << options_name(options);
    // A run that takes a jump counts as a jump and not as filled, hence the subtraction.
    EXPECT_EQ(out.runs_filled, options.fill_runs ? runs - jumps : 0) << options_name(options);

    for (std::size_t i = 0; i < sites_.size(); ++i) check_site(i, options);
    expect_outside_sites_unchanged();
}

// A patched block no longer holds what the records say: a second pass is
// refused at the first site the first pass rewrote, and writes nothing.
TEST_P(RealBlockWith, SecondPassIsRefusedAndChangesNothing) {
    const PatchOptions options = GetParam().options;
    const PatchOutcome first = apply(options);
    ASSERT_TRUE(first.ok()) << options_name(options) << ", first pass: " << outcome_text(first, sites_);
    // The value sites_.size() means that no site was rewritten. The outer loop stops at the first
    // site with a changed byte, the one where a second pass must be refused.
    std::size_t first_rewritten = sites_.size();
    for (std::size_t i = 0; i < sites_.size() && first_rewritten == sites_.size(); ++i)
        for (std::size_t k = 0; k < sites_[i].length; ++k)
            if (bytes_[offset(sites_[i]) + k] != built_[offset(sites_[i]) + k]) first_rewritten = i;

    const Bytes patched = bytes_;
    const PatchOutcome again = apply(options);
    if (first_rewritten == sites_.size()) {
        // Nothing of these options is in the block yet: a second pass has nothing to refuse.
        EXPECT_TRUE(again.ok()) << outcome_text(again, sites_);
    } else {
        EXPECT_EQ(again.error, PatchError::site_bytes_mismatch) << outcome_text(again, sites_);
        EXPECT_EQ(again.site_index, first_rewritten)
            << outcome_text(again, sites_) << "; expected " << describe(sites_, first_rewritten);
        EXPECT_EQ(again.sites_rewritten(), 0u);
    }
    // Compares with the result of the first pass, not with built_: a refusal has to leave the
    // patched bytes standing, without undoing or repeating anything.
    EXPECT_TRUE(bytes_ == patched) << options_name(options) << ": the second pass changed the block";
}

// gtest uses the returned text as part of the test's name, so the case names keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, RealBlockWith, ::testing::ValuesIn(kOptionsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealBlock, TableIsolationJumpsFromReturnToUserIntoReturnToUserIsolated) {
    const tools::Symbol* from = image_->symbol("return_to_user");
    ASSERT_NE(from, nullptr) << "no symbol return_to_user";
    const std::uint64_t isolated = image_->address_of("return_to_user_isolated");
    std::size_t i = 0;
    // The function's range is half open, so a site at the first byte after return_to_user is not
    // taken for its own. If nothing matches, i ends at sites_.size() and the ASSERT below reports
    // it.
    while (i < sites_.size() && !(sites_[i].kind == PATCH_KIND_RUN && sites_[i].place >= from->address &&
                                  sites_[i].place < from->address + from->size))
        ++i;
    ASSERT_LT(i, sites_.size()) << "return_to_user holds no run";
    const PatchSiteRecord& run = sites_[i];
    SCOPED_TRACE("the first run of return_to_user: " + describe(sites_, i));

    const PatchOutcome out = apply({Feature::table_isolation, false});
    ASSERT_TRUE(out.ok()) << outcome_text(out, sites_);
    const std::size_t at = offset(run);
    ASSERT_GE(run.length, kJmpRel32Length);
    EXPECT_EQ(bytes_[at], kJmpRel32) << "expected jmp rel32, found " << found(at, run.length);
    // Compares with the address of the symbol. check_site uses the record's own target, so a
    // record that pointed at the wrong routine would pass there but fail here.
    EXPECT_EQ(jump_destination(&bytes_[at], run.place), isolated)
        << "the jump lands at " << where(jump_destination(&bytes_[at], run.place)) << ", return_to_user_isolated is "
        << hex_address(isolated) << "; found " << found(at, run.length);
}

// Removing the skip-jumps of one feature changes that feature's sites of the
// whole list, as many as it has there, and not one byte besides: no site of
// another feature, no run but the one table_isolation jumps from.
struct OneFeature {
    Feature feature;
    std::size_t skips;      // the whole list's skip-jumps of the feature
    std::size_t jump_runs;  // its runs that take a jump
};
// The counts are written out by hand, so they do not follow the patch-site list: adding or
// removing a skip-jump of a feature there means changing its number here.
const OneFeature kOneFeature[] = {{Feature::table_isolation, 13, 1},
                                  {Feature::asid_tagging, 6, 0},
                                  {Feature::kernel_spec_ctrl, 12, 0},
                                  {Feature::gs_base_insns, 3, 0}};

void PrintTo(const OneFeature& c, std::ostream* os) { *os << entry::feature_name(c.feature); }

class RealBlockOneFeature : public RealBlock, public ::testing::WithParamInterface<OneFeature> {};

// Two questions in one pass over the sites: whether each site changed exactly when it belongs to
// the feature, and whether any changed byte is left that belongs to no site.
TEST_P(RealBlockOneFeature, ChangesExactlyItsOwnSites) {
    const OneFeature c = GetParam();
    const auto bit = static_cast<std::uint8_t>(c.feature);
    const PatchOutcome out = apply({c.feature, false});
    ASSERT_TRUE(out.ok()) << outcome_text(out, sites_);

    std::vector<bool> changed_byte(bytes_.size(), false);
    // Starts with every changed byte marked. The loop over the sites takes away the marks inside
    // them, so what is still marked afterwards lies outside every site.
    for (std::size_t at = 0; at < bytes_.size(); ++at) changed_byte[at] = bytes_[at] != built_[at];
    std::size_t skips = 0, jump_runs = 0;
    for (std::size_t i = 0; i < sites_.size(); ++i) {
        const PatchSiteRecord& r = sites_[i];
        bool changed = false;
        for (std::size_t k = 0; k < r.length; ++k) {
            // Reads the mark before the next line clears it; one changed byte is enough for the
            // site to count as changed.
            changed = changed || changed_byte[offset(r) + k];
            changed_byte[offset(r) + k] = false;
        }
        const bool own = r.feature == bit;
        EXPECT_EQ(changed, own) << describe(sites_, i) << (own ? ": its own site, left as built"
                                                               : ": a site of another feature, changed to ")
                                << (own ? "" : found(offset(r), r.length));
        if (changed && r.kind == PATCH_KIND_SKIP) ++skips;
        if (changed && r.kind == PATCH_KIND_RUN) ++jump_runs;
    }
    EXPECT_EQ(skips, c.skips) << entry::feature_name(c.feature) << ": skip-jumps removed";
    EXPECT_EQ(jump_runs, c.jump_runs) << entry::feature_name(c.feature) << ": runs given a jump";
    for (std::size_t at = 0; at < bytes_.size(); ++at)
        if (changed_byte[at]) {
            ADD_FAILURE() << "a byte outside every site changed at " << where(link_ + at) << ": expected "
                          << hex(&built_[at], 1) << ", found " << hex(&bytes_[at], 1);
            // The first stray byte is enough to fail the test, so the rest are not listed.
            break;
        }
}

INSTANTIATE_TEST_SUITE_P(Features, RealBlockOneFeature, ::testing::ValuesIn(kOneFeature),
                         [](const auto& info) { return std::string(entry::feature_name(info.param.feature)); });

// ---------------------------------------------------------------------------
// A small block with one site of each shape, at its link address.

constexpr std::uint64_t kLink = 0xffffffff81000000;
// The last site starts at 58 and takes 2 bytes, and the 4 it skips end exactly at 64. The refusal
// cases rely on there being no slack behind it.
constexpr std::size_t kSize = 64;

// Ids of real sites, looked up by name, so the failure messages can name the made-up records. The
// places and lengths are those of the small block.
constexpr std::uint16_t kSkipTableId = site_id("syscall64_entry", "kernel_table");
constexpr std::uint16_t kJumpRunId = site_id("return_to_user", "isolated_jump");
constexpr std::uint16_t kRun7Id = site_id("syscall64_entry", "before_sysret");
constexpr std::uint16_t kSkipAsidId = site_id("syscall64_entry", "asid_flush");
constexpr std::uint16_t kRun25Id = site_id("syscall64_entry", "before_dispatch");
constexpr std::uint16_t kSkipSpecId = site_id("syscall64_entry", "spec_ctrl_kernel");
// site_id gives kPatchSiteCount for an unknown name, so renaming a site in the list stops the
// build here.
static_assert(kSkipTableId < entry::kPatchSiteCount && kJumpRunId < entry::kPatchSiteCount &&
              kRun7Id < entry::kPatchSiteCount && kSkipAsidId < entry::kPatchSiteCount &&
              kRun25Id < entry::kPatchSiteCount && kSkipSpecId < entry::kPatchSiteCount);

// The bytes and the records that describe them, kept apart and open to change, so a refusal case
// can spoil one without the other.
struct SmallBlock {
    Bytes bytes;
    std::vector<PatchSiteRecord> sites;

    PatchOutcome apply(PatchOptions options) {
        return core::apply_patches({bytes.data(), kLink, bytes.size()}, sites.data(), sites.size(), options);
    }
};

//   0  skip (table_isolation) over 3 bytes
//   5  run of 8 with a jump (table_isolation) back to offset 2
//  13  run of 7
//  20  skip (asid_tagging) over 2 bytes
//  24  run of 25
//  58  skip (kernel_spec_ctrl) whose block ends at the block's last byte
SmallBlock small_block() {
    // Starts out as 0xcc throughout, a value that neither a no-op nor a jump written here
    // contains, so a stray write is visible.
    SmallBlock b{Bytes(kSize, 0xcc), {}};
    // Writes the jump and a record that agrees with it. Sites have to be added in order of
    // address, because the patcher refuses records that overlap or go backward.
    auto skip = [&](std::size_t at, std::uint16_t id, std::uint8_t feature, std::uint8_t over) {
        b.bytes[at] = SKIP_JUMP_OPCODE;
        b.bytes[at + 1] = over;
        b.sites.push_back({kLink + at, 0, id, PATCH_KIND_SKIP, SKIP_JUMP_LENGTH, feature, over, 0});
    };
    auto run = [&](std::size_t at, std::uint16_t id, std::uint8_t length, std::uint8_t feature, std::uint64_t target) {
        for (std::size_t k = 0; k < length; ++k) b.bytes[at + k] = NOP_BYTE;
        b.sites.push_back({kLink + at, target, id, PATCH_KIND_RUN, length, feature, 0, 0});
    };
    skip(0, kSkipTableId, FEATURE_TABLE_ISOLATION, 3);
    // The jump ends at offset 10 and its target is offset 2, so its displacement is negative, -8,
    // and the sign is put to the test.
    run(5, kJumpRunId, 8, FEATURE_TABLE_ISOLATION, kLink + 2);
    run(13, kRun7Id, 7, FEATURE_NONE, 0);
    skip(20, kSkipAsidId, FEATURE_ASID_TAGGING, 2);
    run(24, kRun25Id, 25, FEATURE_NONE, 0);
    skip(58, kSkipSpecId, FEATURE_KERNEL_SPEC_CTRL, 4);
    return b;
}

// Looks at the common length first, so two blocks of different size still show their first
// differing byte if there is one.
std::string first_difference(const Bytes& expected, const Bytes& found) {
    for (std::size_t at = 0; at < expected.size() && at < found.size(); ++at)
        if (expected[at] != found[at])
            return "first difference at +" + std::to_string(at) + ": expected " + hex(&expected[at], 1) + ", found " +
                   hex(&found[at], 1);
    return expected.size() == found.size() ? "none" : "sizes differ";
}

TEST(SmallBlock, AllFeaturesAndFilledRunsGiveTheseBytes) {
    SmallBlock b = small_block();
    const PatchOutcome out = b.apply({FeatureSet{FEATURE_ALL}, true});
    ASSERT_TRUE(out.ok()) << outcome_text(out, b.sites);
    EXPECT_EQ(out.skips_removed, 3u);
    EXPECT_EQ(out.jumps_written, 1u);
    // The runs of 7 and 25. The run of 8 counts under jumps_written, although its last 3 bytes are
    // filled as well.
    EXPECT_EQ(out.runs_filled, 2u);

    const auto cc = [](std::size_t n) { return Bytes(n, 0xcc); };
    const Bytes nop11 = {0x66, 0x66, 0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes expected;
    auto put = [&](const Bytes& part) { expected.insert(expected.end(), part.begin(), part.end()); };
    put({0x66, 0x90});
    put(cc(3));
    put({0xe9, 0xf8, 0xff, 0xff, 0xff, 0x0f, 0x1f, 0x00});  // back 8 to offset 2, then a 3-byte no-op
    put({0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00});
    put({0x66, 0x90});
    put(cc(2));
    put(nop11);  // 25 = 11 + 11 + 3
    put(nop11);
    put({0x0f, 0x1f, 0x00});
    put(cc(9));
    put({0x66, 0x90});
    put(cc(4));
    // Checks the expectation itself: the parts put together above must cover the 64 bytes, or the
    // comparison would fail for the wrong reason.
    ASSERT_EQ(expected.size(), kSize);
    EXPECT_TRUE(b.bytes == expected) << first_difference(expected, b.bytes) << "\nexpected " << hex(expected.data(), kSize)
                                     << "\nfound    " << hex(b.bytes.data(), kSize);
}

struct Refusal {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(SmallBlock&);
    PatchError error;
    // Counts in the records as they stand after `spoil`, which may have swapped or inserted some.
    std::size_t index;
};

// Each case breaks one rule in an otherwise valid block. At kLink + 63 a two-byte site ends at 65,
// past the 64 bytes; at the top of the address space, place + 2 would wrap to 1, so a simple sum
// would not catch it. In sites_overlap the moved run covers bytes 12 to 18, all still no-ops, so
// only the overlap is wrong. After the swap, record 2 is the run at 5, behind the one at 13.
const Refusal kRefusals[] = {
    {"site_below_block", [](SmallBlock& b) { b.sites[0].place = kLink - 1; }, PatchError::site_outside_block, 0},
    {"site_across_block_end", [](SmallBlock& b) { b.sites[5].place = kLink + kSize - 1; },
     PatchError::site_outside_block, 5},
    {"site_at_top_of_address_space", [](SmallBlock& b) { b.sites[5].place = ~std::uint64_t{0}; },
     PatchError::site_outside_block, 5},
    {"skipped_block_past_block_end",
     [](SmallBlock& b) {
         // 58 + 2 + 5 = 65, one byte past the end. The displacement in the code is changed along
         // with the record, so the two agree and only the range is wrong.
         b.sites[5].over = 5;
         b.bytes[59] = 5;
     },
     PatchError::site_outside_block, 5},
    {"skip_opcode_wrong", [](SmallBlock& b) { b.bytes[20] = 0xe9; }, PatchError::site_bytes_mismatch, 3},
    {"skip_over_differs_from_record", [](SmallBlock& b) { b.sites[3].over = 3; }, PatchError::bad_jump_length, 3},
    {"skip_not_two_bytes", [](SmallBlock& b) { b.sites[3].length = 3; }, PatchError::bad_jump_length, 3},
    {"skip_displacement_backward",
     [](SmallBlock& b) {
         // As a signed byte 0x80 is -128, a jump backward. Record and code agree here too, so the
         // refusal comes from the value and not from a difference between them.
         b.sites[0].over = 0x80;
         b.bytes[1] = 0x80;
     },
     PatchError::bad_jump_length, 0},
    {"run_last_byte_not_nop", [](SmallBlock& b) { b.bytes[19] = 0xcc; }, PatchError::site_bytes_mismatch, 2},
    {"jump_run_not_all_nops", [](SmallBlock& b) { b.bytes[12] = 0x00; }, PatchError::site_bytes_mismatch, 1},
    {"sites_overlap", [](SmallBlock& b) { b.sites[2].place = kLink + 12; }, PatchError::sites_overlap, 2},
    {"sites_out_of_order", [](SmallBlock& b) { std::swap(b.sites[1], b.sites[2]); }, PatchError::sites_overlap, 2},
    {"site_listed_twice", [](SmallBlock& b) { b.sites.insert(b.sites.begin() + 4, b.sites[4]); },
     PatchError::sites_overlap, 5},
    {"unknown_kind", [](SmallBlock& b) { b.sites[4].kind = 3; }, PatchError::bad_kind, 4},
    {"jump_target_past_block_end", [](SmallBlock& b) { b.sites[1].target = kLink + kSize; },
     PatchError::site_outside_block, 1},
    {"jump_without_target", [](SmallBlock& b) { b.sites[1].target = 0; }, PatchError::site_outside_block, 1},
    {"run_too_short_for_jump", [](SmallBlock& b) { b.sites[1].length = 4; }, PatchError::run_too_short, 1},
    {"empty_run", [](SmallBlock& b) { b.sites[4].length = 0; }, PatchError::run_too_short, 4},
    {"skip_without_feature", [](SmallBlock& b) { b.sites[3].feature = FEATURE_NONE; }, PatchError::bad_feature, 3},
    {"skip_of_two_features",
     [](SmallBlock& b) { b.sites[5].feature = FEATURE_TABLE_ISOLATION | FEATURE_ASID_TAGGING; },
     PatchError::bad_feature, 5},
    {"jump_of_unknown_feature", [](SmallBlock& b) { b.sites[1].feature = 0x10; }, PatchError::bad_feature, 1},
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class SmallBlockRefusal : public ::testing::TestWithParam<Refusal> {};

// Every refusal names the first bad record and leaves the block byte for byte
// as it was, also when good records come before the bad one.
TEST_P(SmallBlockRefusal, NamesTheRecordAndChangesNothing) {
    const Refusal& c = GetParam();
    SmallBlock b = small_block();
    // Must run before the copy below is taken, since several cases change the bytes themselves.
    c.spoil(b);
    const Bytes before = b.bytes;
    // With all features and the fill on, the good records call for changes as well. A patcher that
    // wrote while it was still checking would leave traces in front of the bad record.
    const PatchOutcome out = b.apply({FeatureSet{FEATURE_ALL}, true});
    EXPECT_EQ(out.error, c.error) << outcome_text(out, b.sites) << "; expected " << core::patch_error_text(c.error)
                                  << " at " << describe(b.sites, c.index);
    EXPECT_EQ(out.site_index, c.index) << outcome_text(out, b.sites) << "; expected " << describe(b.sites, c.index);
    EXPECT_EQ(out.sites_rewritten(), 0u);
    EXPECT_TRUE(b.bytes == before) << "refused, yet the block changed: " << first_difference(before, b.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallBlockRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The limits, at their boundary values.

// A skip-jump reaches at most 127 bytes forward: a block of exactly 127,
// ending at the block's last byte, is removed.  (128 is refused above, as a
// backward displacement.)
TEST(PatcherLimits, SkipOfExactly127BytesIsRemoved) {
    // Two bytes of jump and the 127 it skips, 129 in all. 127 is the largest positive value of a
    // signed byte, and the skipped code ends at the block's last byte.
    SmallBlock b{Bytes(2 + 127, 0xcc), {}};
    b.bytes[0] = SKIP_JUMP_OPCODE;
    b.bytes[1] = 127;
    b.sites.push_back({kLink, 0, kSkipTableId, PATCH_KIND_SKIP, SKIP_JUMP_LENGTH, FEATURE_TABLE_ISOLATION, 127, 0});
    const PatchOutcome out = b.apply({Feature::table_isolation, false});
    ASSERT_TRUE(out.ok()) << outcome_text(out, b.sites);
    EXPECT_EQ(out.skips_removed, 1u);
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 2), (Bytes{0x66, 0x90}));
}

// A block larger than a jmp rel32 reaches, reserved but never touched except
// at its sites: the patcher reads and writes nothing else.
class HugeBlock {
public:
    // 2 GiB and one page more, so the farthest offsets in the reach cases, 2 GiB + 5 for a target
    // and 2 GiB + 1 for a five-byte run, are still inside the block.
    static constexpr std::size_t kSize = (std::size_t{1} << 31) + 0x1000;
    static constexpr std::uint64_t kLink = 0xffffc00000000000;
    HugeBlock() {
        // Anonymous pages take memory only once they are touched, and MAP_NORESERVE asks for no
        // swap space to back the rest, so the large size costs little.
        void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // A failed mapping becomes a null pointer, which the test checks before it uses the block.
        bytes_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    }
    ~HugeBlock() {
        if (bytes_) munmap(bytes_, kSize);
    }
    // The destructor unmaps the memory, so a copy would lead to the same range being unmapped
    // twice.
    HugeBlock(const HugeBlock&) = delete;
    HugeBlock& operator=(const HugeBlock&) = delete;
    std::uint8_t* bytes() const { return bytes_; }

private:
    std::uint8_t* bytes_ = nullptr;
};

// The displacement is given as well as the offsets, so the table shows the boundary value itself
// and the test can check the arithmetic against it.
struct ReachCase {
    const char* name;
    std::size_t run;     // offset of the 5-byte run that holds the jump
    std::size_t target;  // offset of its target
    std::int64_t rel;    // the displacement: target - (run + 5)
    bool ok;
};

constexpr std::size_t k2G = std::size_t{1} << 31;
// A signed 32-bit displacement goes from -0x80000000 to 0x7fffffff. Forward from 0 the jump ends
// at 5, so the last target in reach is 5 + 0x7fffffff. Backward from a run at 2 GiB to offset 5
// the distance is exactly -0x80000000, and one byte more is too far.
const ReachCase kReachCases[] = {
    {"forward_at_reach", 0, 5 + k2G - 1, 0x7fffffff, true},
    {"forward_past_reach", 0, 5 + k2G, 0x80000000, false},
    {"backward_at_reach", k2G, 5, -0x80000000ll, true},
    {"backward_past_reach", k2G + 1, 5, -0x80000001ll, false},
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class PatcherReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(PatcherReach, JumpIsWrittenExactlyWithinRel32) {
    const ReachCase& c = GetParam();
    // Tests the row and not the patcher: a mistyped offset would otherwise move the case away from
    // the boundary unnoticed.
    ASSERT_EQ(static_cast<std::int64_t>(c.target) - static_cast<std::int64_t>(c.run + kJmpRel32Length), c.rel);
    HugeBlock block;
    ASSERT_NE(block.bytes(), nullptr) << "cannot reserve " << HugeBlock::kSize << " bytes";
    std::uint8_t* run = block.bytes() + c.run;
    // The mapping starts as zeros, and the patcher refuses a run that does not consist of no-op
    // bytes.
    std::fill(run, run + kJmpRel32Length, NOP_BYTE);
    constexpr std::uint64_t kLink = HugeBlock::kLink;
    // The target lies inside the block in each row, so in the refused cases the distance is the
    // only thing wrong.
    const PatchSiteRecord site{kLink + c.run, kLink + c.target, kJumpRunId, PATCH_KIND_RUN,
                               static_cast<std::uint8_t>(kJmpRel32Length), FEATURE_TABLE_ISOLATION, 0, 0};
    const PatchOutcome out =
        core::apply_patches({block.bytes(), kLink, HugeBlock::kSize}, &site, 1, {Feature::table_isolation, true});
    const Bytes found(run, run + kJmpRel32Length);
    if (!c.ok) {
        // A target out of reach is reported with the same error as one outside the block.
        EXPECT_EQ(out.error, PatchError::site_outside_block) << outcome_text(out, {site});
        EXPECT_EQ(found, Bytes(kJmpRel32Length, NOP_BYTE)) << "refused, yet the run changed: " << hex(run, 5);
        return;
    }
    ASSERT_TRUE(out.ok()) << outcome_text(out, {site});
    EXPECT_EQ(out.jumps_written, 1u);
    // The conversion keeps the low 32 bits, which is the encoding of a negative displacement:
    // -0x80000000 becomes 0x80000000, stored as 00 00 00 80.
    const auto rel = static_cast<std::uint32_t>(c.rel);
    const Bytes want = {kJmpRel32, static_cast<std::uint8_t>(rel), static_cast<std::uint8_t>(rel >> 8),
                        static_cast<std::uint8_t>(rel >> 16), static_cast<std::uint8_t>(rel >> 24)};
    EXPECT_EQ(found, want) << "found " << hex(run, 5) << ", expected " << hex(want.data(), 5);
    // Decodes the jump again by the reader used for the real block, which ties the expected bytes
    // to the address they must reach.
    EXPECT_EQ(jump_destination(run, kLink + c.run), kLink + c.target);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatcherReach, ::testing::ValuesIn(kReachCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
