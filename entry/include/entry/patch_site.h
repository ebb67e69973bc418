/* Patch sites: the only way the layer adapts to the processor.
 *
 * A skip-jump is a 2-byte short jump (0xeb, n) over an n-byte block that is
 * needed only when its feature is present; the start-up patcher turns the two
 * bytes into a no-op.  A no-op run is a run of single-byte no-ops (0x90) that
 * the patcher may overwrite; a run with a target is where the patcher writes a
 * jump to that target when the run's feature is present.
 *
 * Every site the layer assembles leaves one record in the linked block's
 * .entry_patch_sites, in the order of the block. */
#ifndef ENTRY_PATCH_SITE_H
#define ENTRY_PATCH_SITE_H

#define PATCH_KIND_SKIP 1
#define PATCH_KIND_RUN  2

#define SKIP_JUMP_OPCODE 0xeb
#define SKIP_JUMP_LENGTH 2
#define NOP_BYTE         0x90

#define PATCH_RECORD_SIZE 24

#ifndef __ASSEMBLER__
#include <cstdint>

namespace entry {

enum class PatchKind : std::uint8_t { skip = PATCH_KIND_SKIP, run = PATCH_KIND_RUN };

/* One record of .entry_patch_sites, as the layer's assembly writes it. */
struct PatchSiteRecord {
    std::uint64_t place;    /* link address of the site's first byte */
    std::uint64_t target;   /* run only: where the patcher may jump; 0 if nowhere */
    std::uint16_t id;       /* index of the site in kPatchSiteList */
    std::uint8_t kind;      /* PatchKind */
    std::uint8_t length;    /* bytes of the site */
    std::uint8_t feature;   /* skip: the feature that removes it; run: the one that writes the jump */
    std::uint8_t over;      /* skip only: bytes jumped over */
    std::uint16_t reserved;
};
static_assert(sizeof(PatchSiteRecord) == PATCH_RECORD_SIZE);

constexpr const char* patch_kind_name(std::uint8_t kind) {
    return kind == PATCH_KIND_SKIP ? "skip" : kind == PATCH_KIND_RUN ? "run" : "?";
}

}  // namespace entry
#endif
#endif
