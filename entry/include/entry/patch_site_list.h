/* The layer's patch-site list: every site, routine by routine, in the order
 * of the block.
 *
 *   X(routine, site, kind, length, over, feature)
 *
 * kind SKIP: a 2-byte skip-jump over `over` bytes, removed when `feature` is
 * present.  kind RUN: a run of `length` single-byte no-ops; a feature on a run
 * means the patcher writes a jump to the run's target when it is present.
 *
 * The assembler refuses a site whose kind, length, block or feature differs
 * from its line here, and the block checker refuses a list line without
 * exactly one site, or sites out of this order. */
#ifndef ENTRY_PATCH_SITE_LIST_H
#define ENTRY_PATCH_SITE_LIST_H

#include "entry/features.h"
#include "entry/patch_site.h"

// Keeps one table of patch sites and expands it twice by passing a different macro as X: assembly
// gets a set of symbols per site, C++ gets the array kPatchSiteList and a way to count its
// entries. Both expansions walk the same lines in the same order, so a line's position fixes the
// site's id, and inserting a line shifts the id of each line after it. Order matters to the
// patcher too, since apply_patches refuses a record that starts before the previous site ends. A
// change to the columns must be made in both macros that receive them.
#define PATCH_SITE_LIST(X)                                                          \
    X(syscall64_entry, kernel_table, SKIP, 2, 18, FEATURE_TABLE_ISOLATION)          \
    X(syscall64_entry, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                   \
    X(syscall64_entry, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL)     \
    X(syscall64_entry, before_dispatch, RUN, 25, 0, FEATURE_NONE)                   \
    X(syscall64_entry, spec_ctrl_user, SKIP, 2, 24, FEATURE_KERNEL_SPEC_CTRL)       \
    X(syscall64_entry, user_table, SKIP, 2, 67, FEATURE_TABLE_ISOLATION)            \
    X(syscall64_entry, asid_flush, SKIP, 2, 50, FEATURE_ASID_TAGGING)               \
    X(syscall64_entry, before_sysret, RUN, 7, 0, FEATURE_NONE)                      \
    X(frame_save_by_call, before_return, RUN, 19, 0, FEATURE_NONE)                  \
    X(exception_stub_e01, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e02, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e03, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e04, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e05, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e06, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e07, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e08, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e09, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e10, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e11, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e12, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e13, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e14, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e15, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e16, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e17, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e18, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e19, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e20, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(exception_stub_e21, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(device_interrupt_common, head, RUN, 3, 0, FEATURE_NONE)                       \
    X(high_vector_common, head, RUN, 3, 0, FEATURE_NONE)                            \
    X(system_vector_stub_s01, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s02, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s03, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s04, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s05, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s06, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s07, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s08, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s09, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s10, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s11, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s12, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s13, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s14, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(system_vector_stub_s15, head, RUN, 3, 0, FEATURE_NONE)                        \
    X(return_to_user, spec_ctrl_user, SKIP, 2, 24, FEATURE_KERNEL_SPEC_CTRL)        \
    X(return_to_user, isolated_jump, RUN, 5, 0, FEATURE_TABLE_ISOLATION)            \
    X(return_to_user, before_cs_test, RUN, 7, 0, FEATURE_NONE)                      \
    X(return_to_user_isolated, asid_flush, SKIP, 2, 50, FEATURE_ASID_TAGGING)       \
    X(ldt_stack_return, kernel_table, SKIP, 2, 18, FEATURE_TABLE_ISOLATION)         \
    X(ldt_stack_return, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                  \
    X(ldt_stack_return, user_table, SKIP, 2, 67, FEATURE_TABLE_ISOLATION)           \
    X(ldt_stack_return, asid_flush, SKIP, 2, 50, FEATURE_ASID_TAGGING)              \
    X(ldt_stack_return, before_iret, RUN, 7, 0, FEATURE_NONE)                       \
    X(set_user_gs_selector, entry_pad, RUN, 16, 0, FEATURE_NONE)                    \
    X(set_user_gs_selector, after_load, RUN, 3, 0, FEATURE_NONE)                    \
    X(set_user_gs_selector_recovery, before_null_load, RUN, 7, 0, FEATURE_NONE)     \
    X(preserving_entry, cr3, SKIP, 2, 27, FEATURE_TABLE_ISOLATION)                  \
    X(preserving_entry, cr3_run, RUN, 5, 0, FEATURE_NONE)                           \
    X(preserving_entry, gs_base_insns, SKIP, 2, 33, FEATURE_GS_BASE_INSNS)          \
    X(preserving_entry, after_msr_path, RUN, 3, 0, FEATURE_NONE)                    \
    X(preserving_entry, spec_ctrl, SKIP, 2, 42, FEATURE_KERNEL_SPEC_CTRL)           \
    X(preserving_entry, before_return, RUN, 19, 0, FEATURE_NONE)                    \
    X(preserving_exit, spec_ctrl, SKIP, 2, 17, FEATURE_KERNEL_SPEC_CTRL)            \
    X(preserving_exit, cr3, SKIP, 2, 39, FEATURE_TABLE_ISOLATION)                   \
    X(preserving_exit, asid_flush, SKIP, 2, 24, FEATURE_ASID_TAGGING)               \
    X(preserving_exit, gs_base_insns, SKIP, 2, 10, FEATURE_GS_BASE_INSNS)           \
    X(common_exception_entry, after_swapgs, RUN, 3, 0, FEATURE_NONE)                \
    X(common_exception_entry, kernel_table, SKIP, 2, 17, FEATURE_TABLE_ISOLATION)   \
    X(common_exception_entry, kernel_table_run, RUN, 5, 0, FEATURE_NONE)            \
    X(common_exception_entry, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL) \
    X(common_exception_entry, before_relocate, RUN, 19, 0, FEATURE_NONE)            \
    X(common_exception_entry, kernel_path, RUN, 12, 0, FEATURE_NONE)                \
    X(iret_fault_path, after_swapgs, RUN, 3, 0, FEATURE_NONE)                       \
    X(iret_fault_path, kernel_table, SKIP, 2, 17, FEATURE_TABLE_ISOLATION)          \
    X(iret_fault_path, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                   \
    X(iret_fault_path, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL)     \
    X(iret_fault_path, before_rebuild, RUN, 19, 0, FEATURE_NONE)                    \
    X(nmi_entry, before_cld, RUN, 3, 0, FEATURE_NONE)                               \
    X(nmi_entry, after_swapgs, RUN, 3, 0, FEATURE_NONE)                             \
    X(nmi_entry, kernel_table, SKIP, 2, 18, FEATURE_TABLE_ISOLATION)                \
    X(nmi_entry, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                         \
    X(nmi_entry, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL)           \
    X(nmi_entry, before_handler, RUN, 20, 0, FEATURE_NONE)                          \
    X(nmi_entry, exit_spec_ctrl, SKIP, 2, 17, FEATURE_KERNEL_SPEC_CTRL)             \
    X(nmi_entry, exit_cr3, SKIP, 2, 39, FEATURE_TABLE_ISOLATION)                    \
    X(nmi_entry, exit_asid, SKIP, 2, 26, FEATURE_ASID_TAGGING)                      \
    X(nmi_entry, exit_gs_base, SKIP, 2, 7, FEATURE_GS_BASE_INSNS)                   \
    X(syscall32_refuse_entry, before_sysret, RUN, 7, 0, FEATURE_NONE)               \
    X(branch_history_overwrite, entry_pad, RUN, 16, 0, FEATURE_NONE)                \
    X(sysenter32_entry, kernel_table, SKIP, 2, 17, FEATURE_TABLE_ISOLATION)         \
    X(sysenter32_entry, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                  \
    X(sysenter32_entry, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL)    \
    X(sysenter32_entry, before_dispatch, RUN, 25, 0, FEATURE_NONE)                  \
    X(syscall32_entry, kernel_table, SKIP, 2, 18, FEATURE_TABLE_ISOLATION)          \
    X(syscall32_entry, kernel_table_run, RUN, 5, 0, FEATURE_NONE)                   \
    X(syscall32_entry, spec_ctrl_kernel, SKIP, 2, 21, FEATURE_KERNEL_SPEC_CTRL)     \
    X(syscall32_entry, before_dispatch, RUN, 25, 0, FEATURE_NONE)                   \
    X(sysret32_exit, spec_ctrl_user, SKIP, 2, 24, FEATURE_KERNEL_SPEC_CTRL)         \
    X(sysret32_exit, user_table, SKIP, 2, 67, FEATURE_TABLE_ISOLATION)              \
    X(sysret32_exit, asid_flush, SKIP, 2, 50, FEATURE_ASID_TAGGING)                 \
    X(sysret32_exit, before_sysret, RUN, 7, 0, FEATURE_NONE)                        \
    X(shim_handler, head, RUN, 5, 0, FEATURE_NONE)                                  \
    X(null_routine, entry_pad, RUN, 16, 0, FEATURE_NONE)

#ifdef __ASSEMBLER__
/* Each site's id, kind, length, block and feature as assembler symbols, so
 * that the site macros can hold the code to the list. */
#define PATCH_SITE_SYMBOLS(routine, site, kind, length, over, feature)    \
    .set PATCH_ID_##routine##__##site, PATCH_NEXT_ID;                     \
    .set PATCH_NEXT_ID, PATCH_NEXT_ID + 1;                                \
    .set PATCH_KIND_##routine##__##site, PATCH_KIND_##kind;               \
    .set PATCH_LEN_##routine##__##site, length;                           \
    .set PATCH_OVER_##routine##__##site, over;                            \
    .set PATCH_FEATURE_##routine##__##site, feature;
#else
#include <cstddef>
#include <cstdint>

namespace entry {

// One list line in C++ form, describing what a site should look like. It has no address or jump
// target, because those are known only once the block is linked; PatchSiteRecord carries them, and
// its id leads back to the entry here. The members must stay in the order of the X columns after
// the two names, since the entries are filled by position.
struct PatchSiteSpec {
    // The routine's name exactly as spelled in the list, because the stringizing operator does not
    // expand its argument first.
    const char* routine;
    // Unique only within its routine: kernel_table, for one, occurs under several. The pair of
    // names must be unique in the list, since the assembler symbols are built from both and a
    // repeated pair would set the same symbols twice.
    const char* site;
    // Holds 1 for SKIP or 2 for RUN, the same values as in a record's kind. check_record refuses a
    // record with any other value.
    std::uint8_t kind;
    // Bytes the patcher may rewrite, not counting the block a skip-jump passes over. A skip must
    // have exactly 2. A run needs at least 1, or at least 5 when it names a feature, to hold a jmp
    // rel32; isolated_jump has exactly 5, so writing its jump leaves no bytes to fill.
    std::uint8_t length;
    // Must equal the displacement byte of the assembled skip-jump and stay within 127, the forward
    // reach of a short jump; the largest here is 67. Runs carry 0. The patcher's overlap check
    // ignores these bytes, so a skipped block may itself contain later sites.
    std::uint8_t over;
    // A skip needs exactly one feature bit, since FEATURE_NONE or a combination makes check_skip
    // return bad_feature. On a run, FEATURE_NONE means that no jump is ever written there and the
    // bytes can only be filled with longer no-ops.
    std::uint8_t feature;
};

// Pasting turns the bare word SKIP into PATCH_KIND_SKIP, so the list's kind column must match the
// tail of a PATCH_KIND_ macro. The comma at the end separates the entries, and the one after the
// last entry is allowed in a braced list.
#define PATCH_SITE_SPEC(routine, site, kind, length, over, feature) \
    PatchSiteSpec{#routine, #site, PATCH_KIND_##kind, length, over, feature},
// Brace initialization rejects a constant that does not fit its member, so a length or over above
// 255 stops the build instead of being cut to a byte. The index here is what a record's id refers
// to: syscall64_entry's kernel_table is 0 and null_routine's entry_pad is 105.
inline constexpr PatchSiteSpec kPatchSiteList[] = {PATCH_SITE_LIST(PATCH_SITE_SPEC)};
#undef PATCH_SITE_SPEC
// Follows the list without upkeep: 106 lines give 106, and valid ids run from 0 to one less than
// this.
inline constexpr std::size_t kPatchSiteCount = sizeof(kPatchSiteList) / sizeof(kPatchSiteList[0]);

// Counts the lines that match both values, at compile time if the arguments are constants. The
// feature is compared for equality, not as a mask, so FEATURE_ALL matches nothing, and a total
// over several features takes one call for each. For example, SKIP with FEATURE_GS_BASE_INSNS
// gives 3: one each in preserving_entry, preserving_exit and nmi_entry.
constexpr std::size_t count_sites(std::uint8_t kind, std::uint8_t feature) {
    std::size_t n = 0;
    // Kind has to be tested along with feature because both kinds can name the same one:
    // FEATURE_TABLE_ISOLATION marks many skips but also the run isolated_jump.
    for (const auto& s : kPatchSiteList)
        if (s.kind == kind && s.feature == feature) ++n;
    // Zero is an ordinary result, as for SKIP with FEATURE_NONE. When the block's records match
    // this list, the skip counts of the features present add up to the skips_removed that
    // apply_patches reports.
    return n;
}

}  // namespace entry
#endif
#endif
