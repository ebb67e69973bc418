/* CR3 under page-table isolation.  Each address space has a pair of top-level
 * tables on an 8 KiB boundary: the kernel copy, then the user copy. */
#ifndef ENTRY_CR3_H
#define ENTRY_CR3_H

#define CR3_ASID_MASK     0x7ff               /* bits 0-10: address-space ID */
#define CR3_USER_ASID_BIT 11                  /* set in the user twin of an ID */
#define CR3_USER_TABLE_BIT 12                 /* set: the user copy of the table */
#define CR3_NOFLUSH_BIT   63                  /* in a value written: keep TLB entries */
#define CR3_KERNEL_MASK   0xffffffffffffe7ff  /* clears bits 11 and 12 */

#define ASID_COUNT        2048                /* bits in user_asid_flush_pending */

#ifndef __ASSEMBLER__
#include <cstdint>
namespace entry {
inline constexpr std::uint64_t kCr3AsidMask = CR3_ASID_MASK;
inline constexpr std::uint64_t kCr3UserAsid = 1ull << CR3_USER_ASID_BIT;
inline constexpr std::uint64_t kCr3UserTable = 1ull << CR3_USER_TABLE_BIT;
inline constexpr std::uint64_t kCr3NoFlush = 1ull << CR3_NOFLUSH_BIT;
inline constexpr std::uint64_t kCr3KernelMask = CR3_KERNEL_MASK;
inline constexpr unsigned kAsidCount = ASID_COUNT;
static_assert(kCr3KernelMask == ~(kCr3UserAsid | kCr3UserTable));
}  // namespace entry
#endif
#endif
