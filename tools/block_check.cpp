/*
 * Checks the built image of a 2 MiB kernel entry block against its layout rules, its patch-site
 * list and its rules for instructions, and returns each breach as a rule name with a message.
 * check_block builds one Checker, whose constructor splits the image's function symbols into all
 * sized functions and the top-level routines among them; run then goes through the checks and
 * moves the findings out, so a Checker serves for one run. The checks share the image, those two
 * symbol lists and the list of findings, and read code through the disassembler. A breach does not
 * end the run: a check that lacks a symbol skips what depends on it, and some leave the report of
 * its absence to another check. The free functions at the end count sites, compare totals and turn
 * addresses into names for the messages.
 */
#include "tools/block_check.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cstdio>
#include <string_view>

#include "entry/features.h"
#include "entry/rflags.h"
#include "tools/disassembler.h"

namespace tools {
namespace {

// The routines that do not start on a 16-byte boundary, and why.
constexpr AlignmentException kAlignmentExceptions[] = {
    {"iret_exit_check",
     "return_to_kernel falls into it and it runs into iret_instruction, which ldt_stack_return follows directly; "
     "ldt_stack_return holds the boundary, and the 9 bytes of iret_exit_check and iret_instruction before it "
     "leave neither on one"},
    {"iret_instruction",
     "directly after iret_exit_check and directly before ldt_stack_return, whose branch steps over its 2 bytes"},
    {"drop_return_gadget", "placed by address: block start OR 0x104104"},
    {"call_trap_gadget", "directly after drop_return_gadget"},
};

// The whole list's sites: skip-jumps per feature and runs per length.  A
// block with a site more or less than these fails, whatever else is right.
struct SkipTotal {
    std::uint8_t feature;
    std::size_t skips;
};
// The counts add up to kSkipCount (13 + 6 + 12 + 3 = 34), and a feature without a row is expected
// to have no skip-jump. Adding a skip-jump to the list therefore means changing two numbers, its
// feature's and the total.
constexpr SkipTotal kSkipTotals[] = {{FEATURE_TABLE_ISOLATION, 13},
                                     {FEATURE_ASID_TAGGING, 6},
                                     {FEATURE_KERNEL_SPEC_CTRL, 12},
                                     {FEATURE_GS_BASE_INSNS, 3}};
struct RunTotal {
    std::uint8_t length;
    std::size_t runs;
};
// The counts add up to kRunCount: 44 + 10 + 6 + 1 + 3 + 4 + 1 + 3 = 72. A run that grows from 3 to
// 5 bytes leaves the total at 72 and still fails twice, with 43 instead of 44 runs of 3 bytes and
// 11 instead of 10 runs of 5.
constexpr RunTotal kRunTotals[] = {{3, 44}, {5, 10}, {7, 6}, {12, 1}, {16, 3}, {19, 4}, {20, 1}, {25, 3}};
constexpr std::size_t kSkipCount = 34;
constexpr std::size_t kRunCount = 72;

// Routines that must run straight into the next one.
struct Contiguous {
    // kContiguous reads a pair as first ending on the byte where second starts; kFallsInto reads
    // the same kind of pair with a fill of no-ops between the two.
    std::string_view first, second;
};
// The first three pairs make one unbroken stretch of four routines, so resizing one of them moves
// those behind it. A pair with a name that the block lacks is passed over by
// check_fixed_placement, not reported there.
constexpr std::array<Contiguous, 6> kContiguous = {{
    {"return_to_kernel", "iret_exit_check"},
    {"iret_exit_check", "iret_instruction"},
    {"iret_instruction", "ldt_stack_return"},
    {"drop_return_gadget", "call_trap_gadget"},
    {"set_user_gs_selector_entry_pad", "set_user_gs_selector"},
    {"set_user_gs_selector", "set_user_gs_selector_recovery"},
}};

// Routines of a fixed size.
struct FixedSize {
    std::string_view name;
    std::uint64_t size;
};
// With its pad on bytes 0 to 15 of a 64-byte line, set_user_gs_selector takes bytes 16 to 31 and
// its recovery bytes 32 to 47; the sizes keep the three on 16-byte boundaries without a gap.
constexpr std::array<FixedSize, 3> kFixedSizes = {{
    {"set_user_gs_selector", 16},
    {"set_user_gs_selector_recovery", 16},
    {"gs_selector_load", 2},
}};

// Routines whose end runs into the next one across its alignment fill,
// which must therefore be no-ops, not INT3.
constexpr std::array<Contiguous, 1> kFallsInto = {{
    {"syscall32_entry", "sysret32_exit"},
}};


constexpr std::string_view kReturnGadget = "drop_return_gadget";
// A label inside sysenter32_entry and the one place where a POPF is allowed. Its symbol size
// matters: the extent must cover the POPFQ and end with the jump back.
constexpr std::string_view kFlagsReset = "sysenter32_flags_reset";
// The routines of the common exception entry and return: none reads an MSR.
constexpr std::string_view kNoMsrReads[] = {"common_exception_entry", "iret_fault_path", "common_exception_return"};
constexpr std::string_view kNmiEntry = "nmi_entry";
// The site name that marks an entry pad in the list. Such a site lies in the pad's own symbol and
// not in the routine that the list line names, which owner_of takes into account.
constexpr std::string_view kEntryPadSite = "entry_pad";

// ---- What the gadgets, the small routines and the entry pads must hold -----

constexpr std::uint64_t kLine = 64;
constexpr std::uint64_t kEntryPadSize = 16;
// The tables expect a jump here at the end of history_call_piece, history_loop_piece,
// history_fence_tail and null_routine, in place of a RET.
constexpr std::string_view kReturnTarget = "common_return_target";
constexpr std::string_view kSelectorWord = "kernel_data_selector_word";
constexpr std::uint16_t kSelectorWordValue = 0x0018;  // the kernel data selector

// One instruction of a placed routine: `size` bytes at `at` from a base,
// with the disassembler's text, or for a branch its mnemonic and where it
// must go: a symbol, or `to` from the same base.
struct Placed {
    // The base is the routine's own start for the gadgets, and the start of a 64-byte line for
    // branch_history_overwrite and null_routine.
    std::uint64_t at;
    // The exact encoded length. It is compared as well as the text, since a JMP to one and the
    // same target can take 2 or 5 bytes, and the longer form would move all that follows.
    std::uint8_t size;
    std::string_view text;
    std::string_view target = {};
    // For a branch to a spot that has no symbol. A value of 0 or more takes precedence over
    // target, and -1 means that there is none.
    std::int64_t to = -1;
};

// From fence_jump_gadget, drop_return_gadget and call_trap_gadget.
constexpr Placed kFenceJumpCode[] = {{0, 2, "nop"}, {2, 3, "lfence"}, {5, 5, "jmp", "call_trap_gadget"}};
// The LEAQ drops the 8-byte return address that a CALL to the gadget has just pushed, so the RETQ
// goes to the next address up the stack and not back to the CALL. LEA changes no flags. 5 + 1 + 1
// bytes give the size of 7 that check_gadget_pair wants.
constexpr Placed kDropReturnCode[] = {{0, 5, "leaq 8(%rsp), %rsp"}, {5, 1, "retq"}, {6, 1, "int3"}};
// The CALL pushes the address of the UD2 behind it and drop_return_gadget discards that address,
// so the normal path does not come back here; the UD2 traps if anything does.
constexpr Placed kCallTrapCode[] = {{0, 5, "callq", kReturnGadget}, {5, 2, "ud2"}};

// From the start of branch_history_overwrite's first line; its second and
// third lines start at 64 and 128.
constexpr Placed kBranchHistoryCode[] = {
    {32, 1, "pushq %rbp"},
    {33, 3, "movq %rsp, %rbp"},
    {36, 5, "movl $5, %ecx"},
    {41, 5, "callq", "history_call_piece"},
    {46, 2, "jmp", "history_fence_tail"},
    {64 + 27, 5, "callq", "history_loop_piece"},
    {64 + 32, 5, "jmp", kReturnTarget},
    {128 + 14, 5, "movl $5, %eax"},
    {128 + 19, 2, "jmp", {}, 128 + 22},  // over the no-op
    {128 + 21, 1, "nop"},
    {128 + 22, 3, "subl $1, %eax"},
    {128 + 25, 2, "jne", {}, 128 + 19},  // back to the jump
    {128 + 27, 3, "subl $1, %ecx"},
    {128 + 30, 2, "jne", "history_call_piece"},
    {128 + 32, 5, "jmp", kReturnTarget},
    {128 + 37, 3, "lfence"},
    {128 + 40, 1, "popq %rbp"},
    {128 + 41, 5, "jmp", kReturnTarget},
};
struct Span {
    // Half open: from is inside the span and to is the first byte after it, both counted from the
    // start of the routine's first line.
    std::uint64_t from, to;
};
// The no-op is at 149 and the piece starts at 142, so this is 7. check_unlisted_nops uses it to
// exempt this one no-op, and it must change together with the inner loop's entries above.
constexpr std::uint64_t kHistoryLoopNop = 128 + 21 - (128 + 14);  // from history_loop_piece
// The first span runs from 48, just past the short jump at 46, to the call piece at 91. The second
// runs from 101, past the jump at 96, to the loop piece at 142. The loop piece ends at 165, where
// the fence tail starts, so there is no third span.
constexpr Span kBranchHistoryInt3[] = {{48, 64 + 27}, {64 + 37, 128 + 14}};
struct SymbolAt {
    std::string_view name;
    std::uint64_t at;
    std::uint64_t size;
};
// The first size, 142, reaches to the end of the fence tail (32 + 142 = 174), so the other three
// symbols lie inside it and count as labels, not as routines of their own.
constexpr SymbolAt kBranchHistorySymbols[] = {{"branch_history_overwrite", 32, 128 + 46 - 32},
                                              {"history_call_piece", 64 + 27, 10},
                                              {"history_loop_piece", 128 + 14, 23},
                                              {"history_fence_tail", 128 + 37, 9}};

// From the start of null_routine's line.
constexpr Placed kNullRoutineCode[] = {{32, 5, "jmp", kReturnTarget}};

// The routines that the core calls by name, each with its entry pad: the
// byte of its 64-byte line at which the routine starts.
struct PaddedRoutine {
    std::string_view name;
    // At least 16, so that the 16-byte pad fits on the same line: 16 leaves bytes 0 to 15 for it,
    // and 32 leaves bytes 16 to 31.
    std::uint64_t line_byte;
};
// A routine added here also needs a pad symbol with the suffix below, an entry_pad line in the
// list, and its name in the message of check_entry_pads, which spells out these three.
constexpr PaddedRoutine kPaddedRoutines[] = {
    {"set_user_gs_selector", 16}, {"branch_history_overwrite", 32}, {"null_routine", 32}};
// The pad's symbol is the routine's name with this suffix, as in null_routine_entry_pad. owner_of
// builds the same name from its own copy of the text, so the two must stay alike.
constexpr std::string_view kEntryPadSuffix = "_entry_pad";

// Not only for messages: pattern_text searches the disassembler's text for a branch target in
// exactly this form, lower case without leading zeros. The longest result, 0x and 16 digits with
// the ending zero, takes 19 of the 24 bytes.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// The first address after the symbol, so extents are half open and two symbols touch without
// overlapping when this equals the next one's address.
std::uint64_t end_of(const Symbol& s) { return s.address + s.size; }

// The alignment must be a power of two, since the mask is built from alignment - 1. A value
// already on a boundary stays: with 16, 0x109 gives 0x110 and 0x110 gives 0x110.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

std::string site_name(const entry::PatchSiteSpec& line) { return std::string(line.routine) + "/" + line.site; }

// Keeps a reference to the image, spans of both tables and pointers into the image's symbols, so
// all of these must outlive it. functions_ serves lookups by name, labels included; routines_
// drives the passes over the whole layer, so that the bytes of a label are not swept and reported
// twice.
class Checker {
public:
    // end_ is computed from begin_, so begin_ must stay declared before it. Symbols of size 0 are
    // left out, as they have no extent to sweep or to test for overlap.
    Checker(const BlockImage& image, std::span<const entry::PatchSiteSpec> list, std::span<const SitePlace> places)
        : image_(image), list_(list), places_(places), begin_(image.block_address()), end_(begin_ + image.block_bytes().size()) {
        for (const Symbol* f : block_functions(image))
            if (f->size > 0) functions_.push_back(f);
        // A second pass, because nested compares a function with the full functions_ list; testing
        // while that list was still growing could miss an enclosing routine that comes later.
        for (const Symbol* f : functions_)
            if (!nested(*f)) routines_.push_back(f);
    }

