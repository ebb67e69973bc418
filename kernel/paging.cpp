/*
 * Builds page tables by walking each address down from its root and adding zeroed tables where one
 * is missing. The pool only moves forward, so no table is given back. An exhausted pool or an
 * already present slot ends in panic, with no error result to check.
 */
#include "paging.h"

#include "layout.h"
#include "trap.h"

namespace kernel::paging {

namespace {

constexpr std::uint64_t kAddressMask = 0x000ffffffffff000;

void zero(Table& t) {
    for (auto& e : t) e = 0;
}

// The table below `entry`, made when absent.  Intermediate entries grant
// everything; the leaf decides.  Only the user half carries the user bit.
Table& next_level(std::uint64_t& entry, TablePool& pool, std::uint64_t user) {
    // `user` counts only when the entry is made; a present entry keeps the bits it has.
    if (!(entry & kPresent)) entry = phys_of(pool.take()) | kPresent | kWritable | user;
    return *virt_of<Table>(entry & kAddressMask);
}

}  // namespace

Table* TablePool::take() {
    if (next_ == end_) panic("page-table pool exhausted");
    Table* t = next_++;
    zero(*t);
    return t;
}

Table* TablePool::take_pair() {
    // With next_ at physical 0x5000 the masked bits are 0x1000, so that page is dropped and the
    // pair starts at 0x6000.
    if ((phys_of(next_) & 0x1fff) != 0) take();  // skip to an 8 KiB boundary
    Table* first = take();
    take();
    return first;
}

void map(Table& root, TablePool& pool, std::uint64_t va, std::uint64_t pa, std::uint64_t size,
         std::uint64_t flags) {
    std::uint64_t user = flags & kUser;
    for (std::uint64_t off = 0; off < size; off += kPageSize) {
        std::uint64_t v = va + off;
        Table& pdpt = next_level(root[v >> 39 & 511], pool, user);
        Table& pd = next_level(pdpt[v >> 30 & 511], pool, user);
        Table& pt = next_level(pd[v >> 21 & 511], pool, user);
        std::uint64_t& leaf = pt[v >> 12 & 511];
        if (leaf & kPresent) panic("page mapped twice");
        leaf = ((pa + off) & kAddressMask) | flags | kPresent;
    }
}

Window64k::Window64k(TablePool& pool, std::uint64_t va, std::uint64_t pa, std::uint64_t flags) : va_(va) {
    if (va & 0xffffffff) panic("a 64 KiB window off its 4 GiB boundary");
    Table& pt = *pool.take();
    for (unsigned i = 0; i < 512; i += 16) pt[i] = (pa & kAddressMask) | flags | kPresent;
    Table& pd = *pool.take();
    // All 512 entries, 2 MiB each, share one table: 1 GiB.
    for (auto& e : pd) e = phys_of(&pt) | kPresent | kWritable;
    directory_ = phys_of(&pd);
}

void Window64k::map_into(Table& root, TablePool& pool) const {
    Table& pdpt = next_level(root[va_ >> 39 & 511], pool, 0);
    // Four 1 GiB entries make the window; its 4 GiB alignment makes the first index a multiple of
    // 4, so +3 stays inside this table.
    for (unsigned i = 0; i < 4; ++i) {
        std::uint64_t& e = pdpt[(va_ >> 30 & 511) + i];
        if (e & kPresent) panic("page mapped twice");
        e = directory_ | kPresent | kWritable;
    }
}

}  // namespace kernel::paging
