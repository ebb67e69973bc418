// Four-level page tables, 4 KiB pages only.
//
// Each address space is a pair of top-level tables on an 8 KiB boundary: the
// kernel copy, and in the next page the user copy, which CR3 bit 12 selects.
// The user copy exists only with table_isolation; without it the kernel copy
// is the only table.  No mapping is global, so a switch of CR3 drops every
// translation of the other copy.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernel::paging {

inline constexpr std::uint64_t kPresent = 1ull << 0;
inline constexpr std::uint64_t kWritable = 1ull << 1;
inline constexpr std::uint64_t kUser = 1ull << 2;
inline constexpr std::uint64_t kCacheDisable = 1ull << 4;
inline constexpr std::uint64_t kNoExecute = 1ull << 63;
inline constexpr std::uint64_t kPageSize = 0x1000;

using Table = std::uint64_t[512];

// Zeroed table pages from a fixed region of the kernel image.
class TablePool {
public:
    TablePool(Table* pages, std::size_t count) : next_(pages), end_(pages + count) {}
    Table* take();
    Table* take_pair();  // two pages, the first on an 8 KiB boundary

private:
    Table* next_;
    Table* end_;
};

// Maps [va, va + size) onto [pa, pa + size); all three 4 KiB-aligned.
void map(Table& root, TablePool& pool, std::uint64_t va, std::uint64_t pa, std::uint64_t size,
         std::uint64_t flags);

// The 4 GiB from `va` (on a 4 GiB boundary) show the one page at `pa` at
// every 64 KiB step, with `flags`, and nothing between.  One page table and
// one directory serve the whole window, so it costs two table pages however
// many roots it is put into.
class Window64k {
public:
    Window64k(TablePool& pool, std::uint64_t va, std::uint64_t pa, std::uint64_t flags);
    void map_into(Table& root, TablePool& pool) const;

private:
    std::uint64_t va_;
    std::uint64_t directory_;  // its physical address
};

}  // namespace kernel::paging