    // The checks only append, so the order of the calls is the order of the findings.
    // check_site_totals and check_stubs are free functions that return lists of their own, which
    // are merged in.
    std::vector<Finding> run() {
        check_block_bounds();
        check_routine_extents();
        check_alignment();
        check_fixed_placement();
        check_unused_bytes();
        check_patch_sites();
        for (Finding& f : check_site_totals(image_.patch_sites())) findings_.push_back(std::move(f));
        check_site_places();
        check_instructions();
        check_performance_rules();
        check_nmi_entry();
        for (Finding& f : check_stubs(image_)) findings_.push_back(std::move(f));
        return std::move(findings_);
    }

private:
    void report(const char* rule, std::string message) { findings_.push_back({rule, std::move(message)}); }

    std::string at(std::uint64_t address) const { return describe_address(image_, address); }

    bool in_block(std::uint64_t address) const { return address >= begin_ && address < end_; }

    // Cuts the range to the block, so a caller may ask for bytes past either end and gets fewer,
    // or none: 15 bytes asked for from end_ - 2 give 2. from is clamped first and then bounds to,
    // which turns a reversed range into an empty span. Code that indexes the result must first
    // know that it is long enough.
    std::span<const std::uint8_t> bytes(std::uint64_t from, std::uint64_t to) const {
        from = std::clamp(from, begin_, end_);
        to = std::clamp(to, from, end_);
        return std::span(image_.block_bytes()).subspan(from - begin_, to - from);
    }

    std::string instruction_at(std::uint64_t address, std::uint64_t limit) const {
        Instruction ins = disassembler_.decode(bytes(address, limit), address);
        return "`" + ins.text + "` (" + hex_bytes(ins.bytes) + ")";
    }

    // A function symbol that lies inside another one's extent is a label of
    // that routine, not a routine of its own.
    bool nested(const Symbol& f) const {
        for (const Symbol* g : functions_) {
            // Only a g that covers f from start to end counts. A partial overlap is not nesting:
            // both symbols stay routines, so that check_routine_extents can report them.
            if (g == &f || g->address > f.address || end_of(*g) < end_of(f)) continue;
            // The pointers compare by place in the symbol list. Without that test, two names for
            // one extent would each hide the other, and neither would be checked as a routine.
            if (g->size > f.size || g < &f) return true;  // equal extents: the first one is the routine
        }
        return false;
    }

    // Searches functions_ and not routines_, so a label such as nmi_rerun_point is found too. A
    // name that is missing, has size 0 or lies outside the block gives null.
    const Symbol* routine(std::string_view name) const {
        for (const Symbol* r : functions_)
            if (r->name == name) return r;
        return nullptr;
    }

    // Decoding starts at the first byte of the extent and stops at its end or the block's. The
    // instruction boundaries depend on that start, so a symbol with a wrong address could make the
    // whole listing wrong.
    std::vector<Instruction> sweep(const Symbol& r) const {
        return disassembler_.sweep(bytes(r.address, end_of(r)), r.address);
    }

    // The three bounds are tested apart, so each one that fails gives its own finding. The 2 MiB
    // boundary also matters to check_gadget_pair, which forms an address by an OR into begin_.
    void check_block_bounds() {
        if (begin_ % kBlockSize != 0)
            report("block", "the block starts at " + hex(begin_) + ", expected a 2 MiB boundary");
        if (begin_ < kTopTwoGiB)
            report("block", "the block starts at " + hex(begin_) + ", below the top 2 GiB (" + hex(kTopTwoGiB) + ")");
        if (end_ - begin_ != kBlockSize)
            report("block", "the block is " + hex(end_ - begin_) + " bytes, expected " + hex(kBlockSize));
    }

    void check_routine_extents() {
        for (const Symbol* f : functions_)
            if (end_of(*f) > end_)
                report("block", f->name + " ends at " + hex(end_of(*f)) + ", past the block's end " + hex(end_));
        // Comparing neighbours is enough. routines_ is in address order and none of its members
        // lies inside another, so the ends rise with the starts, and a routine that overlaps one
        // further on also overlaps the next.
        for (std::size_t i = 1; i < routines_.size(); ++i)
            if (end_of(*routines_[i - 1]) > routines_[i]->address)
                report("placement", routines_[i - 1]->name + " (ends at " + at(end_of(*routines_[i - 1])) +
                                        ") overlaps " + routines_[i]->name + " (starts at " +
                                        hex(routines_[i]->address) + ")");
    }

    void check_alignment() {
        for (const Symbol* r : routines_) {
            // These are exempt from the boundary rule but not left free: kContiguous ties
            // iret_exit_check, iret_instruction and call_trap_gadget to their neighbours, and
            // check_gadget_pair holds drop_return_gadget to one address.
            if (std::any_of(std::begin(kAlignmentExceptions), std::end(kAlignmentExceptions),
                            [&](const AlignmentException& e) { return e.routine == r->name; }))
                continue;
            if (r->name == "fence_jump_gadget") continue;  // at the block's first byte, checked below
            const std::uint64_t alignment = required_alignment(r->name);
            if (r->address % alignment != 0)
                report("alignment", r->name + " starts at " + hex(r->address) + " (block offset " +
                                        hex(r->address - begin_) + "), expected a " + std::to_string(alignment) +
                                        "-byte boundary");
        }
    }

    void check_fixed_placement() {
        for (const auto& [first, second] : kContiguous) {
            const Symbol* a = routine(first);
            const Symbol* b = routine(second);
            if (a && b && end_of(*a) != b->address)
                report("placement", std::string(first) + " must run straight into " + std::string(second) + ": " +
                                        std::string(first) + " ends at " + at(end_of(*a)) + ", " +
                                        std::string(second) + " starts at " + hex(b->address));
        }
        for (const auto& [first, second] : kFallsInto) {
            const Symbol* a = routine(first);
            const Symbol* b = routine(second);
            if (!a || !b) continue;
            const std::uint64_t from = end_of(*a);
            // Execution passes through this gap, so not one 0xcc may stand in it. check_fill sees
            // to the rest: it accepts INT3 throughout or no-ops, and the two checks together leave
            // no-ops alone. If the first routine ends at 0x129, the second must start at 0x130,
            // after 7 bytes of fill.
            auto gap = bytes(from, b->address);
            if (b->address < from || b->address != align_up(from, kRoutineAlignment) ||
                std::find(gap.begin(), gap.end(), kInt3) != gap.end())
                report("placement", std::string(first) + " falls into " + std::string(second) + ": " +
                                        std::string(second) + " must start at " +
                                        hex(align_up(from, kRoutineAlignment)) + " after a fill of no-ops; it starts at " +
                                        at(b->address) + ", the bytes between are [" + hex_bytes(gap) + "]");
        }
        check_iret_pair();
        check_user_return_pair();
        check_gadgets();
        for (const auto& [name, size] : kFixedSizes)
            if (const Symbol* r = routine(name); r && r->size != size)
                report("placement", std::string(name) + " at " + at(r->address) + " is " + std::to_string(r->size) +
                                        " bytes, expected " + std::to_string(size));
    }

