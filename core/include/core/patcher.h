// The start-up patcher: rewrites the layer's patch sites once, at start-up,
// while no processor runs the layer's code.
//
// Freestanding: no exceptions, no allocation, no library beyond the
// freestanding headers, so that a kernel can run it at boot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "entry/features.h"
#include "entry/patch_site.h"

namespace core {

// The layer's block as the patcher sees it: its bytes, writable, and the
// link address of its first byte.
struct BlockView {
    std::uint8_t* bytes;
    std::uint64_t link_address;
    std::size_t size;
};

struct PatchOptions {
    entry::FeatureSet features;
    // Fill the no-op runs with as few no-op instructions as fit them.
    bool fill_runs = false;
};

enum class PatchError : std::uint8_t {
    none,
    site_outside_block,    // a site, a skip-jump's block or the target of a run's jump lies
                           // outside the block (or, for a jump, beyond a rel32's reach)
    bad_kind,              // a record of neither kind
    bad_jump_length,       // a skip-jump not 2 bytes long, or whose displacement is not its
                           // recorded block (also: a block longer than a short jump reaches)
    site_bytes_mismatch,   // the bytes at a site are not what its record says
    sites_overlap,         // two sites share bytes, or the records are not in block order
    run_too_short,         // a run of no bytes, or too short for the jump it must hold
    bad_feature,           // a skip-jump, or a run with a jump, whose feature is not exactly one
                           // start-up feature
};

struct PatchOutcome {
    PatchError error = PatchError::none;
    std::size_t site_index = 0;       // the record that was refused
    std::size_t skips_removed = 0;
    std::size_t runs_filled = 0;
    std::size_t jumps_written = 0;
    constexpr bool ok() const { return error == PatchError::none; }
    constexpr std::size_t sites_rewritten() const { return skips_removed + runs_filled + jumps_written; }
};

// Checks every record against the block first and changes nothing unless all
// of them pass; then removes the skip-jumps of every feature present (each
// becomes the 2-byte no-op 66 90), writes the jump of each run whose feature
// is present (a jmp rel32 to the record's target, the rest of the run no-ops),
// and fills the other runs when asked to, each with as few multi-byte no-ops
// (at most 11 bytes each) as cover it.  A run has a jump when its record
// names a feature.  On a refusal, `error` and `site_index` name the first
// record refused and the counts are zero.
PatchOutcome apply_patches(BlockView block, const entry::PatchSiteRecord* sites, std::size_t count,
                           PatchOptions options);

const char* patch_error_text(PatchError error);

}  // namespace core
