/*
 * Pins patch sites to the instructions around them with a constant table, and compares the table's
 * patterns with printed instruction text. Neighbouring rows interlock: in syscall64_entry, `movq
 * %cr3, %rsp` follows kernel_table and precedes kernel_table_run, so the two rows together fix
 * what stands between those sites. The matcher gives a meaning to `*` alone; the forms "^",
 * "@name" and "[site]" would be compared as plain characters, so a caller has to tell them apart
 * before it matches. The table is fixed at compile time and the matcher works in locals, so
 * neither function depends on an earlier call.
 */
#include "tools/site_places.h"

#include <array>

namespace tools {
namespace {

// One row per site of the patch-site list (entry/include/entry/patch_site_list.h).
//
// To add the rows of a new routine: for each of its sites, write the
// instruction that directly precedes the site and the one that directly
// follows it, as block_layout or the checker's own messages print them, and
// for a skip-jump the instruction its jump lands on (the first one after the
// block it skips).  Name neighbours precisely enough that the site moved by
// one instruction either way no longer matches: registers, operands and
// symbols written out, `*` only where a value is not the site's business.
// The checker refuses a list site that has no row, and a row with no site.
constexpr std::array kSitePlaces = {
    // syscall64_entry
    SitePlace{"syscall64_entry", "kernel_table", "movq %rsp, %gs:task_state_segment+0x14(%rip)", "movq %cr3, %rsp",
              "movq %gs:kernel_stack_top(%rip), %rsp"},
    SitePlace{"syscall64_entry", "kernel_table_run", "movq %cr3, %rsp", "andq $0xffffffffffffe7ff, %rsp", ""},
    SitePlace{"syscall64_entry", "spec_ctrl_kernel", "movslq %eax, %rsi", "movl $0x48, %ecx", "[before_dispatch]"},
    SitePlace{"syscall64_entry", "before_dispatch", "wrmsr", "callq syscall64_dispatch", ""},
    SitePlace{"syscall64_entry", "spec_ctrl_user", "je return_to_user", "movl $0x48, %ecx", "popq %r15"},
    SitePlace{"syscall64_entry", "user_table", "pushq (%rdi)", "pushq %rax", "popq %rdi"},
    SitePlace{"syscall64_entry", "asid_flush", "movq %cr3, %rdi", "movq %rdi, %rax", "orq $0x1000, %rdi"},
    SitePlace{"syscall64_entry", "before_sysret", "swapgs", "sysretq", ""},
    // frame_save_by_call
    SitePlace{"frame_save_by_call", "before_return", "xorl %r15d, %r15d", "jmp common_return_target", ""},
    // descriptor-table stubs: each form opens with its run, then CLD
    SitePlace{"exception_stub_e01", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e02", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e03", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e04", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e05", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e06", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e07", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e08", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e09", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e10", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e11", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e12", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e13", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e14", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e15", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e16", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e17", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e18", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e19", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e20", "head", "^", "cld", ""},
    SitePlace{"exception_stub_e21", "head", "^", "cld", ""},
    SitePlace{"device_interrupt_common", "head", "^", "cld", ""},
    SitePlace{"high_vector_common", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s01", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s02", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s03", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s04", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s05", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s06", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s07", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s08", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s09", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s10", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s11", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s12", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s13", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s14", "head", "^", "cld", ""},
    SitePlace{"system_vector_stub_s15", "head", "^", "cld", ""},
    // return_to_user
    SitePlace{"return_to_user", "spec_ctrl_user", "^", "movl $0x48, %ecx", "[isolated_jump]"},
    SitePlace{"return_to_user", "isolated_jump", "wrmsr", "popq %r15", ""},
    SitePlace{"return_to_user", "before_cs_test", "swapgs", "testb $3, 8(%rsp)", ""},
    // return_to_user_isolated
    SitePlace{"return_to_user_isolated", "asid_flush", "movq %cr3, %rdi", "movq %rdi, %rax", "orq $0x1000, %rdi"},
    // ldt_stack_return
    SitePlace{"ldt_stack_return", "kernel_table", "swapgs", "movq %cr3, %rdi",
              "movq %gs:ldt_fix_write_ptr(%rip), %rdi"},
    SitePlace{"ldt_stack_return", "kernel_table_run", "movq %cr3, %rdi", "andq $0xffffffffffffe7ff, %rdi", ""},
    SitePlace{"ldt_stack_return", "user_table", "orq %gs:ldt_fix_alias_base(%rip), %rax", "pushq %rax", "swapgs"},
    SitePlace{"ldt_stack_return", "asid_flush", "movq %cr3, %rdi", "movq %rdi, %rax", "orq $0x1000, %rdi"},
    SitePlace{"ldt_stack_return", "before_iret", "popq %rax", "jmp iret_instruction", ""},
    // set_user_gs_selector, set_user_gs_selector_recovery
    SitePlace{"set_user_gs_selector", "entry_pad", "^", "@set_user_gs_selector", ""},
    SitePlace{"set_user_gs_selector", "after_load", "movl %edi, %gs", "swapgs", ""},
    SitePlace{"set_user_gs_selector_recovery", "before_null_load", "swapgs", "xorl %eax, %eax", ""},
    // preserving_entry
    SitePlace{"preserving_entry", "cr3", "xorl %r15d, %r15d", "movq %cr3, %rax", "[gs_base_insns]"},
    SitePlace{"preserving_entry", "cr3_run", "je preserving_entry+0x60", "andq $0xffffffffffffe7ff, %rax", ""},
    SitePlace{"preserving_entry", "gs_base_insns", "movq %rax, %cr3", "rdgsbaseq %rbx", "movl $1, %ebx"},
    SitePlace{"preserving_entry", "after_msr_path", "swapgs", "[spec_ctrl]", ""},
    SitePlace{"preserving_entry", "spec_ctrl", "[after_msr_path]", "movl $0x48, %ecx", "[before_return]"},
    SitePlace{"preserving_entry", "before_return", "wrmsr", "jmp common_return_target", ""},
    // preserving_exit
    SitePlace{"preserving_exit", "spec_ctrl", "^", "movl $0x48, %ecx", "[cr3]"},
    SitePlace{"preserving_exit", "cr3", "wrmsr", "testl $0x1000, %r14d", "[gs_base_insns]"},
    SitePlace{"preserving_exit", "asid_flush", "je preserving_exit+0x3c", "movl %r14d, %eax", "movq %r14, %cr3"},
    SitePlace{"preserving_exit", "gs_base_insns", "movq %r14, %cr3", "wrgsbaseq %rbx", "testl %ebx, %ebx"},
    // common_exception_entry
    SitePlace{"common_exception_entry", "after_swapgs", "swapgs", "[kernel_table]", ""},
    SitePlace{"common_exception_entry", "kernel_table", "[after_swapgs]", "movq %cr3, %rax", "[spec_ctrl_kernel]"},
    SitePlace{"common_exception_entry", "kernel_table_run", "movq %cr3, %rax", "andq $0xffffffffffffe7ff, %rax", ""},
    SitePlace{"common_exception_entry", "spec_ctrl_kernel", "movq %rax, %cr3", "movl $0x48, %ecx", "[before_relocate]"},
    SitePlace{"common_exception_entry", "before_relocate", "wrmsr", "leaq 8(%rsp), %rdi", ""},
    SitePlace{"common_exception_entry", "kernel_path", "swapgs", "leaq 8(%rsp), %rax", ""},
    // iret_fault_path
    SitePlace{"iret_fault_path", "after_swapgs", "swapgs", "[kernel_table]", ""},
    SitePlace{"iret_fault_path", "kernel_table", "[after_swapgs]", "movq %cr3, %rax", "[spec_ctrl_kernel]"},
    SitePlace{"iret_fault_path", "kernel_table_run", "movq %cr3, %rax", "andq $0xffffffffffffe7ff, %rax", ""},
    SitePlace{"iret_fault_path", "spec_ctrl_kernel", "movq %rax, %cr3", "movl $0x48, %ecx", "[before_rebuild]"},
    SitePlace{"iret_fault_path", "before_rebuild", "wrmsr", "leaq 8(%rsp), %rdi", ""},
    // nmi_entry: the common start, the user-mode path, the kernel-mode path's inline exit
    SitePlace{"nmi_entry", "before_cld", "^", "cld", ""},
    SitePlace{"nmi_entry", "after_swapgs", "swapgs", "[kernel_table]", ""},
    SitePlace{"nmi_entry", "kernel_table", "[after_swapgs]", "movq %cr3, %rdx", "movq %rsp, %rdx"},
    SitePlace{"nmi_entry", "kernel_table_run", "movq %cr3, %rdx", "andq $0xffffffffffffe7ff, %rdx", ""},
    SitePlace{"nmi_entry", "spec_ctrl_kernel", "xorl %r15d, %r15d", "movl $0x48, %ecx", "[before_handler]"},
    SitePlace{"nmi_entry", "before_handler", "wrmsr", "movq %rsp, %rdi", ""},
    SitePlace{"nmi_entry", "exit_spec_ctrl", "callq nmi_handler", "movl $0x48, %ecx", "[exit_cr3]"},
    SitePlace{"nmi_entry", "exit_cr3", "wrmsr", "btq $0xc, %r14", "[exit_gs_base]"},
    SitePlace{"nmi_entry", "exit_asid", "jae nmi_rerun_limit+0x4b", "movq %r14, %r15", "movq %r14, %cr3"},
    SitePlace{"nmi_entry", "exit_gs_base", "movq %r14, %cr3", "wrgsbaseq %rbx", "testl %ebx, %ebx"},
    // syscall32_refuse_entry
    SitePlace{"syscall32_refuse_entry", "before_sysret", "movl $0xffffffda, %eax", "sysretl", ""},
    // entry pads: each pad is the whole of its own symbol, and the routine
    // starts where it ends
    SitePlace{"branch_history_overwrite", "entry_pad", "^", "@branch_history_overwrite", ""},
    // sysenter32_entry
    SitePlace{"sysenter32_entry", "kernel_table", "pushq %rax", "movq %cr3, %rax", "popq %rax"},
    SitePlace{"sysenter32_entry", "kernel_table_run", "movq %cr3, %rax", "andq $0xffffffffffffe7ff, %rax", ""},
    SitePlace{"sysenter32_entry", "spec_ctrl_kernel", "jne sysenter32_flags_reset", "movl $0x48, %ecx",
              "[before_dispatch]"},
    SitePlace{"sysenter32_entry", "before_dispatch", "wrmsr", "movq %rsp, %rdi", ""},
    // syscall32_entry
    SitePlace{"syscall32_entry", "kernel_table", "movl %esp, %r8d", "movq %cr3, %rsp",
              "movq %gs:kernel_stack_top(%rip), %rsp"},
    SitePlace{"syscall32_entry", "kernel_table_run", "movq %cr3, %rsp", "andq $0xffffffffffffe7ff, %rsp", ""},
    SitePlace{"syscall32_entry", "spec_ctrl_kernel", "xorl %r15d, %r15d", "movl $0x48, %ecx", "[before_dispatch]"},
    SitePlace{"syscall32_entry", "before_dispatch", "wrmsr", "movq %rsp, %rdi", ""},
    // sysret32_exit
    SitePlace{"sysret32_exit", "spec_ctrl_user", "je return_to_user", "movl $0x48, %ecx", "movq 0x28(%rsp), %rbx"},
    SitePlace{"sysret32_exit", "user_table", "movq 0x20(%rsp), %rsp", "movq %cr3, %r8", "xorl %r8d, %r8d"},
    SitePlace{"sysret32_exit", "asid_flush", "movq %cr3, %r8", "movq %r8, %r9", "orq $0x1000, %r8"},
    SitePlace{"sysret32_exit", "before_sysret", "swapgs", "sysretl", ""},
    // shim_handler
    SitePlace{"shim_handler", "head", "^", "jmp exception_handler_e17", ""},
    // null_routine
    SitePlace{"null_routine", "entry_pad", "^", "@null_routine", ""},
};

}  // namespace

// The span views a constexpr array of static storage whose strings are literals, so it and its
// rows stay valid for the whole run. The array deduces its length from the initializer, which is
// why each row spells out SitePlace and why a new row needs no count changed. Some rows name a
// branch target by offset, such as `je preserving_entry+0x60`, `je preserving_exit+0x3c` and `jae
// nmi_rerun_limit+0x4b`. A change of code length between that symbol and the target alters the
// printed text, and the row has to change with it.
std::span<const SitePlace> site_place_table() { return kSitePlaces; }

// The pattern has to cover the whole text, not a part of it. With `movq *, %rsp` against `movq
// %cr3, %rsp`, the star is met at index 5 and first tried as empty; the comma then fails against
// `%`, `c`, `r` and `3`, and each failure gives the star one more character, until the comma at
// index 9 matches and the rest follows. An empty pattern matches empty text alone, so the empty
// landing of a run matches no instruction.
bool matches_pattern(std::string_view pattern, std::string_view text) {
    // Greedy glob with backtracking to the last `*`.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    // The loop is driven by the text, since pattern left over afterwards can still match if it is
    // all stars. It ends because each pass steps over a star, consumes a character, moves the
    // retry point forward or returns. The cost is at worst about the pattern length times the text
    // length, which is small for single instructions.
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a `*` in the pattern is a wildcard
        // even when the text holds a `*` at that place, as AT&T indirect jumps do. There is no
        // escape for a literal star.
        if (p < pattern.size() && pattern[p] == '*') {
            // A later star replaces the earlier one for good. That loses no match: the earlier
            // star took the shortest run that let the part between the two stars fit, which leaves
            // the most text for the rest, and the new star can absorb whatever a longer run would
            // have taken.
            star = p++;
            // The star begins by matching nothing, so the pattern after it is first tried at the
            // current character. `popq*` therefore also matches a bare `popq`.
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            // Characters are compared exactly, with case and spacing significant, so a row has to
            // copy the printed form: `$0xc` does not match `$12`.
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Reached on a mismatch, and also when the pattern is used up while text remains. For
            // `a*b` against `abb`, the first `b` uses up the pattern with one character left; the
            // pattern goes back to the `b` after the star, the star takes the first `b`, and the
            // second one completes the match.
            p = star + 1;
            // The retry starts one past the previous attempt's start, not at the character that
            // failed, because a match may begin inside the stretch just tried. `*ab` against `aab`
            // fails at index 1 and succeeds from that same index.
            t = ++resume;
        } else {
            // Without a star to widen, the first difference is final. This also refuses text that
            // runs on past the pattern: `popq %r1` does not match `popq %r15`, so a register name
            // cannot pass as the prefix of a longer one.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may match nothing and were skipped above; anything else left over means the
    // text ended too early, as with `popq %r15` against `popq %r1`.
    return p == pattern.size();
}

}  // namespace tools