    // iret_exit_check's last instruction is the branch that steps over the
    // two bytes of iret_instruction, which are one IRETQ.
    void check_iret_pair() {
        const Symbol* check = routine("iret_exit_check");
        const Symbol* iret = routine("iret_instruction");
        if (iret) {
            auto code = sweep(*iret);
            // IRETQ is the one-byte IRET with a REX.W prefix, hence 2 bytes. The size and the
            // number of decoded instructions are both tested, so a second instruction cannot hide
            // in the extent.
            if (iret->size != 2 || code.size() != 1 || code[0].id != X86_INS_IRETQ)
                report("placement", "iret_instruction at " + at(iret->address) +
                                        " must be exactly one 2-byte iretq; found " + std::to_string(iret->size) +
                                        " bytes: " + instruction_at(iret->address, end_of(*iret)));
        }
        if (!check || !iret) return;
        auto code = sweep(*check);
        if (code.empty()) return;
        const Instruction& branch = code.back();
        // Uses the constant 2 and not the symbol's size: a wrong size is reported above and must
        // not move the place that the branch is held to.
        const std::uint64_t past_iret = iret->address + 2;
        // Falling through this branch runs the IRETQ, and an unconditional jump would always step
        // over it. A branch without a target compares unequal to past_iret and is reported as
        // well.
        bool conditional = branch.jump && branch.id != X86_INS_JMP;
        if (!conditional || branch.target != past_iret)
            report("placement", "the branch of iret_exit_check at " + at(branch.address) + " is `" + branch.text +
                                    "`; expected a conditional branch to " + at(past_iret) +
                                    ", just past the 2 bytes of iret_instruction");
    }

    // return_to_user ends with UD2, and return_to_user_isolated starts on
    // the byte after it, with no fill between (its own boundary is held by
    // the alignment rule).
    void check_user_return_pair() {
        const Symbol* user = routine("return_to_user");
        const Symbol* isolated = routine("return_to_user_isolated");
        if (!user) return;
        auto code = sweep(*user);
        if (!code.empty() && code.back().id != X86_INS_UD2)
            report("placement", "return_to_user must end with ud2; its last instruction, at " +
                                    at(code.back().address) + ", is `" + code.back().text + "`");
        if (!isolated) return;
        // The exact address is needed here because check_unused_bytes would accept a fill between
        // the two routines, as it does between others.
        if (isolated->address != end_of(*user))
            report("placement", "return_to_user_isolated starts at " + at(isolated->address) + ", expected " +
                                    hex(end_of(*user)) + ": directly after return_to_user's final ud2, with no "
                                    "fill between; the bytes between are [" +
                                    hex_bytes(bytes(end_of(*user), isolated->address)) + "]");
    }

    // ---- Gadgets, small routines and entry pads ---------------------------

    void check_gadgets() {
        check_fence_line();
        check_selector_word();
        check_gadget_pair();
        check_branch_history();
        check_null_routine();
        check_entry_pads();
        check_selector_word_unread();
    }

    // For symbols that must exist: it reports the absence itself, so the caller only has to stop
    // on null. A symbol outside the block counts as missing, because the checks that follow read
    // its bytes from the block.
    const Symbol* required(std::string_view name) {
        const Symbol* s = image_.symbol(name);
        if (!s || !in_block(s->address)) report("placement", "the block has no " + std::string(name));
        return s && in_block(s->address) ? s : nullptr;
    }

    // `name` at `base` + `offset`, `size` bytes long.
    void expect_symbol(std::string_view name, std::uint64_t base, std::uint64_t offset, std::uint64_t size,
                       const char* where) {
        const Symbol* s = image_.symbol(name);
        if (!s) return report("placement", "the block has no " + std::string(name));
        if (s->address != base + offset)
            report("placement", std::string(name) + " starts at " + at(s->address) + ", expected " +
                                    hex(base + offset) + " (" + where + " + " + std::to_string(offset) + ")");
        if (s->size != size)
            report("placement", std::string(name) + " is " + std::to_string(s->size) + " bytes, expected " +
                                    std::to_string(size));
    }

    // Each instruction of `code` at `base`: its length, its text, its target.
    void expect_code(std::span<const Placed> code, std::uint64_t base, const std::string& what) {
        for (const Placed& p : code) {
            const std::uint64_t address = base + p.at;
            // Each entry is decoded at its own address from the table, not where the one before it
            // ended, so one wrong length does not spoil the reading of the rest. The bytes run to
            // the block's end, so a longer encoding shows whole in the message.
            const Instruction ins = disassembler_.decode(bytes(address, end_), address);
            std::string expected(p.text);
            bool ok = ins.bytes.size() == p.size;
            if (p.to >= 0 || !p.target.empty()) {
                const Symbol* t = p.to >= 0 ? nullptr : image_.symbol(p.target);
                const bool known = p.to >= 0 || t;
                // The 0 for a missing symbol is not used as a target: known is false then, and the
                // entry fails before the comparison.
                const std::uint64_t to = p.to >= 0 ? base + p.to : t ? t->address : 0;
                expected += " " + (p.to >= 0 ? at(to) : std::string(p.target) + (t ? "" : " (no such symbol)"));
                // The space after the mnemonic keeps a longer mnemonic with the same beginning
                // from matching. The target is compared as a number, because the address in the
                // text depends on where the block lies.
                ok = ok && known && ins.text.starts_with(std::string(p.text) + " ") && ins.target == to;
            } else {
                ok = ok && ins.text == p.text;
            }
            if (!ok)
                report("placement", what + " at " + at(address) + ": found `" + ins.text + "` (" +
                                        hex_bytes(ins.bytes) + "), expected `" + expected + "` of " +
                                        std::to_string(p.size) + " byte(s)");
        }
    }

    // INT3 and nothing else from `from` to `to`.
    void expect_int3(std::uint64_t from, std::uint64_t to, const std::string& what) {
        auto span = bytes(from, to);
        auto first = std::find_if(span.begin(), span.end(), [](std::uint8_t b) { return b != kInt3; });
        if (first == span.end()) return;
        const std::uint64_t first_at = from + (first - span.begin());
        // Counting can start at the first stray byte, since all before it are 0xcc. One finding
        // covers the whole range and gives the number of bytes that differ.
        const auto stray = std::count_if(first, span.end(), [](std::uint8_t b) { return b != kInt3; });
        char found[8];
        std::snprintf(found, sizeof found, "%02x", *first);
        report("fill", what + " (" + hex(from) + "-" + hex(to) + ") must be 0xcc throughout: " +
                           std::to_string(stray) + " byte(s) differ, the first at " + at(first_at) + ": found " +
                           found + " (as code " + instruction_at(first_at, to) + ")");
    }

    // Clears the low 6 bits: 0x104104 gives 0x104100, the first byte of its line.
    static std::uint64_t line_of(std::uint64_t address) { return address & ~(kLine - 1); }

    void check_fence_line() {
        const Symbol* fence = required("fence_jump_gadget");
        if (!fence) return;
        if (fence->address != begin_)
            report("placement", "fence_jump_gadget starts at " + at(fence->address) +
                                    ", expected the block's first byte " + hex(begin_));
        if (fence->size != 10)
            report("placement", "fence_jump_gadget is " + std::to_string(fence->size) + " bytes, expected 10");
        expect_code(kFenceJumpCode, fence->address, "fence_jump_gadget");
        // Counts from the block's start and not from the symbol's end, so a moved or resized
        // gadget does not change which 54 bytes (64 - 10) must be INT3.
        expect_int3(begin_ + 10, begin_ + kLine, "the rest of fence_jump_gadget's 64-byte line");
    }

    void check_selector_word() {
        const Symbol* word = required(kSelectorWord);
        if (!word) return;
        if (word->address != begin_ + kLine || word->size != 2)
            report("placement", "kernel_data_selector_word is " + std::to_string(word->size) + " bytes at " +
                                    at(word->address) + ", expected 2 bytes at " + hex(begin_ + kLine) +
                                    ", the first two of the block's second 64-byte line");
        auto value = bytes(word->address, word->address + 2);
        // bytes cuts at the block's end, so the length is tested before the two bytes are read.
        // The low byte comes first: 18 00 gives 0x18 | 0x00 << 8 = 0x0018.
        if (value.size() == 2 && (value[0] | value[1] << 8) != kSelectorWordValue)
            report("placement", "kernel_data_selector_word at " + at(word->address) + " holds " + hex_bytes(value) +
                                    ", expected 18 00 (the kernel data selector 0x0018, little-endian)");
        expect_int3(begin_ + kLine + 2, begin_ + 2 * kLine, "the rest of kernel_data_selector_word's 64-byte line");
    }

    // drop_return_gadget at block start OR 0x104104, so its first byte
    // differs from fence_jump_gadget's in bits 2, 8, 14 and 20 alone;
    // call_trap_gadget right after it; INT3 around them to the block's end.
    void check_gadget_pair() {
        const Symbol* drop = required(kReturnGadget);
        const Symbol* trap = required("call_trap_gadget");
        if (!drop || !trap) return;
        // With the block on its 2 MiB boundary the OR is an addition. Counted from the block's
        // start, drop_return_gadget then takes 0x104104 to 0x10410b, call_trap_gadget the 7 bytes
        // up to 0x104112, and INT3 fills the rest up to 0x200000.
        const std::uint64_t drop_at = begin_ | kDropReturnBits;
        if (drop->address != drop_at)
            report("placement", "drop_return_gadget starts at " + at(drop->address) + ", expected " + hex(drop_at) +
                                    " (block start with bits 2, 8, 14 and 20 set)");
        for (const auto& [s, size] : {std::pair{drop, 7}, std::pair{trap, 7}})
            if (s->size != static_cast<std::uint64_t>(size))
                report("placement", s->name + " is " + std::to_string(s->size) + " bytes, expected " +
                                        std::to_string(size));
        expect_code(kDropReturnCode, drop->address, "drop_return_gadget");
        expect_code(kCallTrapCode, trap->address, "call_trap_gadget");
        expect_int3(line_of(drop->address), drop->address, "the bytes of drop_return_gadget's line before it");
        expect_int3(end_of(*trap), end_, "the block after call_trap_gadget");
    }

