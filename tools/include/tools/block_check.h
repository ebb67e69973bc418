// The static checks of the linked block: placement, patch sites and the
// instructions the block may not hold.  An empty list of findings means the
// block is clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry/patch_site_list.h"
#include "tools/block_image.h"
#include "tools/site_places.h"

namespace tools {

inline constexpr std::uint64_t kBlockSize = 0x200000;              // also its alignment
inline constexpr std::uint64_t kTopTwoGiB = 0xffffffff80000000;
inline constexpr std::uint64_t kRoutineAlignment = 16;
inline constexpr std::uint64_t kDropReturnBits = 0x104104;         // bits 2, 8, 14 and 20
inline constexpr std::uint64_t kVectorStubSize = 8;
inline constexpr std::uint8_t kInt3 = 0xcc;

struct Finding {
    std::string rule;     // "block", "fill", "alignment", "placement", "patch-site", "totals", "site-place", "instruction", "performance", "stubs"
    std::string message;  // the routine or site, the address as symbol+offset, expected against found
};

std::string to_string(const Finding& finding);

// `places` holds each site of `list` to its neighbours (tools/site_places.h).
std::vector<Finding> check_block(const BlockImage& image,
                                 std::span<const entry::PatchSiteSpec> list = entry::kPatchSiteList,
                                 std::span<const SitePlace> places = site_place_table());

// The descriptor-table stubs (stub_check.cpp): the vector stub runs byte for
// byte, and each exception stub, body and system-vector stub in its order,
// alignment, code size, distance to the next item and form.  Part of
// check_block.
std::vector<Finding> check_stubs(const BlockImage& image);

// The boundary a routine starts on: 32 bytes for the vector stubs' bodies,
// 16 for every other.  An alignment fill runs up to it.
std::uint64_t required_alignment(std::string_view routine);

// The routines that do not start on a 16-byte boundary, each with the rule
// that places it instead.
struct AlignmentException {
    std::string_view routine;
    std::string_view reason;
};
std::span<const AlignmentException> alignment_exceptions();

// The sites as the block holds them, for the listing.
struct SiteCounts {
    std::map<std::uint8_t, std::size_t> skips_per_feature;
    std::map<std::uint8_t, std::size_t> runs_per_length;
    std::size_t skips = 0;
    std::size_t runs = 0;
};

SiteCounts count_sites(std::span<const entry::PatchSiteRecord> records);

// The block's sites against the whole list's totals: 34 skip-jumps (13
// table_isolation, 6 asid_tagging, 12 kernel_spec_ctrl, 3 gs_base_insns) and
// 72 runs (44 of 3 bytes, 10 of 5, 6 of 7, one of 12, 3 of 16, 4 of 19, one
// of 20, 3 of 25).  Part of check_block.
std::vector<Finding> check_site_totals(std::span<const entry::PatchSiteRecord> records);

// Function symbols that start inside the block, in address order.
std::vector<const Symbol*> block_functions(const BlockImage& image);

// "return_to_user+0x1a"; an address in an alignment fill is named after the
// routine or data word before it, one in unused space by its block offset.
std::string symbolize(const BlockImage& image, std::uint64_t address);
// "return_to_user+0x1a (0xffffffff810001ca)"
std::string describe_address(const BlockImage& image, std::uint64_t address);

// "table_isolation", "-" for none, the bits in hex for anything else.
std::string feature_label(std::uint8_t feature);

}  // namespace tools
