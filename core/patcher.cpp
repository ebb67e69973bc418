// The start-up patcher.  Two passes over the records: the first checks every
// record against the block and writes nothing; the second, reached only when
// every record passed, rewrites the sites.
#include "core/patcher.h"

namespace core {
namespace {

constexpr std::uint8_t kSkipOpcode = SKIP_JUMP_OPCODE;
constexpr std::uint8_t kNop = NOP_BYTE;
constexpr std::size_t kSkipLength = SKIP_JUMP_LENGTH;
constexpr std::size_t kJumpLength = 5;       // jmp rel32
constexpr std::uint8_t kJumpOpcode = 0xe9;
constexpr std::int64_t kRel32Min = -(std::int64_t{1} << 31);
constexpr std::int64_t kRel32Max = (std::int64_t{1} << 31) - 1;
constexpr std::size_t kLongestNop = 11;
constexpr std::uint8_t kSkipMaxOver = 0x7f;  // a short jump's reach forward

// One no-op instruction of each length from 1 to 11 bytes: 0x90, 66 90, then
// the 0f 1f forms with the shortest ModRM/SIB/displacement that give the
// length, led by operand-size prefixes from 6, 9, 10 and 11 bytes on.  None of
// them reads or writes a register, a flag or memory.
constexpr std::uint8_t kNops[kLongestNop][kLongestNop] = {
    {0x90},
    {0x66, 0x90},
    {0x0f, 0x1f, 0x00},
    {0x0f, 0x1f, 0x40, 0x00},
    {0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
    {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
    {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x66, 0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
};

constexpr bool is_one_feature(std::uint8_t bits) {
    return bits != 0 && (bits & FEATURE_ALL) == bits && (bits & (bits - 1)) == 0;
}

// Where `address` lies in the block, when `length` bytes from it fit there.
constexpr bool block_offset(const BlockView& block, std::uint64_t address, std::size_t length,
                            std::size_t* offset) {
    const std::uint64_t off = address - block.link_address;  // wraps past the size when below the block
    if (off > block.size || block.size - off < length) return false;
    *offset = static_cast<std::size_t>(off);
    return true;
}

// A run that holds a jump names the feature that writes it.
constexpr bool run_has_jump(const entry::PatchSiteRecord& r) { return r.feature != FEATURE_NONE; }

PatchError check_skip(const BlockView& block, const entry::PatchSiteRecord& r, std::size_t at) {
    if (!is_one_feature(r.feature)) return PatchError::bad_feature;
    if (r.length != kSkipLength || r.over > kSkipMaxOver) return PatchError::bad_jump_length;
    if (block.bytes[at] != kSkipOpcode) return PatchError::site_bytes_mismatch;
    if (block.bytes[at + 1] != r.over) return PatchError::bad_jump_length;
    if (block.size - at - kSkipLength < r.over) return PatchError::site_outside_block;
    return PatchError::none;
}

PatchError check_run(const BlockView& block, const entry::PatchSiteRecord& r, std::size_t at) {
    if (run_has_jump(r) && !is_one_feature(r.feature)) return PatchError::bad_feature;
    if (r.length == 0 || (run_has_jump(r) && r.length < kJumpLength)) return PatchError::run_too_short;
    for (std::size_t i = 0; i < r.length; ++i)
        if (block.bytes[at + i] != kNop) return PatchError::site_bytes_mismatch;
    if (run_has_jump(r)) {
        std::size_t target = 0;
        if (!block_offset(block, r.target, 1, &target)) return PatchError::site_outside_block;
        // A block past 2 GiB could hold a target beyond the jump's reach.
        const std::int64_t rel = static_cast<std::int64_t>(target) - static_cast<std::int64_t>(at + kJumpLength);
        if (rel < kRel32Min || rel > kRel32Max) return PatchError::site_outside_block;
    }
    return PatchError::none;
}

// `end` is the offset just past the previous site, 0 before the first.
PatchError check_record(const BlockView& block, const entry::PatchSiteRecord& r, std::size_t end) {
    if (r.kind != PATCH_KIND_SKIP && r.kind != PATCH_KIND_RUN) return PatchError::bad_kind;
    std::size_t at = 0;
    if (!block_offset(block, r.place, r.length, &at)) return PatchError::site_outside_block;
    if (at < end) return PatchError::sites_overlap;
    return r.kind == PATCH_KIND_SKIP ? check_skip(block, r, at) : check_run(block, r, at);
}

void fill_nops(std::uint8_t* p, std::size_t length) {
    while (length > 0) {
        const std::size_t n = length < kLongestNop ? length : kLongestNop;
        for (std::size_t i = 0; i < n; ++i) p[i] = kNops[n - 1][i];
        p += n;
        length -= n;
    }
}

void write_jump(const BlockView& block, std::size_t at, std::uint64_t target) {
    // Two's-complement wrap gives the signed distance; check_run bounded it.
    const std::uint32_t rel = static_cast<std::uint32_t>(target - (block.link_address + at + kJumpLength));
    std::uint8_t* p = block.bytes + at;
    p[0] = kJumpOpcode;
    for (std::size_t i = 0; i < 4; ++i) p[1 + i] = static_cast<std::uint8_t>(rel >> (8 * i));
}

}  // namespace

PatchOutcome apply_patches(BlockView block, const entry::PatchSiteRecord* sites, std::size_t count,
                           PatchOptions options) {
    PatchOutcome out;
    std::size_t end = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const PatchError e = check_record(block, sites[i], end);
        if (e != PatchError::none) {
            out.error = e;
            out.site_index = i;
            return out;
        }
        end = static_cast<std::size_t>(sites[i].place - block.link_address) + sites[i].length;
    }

    for (std::size_t i = 0; i < count; ++i) {
        const entry::PatchSiteRecord& r = sites[i];
        const std::size_t at = static_cast<std::size_t>(r.place - block.link_address);
        std::uint8_t* p = block.bytes + at;
        if (r.kind == PATCH_KIND_SKIP) {
            if (!options.features.has_bit(r.feature)) continue;
            fill_nops(p, r.length);
            ++out.skips_removed;
        } else if (run_has_jump(r) && options.features.has_bit(r.feature)) {
            write_jump(block, at, r.target);
            fill_nops(p + kJumpLength, r.length - kJumpLength);
            ++out.jumps_written;
        } else if (options.fill_runs) {
            fill_nops(p, r.length);
            ++out.runs_filled;
        }
    }
    return out;
}

const char* patch_error_text(PatchError error) {
    switch (error) {
    case PatchError::none: return "no error";
    case PatchError::site_outside_block: return "site, skipped block or jump target outside the block";
    case PatchError::bad_kind: return "record of unknown kind";
    case PatchError::bad_jump_length: return "skip-jump of wrong length or displacement";
    case PatchError::site_bytes_mismatch: return "bytes at the site differ from its record";
    case PatchError::sites_overlap: return "site overlaps the previous one or is out of block order";
    case PatchError::run_too_short: return "run too short for what it must hold";
    case PatchError::bad_feature: return "record names no single start-up feature";
    }
    return "unknown patch error";
}

}  // namespace core