    void check_branch_history() {
        const Symbol* r = required("branch_history_overwrite");
        if (!r) return;
        // The tables count from the line and not from the symbol, so a routine that starts at a
        // byte other than 32 of that line does not shift the places its pieces are held to.
        const std::uint64_t line = line_of(r->address);
        for (const SymbolAt& s : kBranchHistorySymbols)
            expect_symbol(s.name, line, s.at, s.size, "branch_history_overwrite's first 64-byte line");
        expect_code(kBranchHistoryCode, line, "branch_history_overwrite");
        for (const Span& span : kBranchHistoryInt3)
            expect_int3(line + span.from, line + span.to, "branch_history_overwrite's INT3 between its pieces");
    }

    // The last routine of the layer: INT3 from its end to drop_return_gadget.
    void check_null_routine() {
        const Symbol* r = required("null_routine");
        if (!r) return;
        const std::uint64_t line = line_of(r->address);
        expect_symbol("null_routine", line, 32, 5, "its 64-byte line");
        expect_code(kNullRoutineCode, line, "null_routine");
        // Looked up without required, because check_gadget_pair already reports a missing
        // drop_return_gadget and a second call would repeat the finding.
        if (const Symbol* drop = image_.symbol(kReturnGadget); drop && in_block(drop->address))
            expect_int3(end_of(*r), drop->address, "the block from the end of null_routine to drop_return_gadget");
    }

    // Each routine the core calls by name starts at its line byte, right
    // after a 16-byte pad of its own: a typed symbol on a 16-byte boundary
    // that is the routine's entry_pad site in the list.  No other routine
    // has one, and no branch of the layer lands in one or falls into it.
    void check_entry_pads() {
        const auto records = image_.patch_sites();
        std::vector<const Symbol*> pads;
        for (const PaddedRoutine& p : kPaddedRoutines) {
            const Symbol* r = routine(p.name);
            if (!r) continue;  // not built: its own checks report it when they need it
            const std::string pad_name = std::string(p.name) + std::string(kEntryPadSuffix);
            if (r->address % kLine != p.line_byte)
                report("placement", std::string(p.name) + " starts at " + at(r->address) + ", byte " +
                                        std::to_string(r->address % kLine) + " of its 64-byte line, expected byte " +
                                        std::to_string(p.line_byte));
            const Symbol* pad = image_.symbol(pad_name);
            // The tests run from left to right, so those after the first may follow the pointer. A
            // pad that fails is not entered in pads, and the later search for branches into pads
            // does not cover it.
            if (!pad || !pad->function || pad->size != kEntryPadSize || pad->address + kEntryPadSize != r->address) {
                report("placement", std::string(p.name) + " must follow directly its 16-byte entry pad " + pad_name +
                                        (pad ? ", found at " + at(pad->address) + " with " +
                                                   std::to_string(pad->size) + " bytes" +
                                                   (pad->function ? "" : ", not typed a function")
                                             : ", which the block lacks"));
                continue;
            }
            pads.push_back(pad);
            // This follows from the line byte when that is right (16 - 16 = 0, 32 - 16 = 16), but
            // a wrong line byte has only been reported above, so the boundary is tested on its
            // own.
            if (pad->address % kRoutineAlignment != 0)
                report("placement", pad_name + " starts at " + at(pad->address) + ", expected a 16-byte boundary");
            // A line in the list is not enough: a record must point to that line and carry this
            // very address and length. The id is tested first, because a record may hold one past
            // the list's end.
            const bool listed = std::any_of(records.begin(), records.end(), [&](const entry::PatchSiteRecord& rec) {
                return rec.id < list_.size() && list_[rec.id].routine == p.name && list_[rec.id].site == kEntryPadSite &&
                       rec.place == pad->address && rec.length == kEntryPadSize;
            });
            if (!listed)
                report("placement", pad_name + " at " + at(pad->address) + " (" +
                                        hex_bytes(bytes(pad->address, end_of(*pad))) +
                                        ") is not the 16-byte run " + std::string(p.name) + "/entry_pad of the list");
            check_no_fall_through(*pad);
        }
        auto padded = [](std::string_view name) {
            return std::any_of(std::begin(kPaddedRoutines), std::end(kPaddedRoutines),
                               [&](const PaddedRoutine& p) { return p.name == name; });
        };
        const char* only = ": only set_user_gs_selector, branch_history_overwrite and null_routine have an entry pad";
        // The reverse direction: no other function symbol with the suffix, and further down no
        // other entry_pad line in the list, may exist for a routine outside kPaddedRoutines.
        for (const Symbol* f : functions_)
            if (f->name.ends_with(kEntryPadSuffix) &&
                !padded(std::string_view(f->name).substr(0, f->name.size() - kEntryPadSuffix.size())))
                report("placement", f->name + " at " + at(f->address) + only);
        for (const entry::PatchSiteSpec& line : list_)
            if (line.site == kEntryPadSite && !padded(line.routine))
                report("placement", "list line " + site_name(line) + only);
        // A target anywhere in the pad counts, not just its first byte. A branch to the padded
        // routine itself is fine, since that address is end_of(*pad), which the range leaves out.
        for (const Symbol* r : routines_)
            for (const Instruction& ins : sweep(*r))
                for (const Symbol* pad : pads)
                    if (ins.target && *ins.target >= pad->address && *ins.target < end_of(*pad))
                        report("placement", "`" + ins.text + "` (" + hex_bytes(ins.bytes) + ") at " +
                                                at(ins.address) + " lands in " + pad->name + " at " +
                                                at(*ins.target) + ": no path of the layer runs through an entry pad");
    }

    // The byte before a pad is INT3, or the routine that ends there ends in
    // a transfer that does not fall through.
    void check_no_fall_through(const Symbol& pad) {
        // At begin_ there is no byte before the pad, so that is tested before the read. An INT3
        // there stops anything that might run up to the pad, and the routine before it need not be
        // looked at.
        if (pad.address == begin_ || bytes(pad.address - 1, pad.address)[0] == kInt3) return;
        const Symbol* before = nullptr;
        // routines_ is in address order, so the last match is the nearest routine that ends at or
        // before the pad.
        for (const Symbol* r : routines_)
            if (end_of(*r) <= pad.address && r != &pad) before = r;
        if (!before) return;
        auto code = sweep(*before);
        if (code.empty()) return;
        const Instruction& last = code.back();
        // A conditional branch or a CALL in last place does not count as a stop: the one falls
        // through when it is not taken, and the other comes back.
        const bool stops = last.id == X86_INS_JMP || last.id == X86_INS_RET || last.id == X86_INS_UD2 ||
                           last.id == X86_INS_INT3 || last.id == X86_INS_IRETQ || last.id == X86_INS_SYSRET;
        if (!stops)
            report("placement", before->name + " ends in `" + last.text + "` (" + hex_bytes(last.bytes) + ") at " +
                                    at(last.address) + " and runs on into " + pad.name + " at " + at(pad.address) +
                                    ": no path of the layer runs through an entry pad");
    }

    // Where a memory operand with neither base nor index points.
    static std::optional<std::uint64_t> absolute_address(const Instruction& ins) {
        // A base or index of 0 means no register, as with Capstone's X86_REG_INVALID. The
        // displacement is signed and the cast extends it: -0x7f000000 becomes 0xffffffff81000000,
        // which is how a 32-bit operand reaches the top 2 GiB.
        if (!ins.memory || ins.memory->base != 0 || ins.memory->index != 0) return std::nullopt;
        return static_cast<std::uint64_t>(ins.memory->displacement);
    }

    // The word is the core's to read: no instruction of the layer names it.
    void check_selector_word_unread() {
        const Symbol* word = image_.symbol(kSelectorWord);
        if (!word) return;
        // The whole extent of the word is a hit, and at least one byte of it, so a symbol without
        // a size still matches its own address.
        auto names_word = [&](const std::optional<std::uint64_t>& a) {
            return a && *a >= word->address && *a < word->address + std::max<std::uint64_t>(word->size, 1);
        };
        for (const Symbol* r : routines_)
            for (const Instruction& ins : sweep(*r))
                if (names_word(ins.rip_relative()) || names_word(absolute_address(ins)) || names_word(ins.immediate))
                    report("instruction", "`" + ins.text + "` (" + hex_bytes(ins.bytes) + ") at " + at(ins.address) +
                                              " refers to kernel_data_selector_word: no routine of the layer "
                                              "reads it");
    }

    // Outside routines and data words only alignment fills may differ from
    // INT3: up to the next 16-byte boundary, 0xcc throughout or multi-byte
    // no-ops, at most one 0x90 before them.
    void check_unused_bytes() {
        struct Extent {
            std::uint64_t begin, end;
            const Symbol* symbol;
        };
        std::vector<Extent> used;
        for (const Symbol* r : routines_) used.push_back({r->address, end_of(*r), r});
        // Data words come from the full symbol list, since functions_ holds only functions. Labels
        // need no entry of their own, as the routine around them covers their bytes.
        for (const Symbol& s : image_.symbols())
            if (!s.function && s.size > 0 && in_block(s.address)) used.push_back({s.address, end_of(s), &s});
        std::sort(used.begin(), used.end(), [](const Extent& a, const Extent& b) { return a.begin < b.begin; });

        // The highest end reached so far. An extent that ends before it does not move it, so
        // overlapping symbols cannot make used bytes look like a gap.
        std::uint64_t from = begin_;
        const Symbol* before = nullptr;
        // One round more than there are extents: the last takes the space from the final symbol to
        // the end of the block.
        for (std::size_t i = 0; i <= used.size(); ++i) {
            std::uint64_t to = i < used.size() ? used[i].begin : end_;
            // The symbol after the gap decides how far the fill may run, since the fill is there
            // to bring it to its boundary. Before a data word or the block's end it is the plain
            // routine alignment.
            const std::uint64_t alignment =
                i < used.size() && used[i].symbol->function ? required_alignment(used[i].symbol->name) : kRoutineAlignment;
            if (to > from) check_gap(from, to, before, alignment);
            if (i < used.size() && used[i].end > from) {
                from = used[i].end;
                before = used[i].symbol;
            }
        }
    }

    // The fill after a routine runs up to the boundary of the next one (16
    // bytes, 32 before a vector-stub body).
    void check_gap(std::uint64_t from, std::uint64_t to, const Symbol* before, std::uint64_t alignment) {
        // With no symbol before the gap there is no fill, and all of it must be INT3. After a
        // routine ending at 0x109 with the next at 0x180, 0x109 to 0x110 is fill and the rest must
        // be 0xcc; with a 32-byte alignment the fill could run to 0x120.
        std::uint64_t fill_end = before ? std::min(to, align_up(from, alignment)) : from;
        if (fill_end > from) check_fill(from, fill_end, to, *before, alignment);
        auto rest = bytes(fill_end, to);
        auto first = std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != kInt3; });
        if (first == rest.end()) return;
        std::uint64_t first_at = fill_end + (first - rest.begin());
        auto stray = std::count_if(first, rest.end(), [](std::uint8_t b) { return b != kInt3; });
        char found[8];
        std::snprintf(found, sizeof found, "%02x", *first);
        report("fill", std::to_string(stray) + " byte(s) other than 0xcc in unused space " + hex(fill_end) + "-" +
                           hex(to) + "; first at " + at(first_at) + ": found " + found + " (as code " +
                           instruction_at(first_at, to) + "), expected cc");
    }

    void check_fill(std::uint64_t from, std::uint64_t fill_end, std::uint64_t gap_end, const Symbol& before,
                    std::uint64_t alignment) {
        auto fill = bytes(from, fill_end);
        // An empty range passes here too, so fill[0] exists below. From here on the fill must be
        // no-ops to its end: one that turns to 0xcc half way is reported at its first INT3.
        if (std::all_of(fill.begin(), fill.end(), [](std::uint8_t b) { return b == kInt3; })) return;
        const std::string where = "alignment fill after " + before.name + " (" + hex(from) + "-" + hex(fill_end) + ")";
        std::uint64_t pos = from;
        // A 7-byte fill may be 90 and a 6-byte no-op, while 90 90 at the start fails, because the
        // second one decodes as a no-op of 1 byte.
        if (fill[0] == 0x90) ++pos;
        // The 15 in the decoding window is the longest an x86 instruction can be, so a no-op is
        // not cut short by a smaller gap.
        while (pos < fill_end) {
            // Decoded past the gap, so that a no-op running into the next
            // routine shows as the one that crosses the boundary.
            Instruction ins = disassembler_.decode(bytes(pos, std::max(gap_end, pos + 15)), pos);
            bool multi_byte_nop = ins.id == X86_INS_NOP && ins.bytes.size() >= 2;
            if (!multi_byte_nop) {
                report("fill", where + " holds `" + ins.text + "` (" + hex_bytes(ins.bytes) + ") at " + at(pos) +
                                   ", expected only 0xcc or multi-byte no-ops led by at most one 0x90");
                return;
            }
            // Code that falls through such a fill would reach the boundary in the middle of an
            // instruction and miss the start of what stands there.
            if (ins.end() > fill_end) {
                report("fill", where + ": the no-op `" + ins.text + "` at " + at(pos) +
                                   " crosses the " + std::to_string(alignment) + "-byte boundary " + hex(fill_end));
                return;
            }
            pos = ins.end();
        }
    }

    void check_patch_sites() {
        const Section* section = image_.section(".entry_patch_sites");
        if (section && section->bytes.size() % sizeof(entry::PatchSiteRecord) != 0)
            report("patch-site", ".entry_patch_sites is " + std::to_string(section->bytes.size()) +
                                     " bytes, not a whole number of " +
                                     std::to_string(sizeof(entry::PatchSiteRecord)) + "-byte records");
        const auto records = image_.patch_sites();
        // Counts the sites for each list line. An id past the list has no slot here; check_record
        // reports it.
        std::vector<std::size_t> per_line(list_.size(), 0);
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& rec = records[i];
            if (rec.id < list_.size()) ++per_line[rec.id];
            check_record(rec);
            // Place and id must both rise from each record to the next, so comparing neighbours
            // settles the order of all of them.
            if (i > 0) check_order(records[i - 1], rec);
        }
        check_unlisted_nops(records);
        for (std::size_t id = 0; id < list_.size(); ++id)
            if (per_line[id] != 1)
                report("patch-site", "list line " + std::to_string(id) + " (" + site_name(list_[id]) + ") has " +
                                         std::to_string(per_line[id]) + " site(s) in the block, expected exactly one");
    }

    // The code against the list: every single-byte no-op inside a routine
    // lies in a site, but the one that branch_history_overwrite's inner loop
    // jumps over.  (The no-ops of alignment fills lie between routines.)
    void check_unlisted_nops(std::span<const entry::PatchSiteRecord> records) {
        const Symbol* loop = image_.symbol("history_loop_piece");
        // Empty when history_loop_piece is missing. An empty optional equals no address, so the
        // exemption then falls away.
        const std::optional<std::uint64_t> loop_nop =
            loop ? std::optional(loop->address + kHistoryLoopNop) : std::nullopt;
        for (const Symbol* r : routines_)
            for (const Instruction& ins : sweep(*r)) {
                // Both length and byte count: a multi-byte no-op, such as the 2-byte one that
                // opens fence_jump_gadget, is fixed code and passed over.
                if (ins.bytes.size() != 1 || ins.bytes[0] != NOP_BYTE || ins.address == loop_nop) continue;
                const bool in_site = std::any_of(records.begin(), records.end(), [&](const entry::PatchSiteRecord& rec) {
                    return ins.address >= rec.place && ins.address < rec.place + rec.length;
                });
                if (!in_site)
                    report("patch-site", "`" + ins.text + "` (" + hex_bytes(ins.bytes) + ") at " + at(ins.address) +
                                             " lies in no site of the list: a no-op run of the layer is a site, and "
                                             "the only no-op that is none is branch_history_overwrite's "
                                             "jumped-over one");
            }
    }

    std::string record_name(const entry::PatchSiteRecord& rec) const {
        return rec.id < list_.size() ? site_name(list_[rec.id]) : "record with id " + std::to_string(rec.id);
    }

    void check_order(const entry::PatchSiteRecord& prev, const entry::PatchSiteRecord& rec) {
        // One comparison covers a wrong order and an overlap: after a 5-byte site at 0x100 the
        // next may start at 0x105 but not before.
        if (rec.place < prev.place + prev.length)
            report("patch-site", record_name(rec) + " at " + at(rec.place) + " comes after " + record_name(prev) +
                                     " at " + at(prev.place) + " in the records, expected block order");
        // Equal ids fail as well, so two records for one list line show up here and again in the
        // count per line.
        if (rec.id <= prev.id)
            report("patch-site", record_name(rec) + " (id " + std::to_string(rec.id) + ") follows " +
                                     record_name(prev) + " (id " + std::to_string(prev.id) +
                                     ") in the block, expected the order of the list");
    }

    void check_record(const entry::PatchSiteRecord& rec) {
        if (rec.id >= list_.size()) {
            report("patch-site", "the site at " + at(rec.place) + " has id " + std::to_string(rec.id) +
                                     ", past the list's " + std::to_string(list_.size()) + " lines");
            return;
        }
        const auto& line = list_[rec.id];
        const std::string name = site_name(line) + " at " + at(rec.place);
        auto field = [&](const char* what, unsigned expected, unsigned found, std::string (*show)(unsigned)) {
            if (expected != found)
                report("patch-site", name + ": " + what + " is " + show(found) + ", the list says " + show(expected));
        };
        auto number = [](unsigned v) { return std::to_string(v); };
        field("kind", line.kind, rec.kind, [](unsigned v) { return std::string(entry::patch_kind_name(v)); });
        field("length", line.length, rec.length, number);
        field("skipped block", line.over, rec.over, number);
        field("feature", line.feature, rec.feature, [](unsigned v) { return feature_label(v); });

        const Symbol* owner = owner_of(line);
        // Uses the list's length, not the record's. A record that differs has been reported by
        // now, and the bytes are judged by what the list says should be there.
        const std::uint64_t site_end = rec.place + line.length;
        if (!owner) {
            report("patch-site", name + ": the block has no routine " + line.routine);
        } else if (rec.place < owner->address || site_end > end_of(*owner)) {
            report("patch-site", name + ": the site " + hex(rec.place) + "-" + hex(site_end) + " lies outside " +
                                     owner->name + " (" + hex(owner->address) + "-" + hex(end_of(*owner)) + ")");
        }
        // bytes would cut such a site short, so the tests of its contents are left out.
        if (!in_block(rec.place) || site_end > end_) {
            report("patch-site", name + ": the site lies outside the block");
            return;
        }
        auto site = bytes(rec.place, site_end);
        // A skip-jump is a short JMP whose second byte is counted from the jump's own end. With 12
        // bytes to skip it is eb 0c; at 0x100 it ends at 0x102 and lands on 0x10e.
        if (line.kind == PATCH_KIND_SKIP) {
            if (site.size() != SKIP_JUMP_LENGTH || site[0] != SKIP_JUMP_OPCODE || site[1] != line.over)
                report("patch-site", name + ": found " + instruction_at(rec.place, site_end) +
                                         ", expected the skip-jump eb " + hex(line.over) + " over " +
                                         std::to_string(line.over) + " bytes");
            const std::uint64_t block_end = site_end + line.over;
            if (owner && block_end > end_of(*owner))
                report("patch-site", name + ": the skipped block ends at " + hex(block_end) + ", past the end of " +
                                         owner->name + " at " + hex(end_of(*owner)));
            if (rec.target != 0)
                report("patch-site", name + ": a skip-jump carries target " + at(rec.target) + ", expected none");
        } else {
            // A run must be separate 0x90 bytes. A multi-byte no-op of the same total length
            // fails, although it would do the same when run.
            auto bad = std::find_if(site.begin(), site.end(), [](std::uint8_t b) { return b != NOP_BYTE; });
            if (bad != site.end()) {
                std::uint64_t bad_at = rec.place + (bad - site.begin());
                report("patch-site", name + ": a run of " + std::to_string(line.length) +
                                         " single-byte no-ops holds " + instruction_at(bad_at, end_) + " at " +
                                         at(bad_at) + ", expected 90; the run is " + hex_bytes(site));
            }
            check_run_target(rec, line, name);
        }
    }

    // A run with a feature is where the patcher writes a jump to the run's
    // target, so the two come together, and the target is a routine's start.
    void check_run_target(const entry::PatchSiteRecord& rec, const entry::PatchSiteSpec& line, const std::string& name) {
        if (line.feature != FEATURE_NONE && rec.target == 0)
            report("patch-site", name + ": a run with feature " + feature_label(line.feature) +
                                     " needs a target for the patcher's jump; it has none");
        if (line.feature == FEATURE_NONE && rec.target != 0)
            report("patch-site", name + ": a run without a feature has target " + at(rec.target) +
                                     ", which the patcher never uses");
        if (rec.target == 0) return;
        // functions_ includes the labels, so the target may be a named entry point inside a larger
        // routine, but not a spot without a function symbol.
        bool at_start = std::any_of(functions_.begin(), functions_.end(),
                                    [&](const Symbol* f) { return f->address == rec.target; });
        if (!at_start)
            report("patch-site", name + ": its target " + at(rec.target) + " is not the start of a routine");
    }

    // The routine a list line's site lies in: the routine itself, or for an
    // entry pad the pad's own symbol, which ends where the routine starts.
    const Symbol* owner_of(const entry::PatchSiteSpec& line) const {
        // The routine starts only after its pad, so a lookup by the list's name alone would place
        // each pad site outside its owner.
        if (std::string_view(line.site) == kEntryPadSite) return routine(std::string(line.routine) + "_entry_pad");
        return routine(line.routine);
    }

    // The top-level routine whose extent holds `address`.
    const Symbol* routine_holding(std::uint64_t address) const {
        for (const Symbol* r : routines_)
            if (address >= r->address && address < end_of(*r)) return r;
        return nullptr;
    }

    // The innermost sized symbol holding `address`, else one that starts
    // there, as name+offset; a bare address when nothing does.
    std::string name_of(std::uint64_t address) const {
        const Symbol* best = nullptr;
        for (const Symbol& s : image_.symbols()) {
            const bool holds = s.size > 0 && address >= s.address && address < end_of(s);
            // The smallest extent wins, so 8 bytes into history_loop_piece gives
            // history_loop_piece+0x8 and not an offset from branch_history_overwrite around it. A
            // symbol of size 0 at the address is only a stopgap, replaced as soon as a sized one
            // that holds it turns up.
            if (holds && (!best || best->size == 0 || s.size < best->size)) best = &s;
            if (!holds && !best && s.address == address) best = &s;
        }
        if (!best) return hex(address);
        return address == best->address ? best->name : best->name + "+" + hex(address - best->address);
    }

    // The instruction as the site-place patterns name it: branch targets and
    // RIP-relative operands by symbol.
    std::string pattern_text(const Instruction& ins) const {
        std::string text = ins.text;
        if (ins.target) {
            const std::string target = hex(*ins.target);
            if (auto at = text.rfind(target); at != std::string::npos) text.replace(at, target.size(), name_of(*ins.target));
        }
        if (auto address = ins.rip_relative()) {
            const auto rip = text.find("(%rip)");
            if (rip != std::string::npos) {
                // Walks back over the displacement to the colon, space or comma before it, so that
                // only the number is replaced: in movq %gs:0x10(%rip), %rax the 0x10 becomes the
                // symbol's name and the %gs: stays.
                std::size_t from = rip;
                while (from > 0 && text[from - 1] != ':' && text[from - 1] != ' ' && text[from - 1] != ',') --from;
                text.replace(from, rip - from, name_of(*address));
            }
        }
        return text;
    }

    std::string shown(const Instruction& ins) const {
        return "`" + pattern_text(ins) + "` (" + hex_bytes(ins.bytes) + ")";
    }

    // The instruction of `r` that ends exactly at `address`; none when
    // `address` is r's first byte or falls inside an instruction.
    std::optional<Instruction> instruction_ending_at(const Symbol& r, std::uint64_t address) const {
        // x86 code cannot be decoded backwards, so the search steps forward from the routine's
        // first byte until it reaches or passes the address. It relies on each decode yielding at
        // least one byte, or it would not end, and on an address no further than the end of r.
        std::optional<Instruction> last;
        for (std::uint64_t at = r.address; at < address;) {
            Instruction ins = disassembler_.decode(bytes(at, end_of(r)), at);
            at = ins.end();
            last = std::move(ins);
        }
        // Having passed the address means that an instruction runs across it. If the loop did not
        // run at all, last is empty and is returned that way.
        if (last && last->end() != address) return std::nullopt;
        return last;
    }

    // Both names are needed, since a site name such as entry_pad occurs in several routines. Of
    // duplicate records the first is taken; check_patch_sites reports the count.
    const entry::PatchSiteRecord* record_for(std::string_view routine, std::string_view site,
                                             std::span<const entry::PatchSiteRecord> records) const {
        for (const auto& rec : records)
            if (rec.id < list_.size() && list_[rec.id].routine == routine && list_[rec.id].site == site) return &rec;
        return nullptr;
    }

    // Every list site has exactly one row, and every row a list site; each
    // site's neighbours are those its row names.
    void check_site_places() {
        const auto records = image_.patch_sites();
        for (const SitePlace& row : places_) {
            const bool listed = std::any_of(list_.begin(), list_.end(), [&](const entry::PatchSiteSpec& line) {
                return line.routine == row.routine && line.site == row.site;
            });
            if (!listed)
                report("site-place", std::string(row.routine) + "/" + std::string(row.site) +
                                         ": the site-place table has a row for it, but the patch-site list has no "
                                         "such site");
        }
        for (const auto& line : list_) {
            const SitePlace* row = nullptr;
            std::size_t rows = 0;
            for (const SitePlace& p : places_)
                if (p.routine == line.routine && p.site == line.site) row = &p, ++rows;
            const entry::PatchSiteRecord* rec = record_for(line.routine, line.site, records);
            const std::string name = site_name(line) + (rec ? " at " + at(rec->place) : "");
            // A count of 1 also means that row is set, which the lines below rely on.
            if (rows != 1) {
                report("site-place", name + ": " + std::to_string(rows) +
                                         " rows in the site-place table (tools/site_places.cpp), expected exactly "
                                         "one saying what directly precedes and follows the site");
                continue;
            }
            const bool skip = line.kind == PATCH_KIND_SKIP;
            // The last comparison is true when the two disagree: a skip-jump without a landing, or
            // a run with one. Passing this test also ensures that the patterns handed on are not
            // empty.
            if (row->before.empty() || row->after.empty() || skip != !row->landing.empty()) {
                report("site-place", name + ": its row must give `before` and `after`" +
                                         std::string(skip ? " and, for a skip-jump, `landing`" : " and no `landing`"));
                continue;
            }
            if (!rec || !in_block(rec->place) || rec->place + line.length > end_) continue;  // reported above
            check_before(*row, *rec, name, records);
            // Both places below count from the end of the site. For a 2-byte skip-jump at 0x100
            // over 12 bytes, the after rule is held to 0x102 and the landing rule to 0x10e.
            const std::uint64_t site_end = rec->place + line.length;
            check_neighbour("directly after", row->after, site_end, *row, name, records);
            if (skip) check_neighbour("the skip-jump lands on", row->landing, site_end + rec->over, *row, name, records);
        }
    }

    void check_before(const SitePlace& row, const entry::PatchSiteRecord& rec, const std::string& name,
                      std::span<const entry::PatchSiteRecord> records) {
        const std::string rule = "rule `directly before: " + std::string(row.before) + "`";
        const Symbol* holder = routine_holding(rec.place);
        if (!holder) {
            report("site-place", name + ": " + rule + "; the site lies in no routine");
            return;
        }
        const bool at_start = rec.place == holder->address;
        if (row.before == "^") {
            if (!at_start)
                report("site-place", name + ": " + rule + " (the routine's first bytes); found " +
                                         describe_before(*holder, rec.place));
            return;
        }
        if (is_site_ref(row.before)) {
            const auto* other = record_for(row.routine, site_ref(row.before), records);
            if (!other || other->place + other->length != rec.place)
                report("site-place", name + ": " + rule + "; found " + describe_before(*holder, rec.place));
            return;
        }
        // A site at the routine's first byte has no instruction before it, so an ordinary pattern
        // fails there; only the ^ rule, or a bracketed site that ends there, can hold.
        const auto ins = instruction_ending_at(*holder, rec.place);
        if (!ins || !matches_pattern(row.before, pattern_text(*ins)))
            report("site-place", name + ": " + rule + "; found " + describe_before(*holder, rec.place));
    }

    std::string describe_before(const Symbol& holder, std::uint64_t place) const {
        if (place == holder.address) return "the start of " + holder.name;
        const auto ins = instruction_ending_at(holder, place);
        if (!ins) return "no instruction of " + holder.name + " ending at the site (one runs across its first byte)";
        return shown(*ins) + " at " + at(ins->address);
    }

    // The pattern must not be empty, as its first character is read without a test. Decoding runs
    // to the block's end and not to the routine's, because what follows a site can be the next
    // routine, as it is after an entry pad.
    void check_neighbour(const char* what, std::string_view pattern, std::uint64_t address, const SitePlace& row,
                         const std::string& name, std::span<const entry::PatchSiteRecord> records) {
        const std::string rule = "rule `" + std::string(what) + ": " + std::string(pattern) + "`";
        const Instruction ins = disassembler_.decode(bytes(address, end_), address);
        const std::string found = "found " + shown(ins) + " at " + at(address);
        // An @ rule is about the place alone: the symbol must start at this address, whatever
        // instruction stands there.
        if (pattern.front() == '@') {
            const Symbol* s = image_.symbol(pattern.substr(1));
            if (!s || s->address != address) report("site-place", name + ": " + rule + "; " + found);
            return;
        }
        if (is_site_ref(pattern)) {
            const auto* other = record_for(row.routine, site_ref(pattern), records);
            if (!other || other->place != address) report("site-place", name + ": " + rule + "; " + found);
            return;
        }
        if (!matches_pattern(pattern, pattern_text(ins))) report("site-place", name + ": " + rule + "; " + found);
    }

    static bool is_site_ref(std::string_view p) { return p.size() > 2 && p.front() == '[' && p.back() == ']'; }
    // Takes off the brackets, so [name] gives name. is_site_ref must hold first, since the length
    // would wrap round on a text of fewer than 2 characters.
    static std::string_view site_ref(std::string_view p) { return p.substr(1, p.size() - 2); }

    // A POPFQ that loads a constant pushed by the instruction right before
    // it (push imm8 or imm32, sign-extended) whose IF bit is clear.
    static bool pops_pushed_flags_without_if(const Instruction* push, const Instruction& pop) {
        // A plain POPFQ is one byte, so a prefixed form is refused. The push must end where the
        // pop starts, so that nothing between them can change the value on the stack.
        if (!push || pop.bytes.size() != 1 || push->end() != pop.address) return false;
        std::int64_t value = 0;
        // PUSH imm8 extends its byte with the sign: 6a 02 pushes 2, with IF clear, while 6a ff
        // pushes all ones, with IF set, and is refused.
        if (push->bytes.size() == 2 && push->bytes[0] == 0x6a) {
            value = static_cast<std::int8_t>(push->bytes[1]);
        } else if (push->bytes.size() == 5 && push->bytes[0] == 0x68) {
            // The bytes are put together low byte first, and the top one is made unsigned so that
            // its shift does not run into the sign bit of an int. 68 02 02 00 00 gives 0x202,
            // which has IF (bit 9) set.
            const std::uint32_t imm = push->bytes[1] | push->bytes[2] << 8 | push->bytes[3] << 16 |
                                      static_cast<std::uint32_t>(push->bytes[4]) << 24;
            value = static_cast<std::int32_t>(imm);
        } else {
            // The value of a pushed register or memory operand is not known here, so it counts as
            // one that may set IF.
            return false;
        }
        return (static_cast<std::uint64_t>(value) & RFLAGS_IF) == 0;
    }

    bool in_flags_reset(std::uint64_t address) const {
        // False for every address when the symbol is missing, so each POPF is then reported.
        const Symbol* reset = image_.symbol(kFlagsReset);
        return reset && address >= reset->address && address < end_of(*reset);
    }

    // ---- The structural performance rules --------------------------------

    void check_performance_rules() {
        // The whole extent is swept, so an RDMSR counts wherever it stands in these routines. For
        // routines that may read an MSR on other paths, check_gs_base_paths follows the paths one
        // by one.
        for (std::string_view name : kNoMsrReads)
            if (const Symbol* r = routine(name))
                for (const Instruction& ins : sweep(*r))
                    if (ins.id == X86_INS_RDMSR)
                        report("performance", std::string(name) + " reads an MSR at " + at(ins.address) + ": `" +
                                                  ins.text + "` (" + hex_bytes(ins.bytes) +
                                                  "); the common exception entry and return take the GS state "
                                                  "from the saved CS and RIP and read no MSR");
        check_gs_base_paths();
        check_flags_reset_out_of_line();
    }

    // Each path that gs_base_insns opens, from the first byte of the block
    // its skip-jump stands over: it reads no MSR.  Followed through its
    // jumps and both ways of its branches, inside its routine, with every
    // other skip-jump left standing, the way it runs with that feature alone.
    void check_gs_base_paths() {
        const auto records = image_.patch_sites();
        for (const auto& rec : records) {
            if (rec.kind != PATCH_KIND_SKIP || rec.feature != FEATURE_GS_BASE_INSNS || rec.id >= list_.size()) continue;
            const Symbol* holder = routine_holding(rec.place);
            if (!holder) continue;  // reported with the site
            std::vector<std::uint64_t> todo = {rec.place + rec.length}, seen;
            while (!todo.empty()) {
                std::uint64_t pc = todo.back();
                todo.pop_back();
                while (pc >= holder->address && pc < end_of(*holder) &&
                       std::find(seen.begin(), seen.end(), pc) == seen.end()) {
                    seen.push_back(pc);
                    const Instruction ins = disassembler_.decode(bytes(pc, end_of(*holder)), pc);
                    if (!ins.valid()) break;  // reported by the instruction checks
                    if (ins.id == X86_INS_RDMSR) {
                        report("performance", site_name(list_[rec.id]) + ": the path that gs_base_insns opens at " +
                                                  at(rec.place + rec.length) + " reads an MSR at " + at(pc) +
                                                  ": `" + ins.text + "` (" + hex_bytes(ins.bytes) +
                                                  "); the GS-base-instruction path reads no MSR");
                        break;
                    }
                    const bool stops = ins.id == X86_INS_JMP || ins.id == X86_INS_RET || ins.id == X86_INS_UD2 ||
                                       ins.id == X86_INS_IRETQ || ins.id == X86_INS_SYSRET || ins.id == X86_INS_INT3;
                    // A JMP is followed at once, and the loop's condition then tests its target;
                    // other skip-jumps are stepped over in this way, as they are plain JMPs in the
                    // bytes. For a conditional branch the target is kept for later and the walk
                    // goes on behind it.
                    if (ins.jump && ins.target) {
                        if (ins.id == X86_INS_JMP) {
                            pc = *ins.target;
                            continue;
                        }
                        todo.push_back(*ins.target);
                    }
                    // A JMP gets this far only when it has no target that could be followed.
                    if (stops) break;
                    pc = ins.end();
                }
            }
        }
    }

    // The flags reset of sysenter32_entry lies out of line: a caller with
    // none of TF, NT and AC set falls through the test.  The reset is
    // reached by one conditional branch, stands where nothing falls into
    // it, and jumps back to the instruction after that branch.
    void check_flags_reset_out_of_line() {
        const Symbol* entry = routine("sysenter32_entry");
        const Symbol* reset = image_.symbol(kFlagsReset);
        if (!entry) return;
        // The reset must lie wholly inside the routine, because the searches below decode from the
        // start of sysenter32_entry up to the reset's first byte and its end.
        if (!reset || reset->address < entry->address || end_of(*reset) > end_of(*entry)) {
            report("performance", "sysenter32_entry at " + at(entry->address) + " has no flags reset " +
                                      std::string(kFlagsReset) + " inside it");
            return;
        }
        const auto code = sweep(*entry);
        // Points into code, which must stay unchanged until the last use of branches.
        std::vector<const Instruction*> branches;
        for (const Instruction& ins : code)
            if (ins.target && *ins.target == reset->address) branches.push_back(&ins);
        const std::string rule = "the flags reset " + std::string(kFlagsReset) + " at " + at(reset->address) +
                                 " lies out of line, reached by one conditional branch of the flags test";
        // An unconditional jump would send every caller that reaches it through the reset, and a
        // second branch would be another way in, so both fail.
        if (branches.size() != 1 || branches[0]->id == X86_INS_JMP) {
            std::string found;
            for (const Instruction* b : branches) found += " " + shown(*b) + " at " + at(b->address) + ";";
            report("performance", rule + "; found " + std::to_string(branches.size()) + " branch(es) to it:" + found);
            return;
        }
        const auto before = instruction_ending_at(*entry, reset->address);
        if (!before || before->id != X86_INS_JMP)
            report("performance", rule + ", where nothing falls into it; the instruction before it is " +
                                      (before ? shown(*before) + " at " + at(before->address) : "none"));
        // The way back must hit the first byte after the branch: a 2-byte branch at 0x40 needs a
        // jump to 0x42. last is empty if the reset ends inside an instruction, so that is tested
        // before it is read.
        const auto last = instruction_ending_at(*entry, end_of(*reset));
        if (!last || last->id != X86_INS_JMP || last->target != branches[0]->end())
            report("performance", rule + ", and jumps back to " + at(branches[0]->end()) +
                                      ", after that branch; it ends with " +
                                      (last ? shown(*last) + " at " + at(last->address) : "no whole instruction"));
    }

    // nmi_rerun_point's extent is the rerun region, which ends where
    // nmi_rerun_limit starts, both inside nmi_entry; the routine ends with
    // its exit window: one STD, the store that clears the busy flag, IRETQ.
    void check_nmi_entry() {
        const Symbol* nmi = routine(kNmiEntry);
        if (!nmi) return;
        // Both names are labels inside nmi_entry; they are found because routine also searches
        // nested functions.
        const Symbol* point = routine("nmi_rerun_point");
        const Symbol* limit = routine("nmi_rerun_limit");
        if (!point || !limit) {
            report("placement", "nmi_entry at " + at(nmi->address) + " lacks nmi_rerun_point or nmi_rerun_limit");
        } else if (point->address < nmi->address || end_of(*limit) > end_of(*nmi) || end_of(*point) != limit->address) {
            report("placement", "the rerun region nmi_rerun_point (" + at(point->address) + ", " +
                                    std::to_string(point->size) + " bytes) must end where nmi_rerun_limit (" +
                                    at(limit->address) + ") starts, both inside nmi_entry (" + at(nmi->address) +
                                    " to " + hex(end_of(*nmi)) + ")");
        }
        const auto code = sweep(*nmi);
        std::vector<std::size_t> stds;
        for (std::size_t i = 0; i < code.size(); ++i)
            if (code[i].id == X86_INS_STD) stds.push_back(i);
        const std::size_t n = code.size();
        // The index test comes before the reads: if the only STD is third from the end, n is at
        // least 3 and n - 2 and n - 1 are valid. In a routine of 40 instructions the STD is at
        // index 37, the MOV at 38 and the IRETQ at 39.
        const bool window = stds.size() == 1 && stds[0] + 3 == n && code[n - 2].id == X86_INS_MOV &&
                            code[n - 2].memory_operand && code[n - 1].id == X86_INS_IRETQ;
        if (!window)
            report("instruction", "nmi_entry must end with its exit window, its one STD, a store to the busy flag "
                                  "and IRETQ; it holds " + std::to_string(stds.size()) + " STD(s) and ends with " +
                                      (n ? instruction_at(code[n - 1].address, end_of(*nmi)) : std::string("nothing")));
    }

    void check_instructions() {
        std::size_t returns = 0;
        for (const Symbol* r : routines_) {
            // The last instruction that decoded in this routine, needed for the POPF rule. It
            // starts as null for each routine, so a push at the end of one does not vouch for a
            // POPF at the start of the next.
            const Instruction* previous = nullptr;
            const auto code = sweep(*r);
            for (const Instruction& ins : code) {
                const std::string where = " at " + at(ins.address) + ": `" + ins.text + "` (" + hex_bytes(ins.bytes) + ")";
                // Leaving the round here keeps previous as it was. Its end then no longer meets
                // the next instruction, so a POPFQ right after such bytes is not accepted.
                if (!ins.valid()) {
                    report("instruction", "bytes that do not decode" + where + ", inside " + r->name);
                    continue;
                }
                switch (ins.id) {
                case X86_INS_RET:
                    if (r->name == kReturnGadget) {
                        ++returns;
                        break;
                    }
                    report("instruction", "return instruction" + where +
                                              "; the only one allowed is drop_return_gadget's, every other "
                                              "return jumps to common_return_target");
                    break;
                case X86_INS_RETF:
                case X86_INS_RETFQ:
                    report("instruction", "far return" + where + ": the layer holds none");
                    break;
                case X86_INS_STI:
                    report("instruction", "sti" + where + ": nothing in the block may enable interrupts");
                    break;
                // Capstone has an id for each operand size. All three are caught here, though only
                // the one-byte form can pass the push test.
                case X86_INS_POPF:
                case X86_INS_POPFD:
                case X86_INS_POPFQ:
                    if (!in_flags_reset(ins.address))
                        report("instruction", "popf" + where + " in " + r->name +
                                                  ": the only POPF of the block is the flags reset of "
                                                  "sysenter32_entry (sysenter32_flags_reset)");
                    else if (!pops_pushed_flags_without_if(previous, ins))
                        report("instruction", "popf" + where +
                                                  ": it may enable interrupts (only a popfq right after a push of "
                                                  "a constant with IF clear cannot)");
                    break;
                // Conditional jumps need no case, since x86 has them only with a relative target.
                case X86_INS_JMP:
                case X86_INS_CALL:
                case X86_INS_LJMP:
                case X86_INS_LCALL:
                    if (!ins.target)
                        report("instruction", "indirect or far branch" + where + " in " + r->name +
                                                  ": every jump and call of the layer is direct and relative");
                    break;
                case X86_INS_STD:
                    if (r->name != kNmiEntry)
                        report("instruction", "std" + where +
                                                  ": the only STD of the block is nmi_entry's, which opens its exit "
                                                  "window; an entry seen with DF set on the NMI stack is taken for it");
                    break;
                // The processor locks this form without any prefix, so the test of ins.lock after
                // the switch would not see it.
                case X86_INS_XCHG:
                    if (ins.memory_operand)
                        report("instruction", "xchg with memory" + where + ": it locks the bus implicitly");
                    break;
                default: break;
                }
                if (ins.lock) report("instruction", "LOCK prefix" + where + ": the block holds no locked instruction");
                previous = &ins;
            }
        }
        // No return fails just as two do. A missing gadget is left to check_gadget_pair, which has
        // reported it by now.
        if (routine(kReturnGadget) && returns != 1)
            report("instruction", "drop_return_gadget holds " + std::to_string(returns) +
                                      " plain return instruction(s); the layer holds exactly one, there");
    }

    const BlockImage& image_;
    std::span<const entry::PatchSiteSpec> list_;
    std::span<const SitePlace> places_;
    std::uint64_t begin_, end_;
    Disassembler disassembler_;
    std::vector<const Symbol*> functions_;  // sized function symbols in the block
    std::vector<const Symbol*> routines_;   // those not nested in another, in address order
    std::vector<Finding> findings_;
};

}  // namespace

std::string to_string(const Finding& finding) { return "[" + finding.rule + "] " + finding.message; }

std::vector<Finding> check_block(const BlockImage& image, std::span<const entry::PatchSiteSpec> list,
                                 std::span<const SitePlace> places) {
    return Checker(image, list, places).run();
}

// Counts what the records claim, without looking at the code or the list. A record of any other
// kind is left out of both sums.
SiteCounts count_sites(std::span<const entry::PatchSiteRecord> records) {
    SiteCounts counts;
    for (const auto& rec : records) {
        if (rec.kind == PATCH_KIND_SKIP) {
            ++counts.skips;
            ++counts.skips_per_feature[rec.feature];
        } else if (rec.kind == PATCH_KIND_RUN) {
            ++counts.runs;
            ++counts.runs_per_length[rec.length];
        }
    }
    return counts;
}

std::span<const AlignmentException> alignment_exceptions() { return kAlignmentExceptions; }

// Needs only the records, so it also works without a Checker. One extra run of 4 bytes gives two
// findings: 73 runs against 72, and 1 against 0 for its length.
std::vector<Finding> check_site_totals(std::span<const entry::PatchSiteRecord> records) {
    std::vector<Finding> findings;
    const SiteCounts counts = count_sites(records);
    auto report = [&](const std::string& what, std::size_t found, std::size_t expected) {
        if (found != expected)
            findings.push_back({"totals", what + ": the block holds " + std::to_string(found) +
                                              ", the whole list " + std::to_string(expected)});
    };
    // Uses find, since the map is const and operator[] would have to insert a missing key; a key
    // that never occurred counts as 0.
    auto count_of = [](const auto& map, std::uint8_t key) {
        auto it = map.find(key);
        return it == map.end() ? std::size_t{0} : it->second;
    };
    report("skip-jumps", counts.skips, kSkipCount);
    for (const SkipTotal& t : kSkipTotals)
        report("skip-jumps of " + feature_label(t.feature), count_of(counts.skips_per_feature, t.feature), t.skips);
    // The loop above visits only the features with a row. This one catches a feature that has
    // none, which would otherwise show up only in the total.
    for (const auto& [feature, n] : counts.skips_per_feature)
        if (std::none_of(std::begin(kSkipTotals), std::end(kSkipTotals),
                         [&](const SkipTotal& t) { return t.feature == feature; }))
            report("skip-jumps of " + feature_label(feature), n, 0);
    report("no-op runs", counts.runs, kRunCount);
    for (const RunTotal& t : kRunTotals)
        report("no-op runs of " + std::to_string(t.length) + " bytes", count_of(counts.runs_per_length, t.length),
               t.runs);
    for (const auto& [length, n] : counts.runs_per_length)
        if (std::none_of(std::begin(kRunTotals), std::end(kRunTotals),
                         [&](const RunTotal& t) { return t.length == length; }))
            report("no-op runs of " + std::to_string(length) + " bytes", n, 0);
    return findings;
}

// The pointers refer to the image's own symbols and keep that list's order, which Checker relies
// on being address order. Functions of size 0 are included; Checker drops them.
std::vector<const Symbol*> block_functions(const BlockImage& image) {
    std::vector<const Symbol*> out;
    const std::uint64_t begin = image.block_address();
    const std::uint64_t end = begin + image.block_bytes().size();
    for (const Symbol& s : image.symbols())
        if (s.function && s.address >= begin && s.address < end) out.push_back(&s);
    return out;
}

std::string symbolize(const BlockImage& image, std::uint64_t address) {
    const std::uint64_t begin = image.block_address();
    const Symbol* base = image.function_at(address);
    if (!base && address >= begin && address < begin + image.block_bytes().size()) {
        // In an alignment fill: from the routine or data word before it.
        for (const Symbol& s : image.symbols())
            if ((s.function || s.size > 0) && s.address >= begin && s.address <= address) base = &s;
        // The name reaches only across the fill, up to the next 16-byte boundary. After a 9-byte
        // routine at 0x100, 0x10b is still given as routine+0xb, while 0x110 is counted from
        // entry_block_start.
        if (base && address >= align_up(end_of(*base), kRoutineAlignment)) base = nullptr;
    }
    // Outside the block an offset from its start would mean nothing, and below it the subtraction
    // would wrap round, so the bare address is given.
    if (!base && (address < begin || address >= begin + image.block_bytes().size())) return hex(address);
    std::string name = base ? base->name : "entry_block_start";
    std::uint64_t offset = address - (base ? base->address : begin);
    return offset ? name + "+" + hex(offset) : name;
}

std::string describe_address(const BlockImage& image, std::uint64_t address) {
    return symbolize(image, address) + " (" + hex(address) + ")";
}

std::string feature_label(std::uint8_t feature) {
    if (feature == FEATURE_NONE) return "-";
    for (entry::Feature f : entry::kAllFeatures)
        if (feature == static_cast<std::uint8_t>(f)) return entry::feature_name(f);
    // A value that no known feature has is shown as a number, so a message about such a record
    // still says what it holds.
    return hex(feature);
}

}  // namespace tools
