// The block checker passes the block as built and names each kind of damage
// done to a copy of it: broken patch sites, stray bytes, forbidden
// instructions and misplaced routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entry/patch_site_list.h"
#include "tools/block_check.h"
#include "tools/block_image.h"
#include "tools/disassembler.h"
#include "tools/site_places.h"

namespace {

using tools::BlockImage;

// Puts each finding on its own indented line for failure messages. An empty list gives "(none)",
// so a message about an expected finding that did not turn up still shows that the checker
// reported nothing at all.
std::string listing(const std::vector<tools::Finding>& findings) {
    std::string out;
    for (const auto& f : findings) out += "  " + tools::to_string(f) + "\n";
    return out.empty() ? "  (none)\n" : out;
}

// Reads the image from disk anew on each call, so damage done by one test cannot reach another. A
// load failure is recorded with ADD_FAILURE, which does not stop the test; callers must therefore
// assert on the returned optional before they dereference it.
std::optional<BlockImage> load_block() {
    std::string error;
    auto image = BlockImage::load(tools::default_block_path(), &error);
    if (!image) ADD_FAILURE() << error;
    return image;
}

// Gives the index of a line in kPatchSiteList, which is also the id that patch-site records carry;
// record_of, move_site and record_in all match on it. An unknown name fails the test but still
// returns 0, a valid index, so the caller carries on with the first line and its later messages
// may be about that one.
std::size_t line_of(std::string_view routine, std::string_view site) {
    for (std::size_t id = 0; id < entry::kPatchSiteCount; ++id)
        if (entry::kPatchSiteList[id].routine == routine && entry::kPatchSiteList[id].site == site) return id;
    ADD_FAILURE() << "no list line " << routine << "/" << site;
    return 0;
}

// Finds a record by its list id and returns a copy, so changing the result does not change the
// image; edit_records is the way to do that. If no record has the id, the test is failed and a
// zeroed record comes back.
entry::PatchSiteRecord record_of(const BlockImage& image, std::string_view routine, std::string_view site) {
    const std::size_t id = line_of(routine, site);
    for (const auto& rec : image.patch_sites())
        if (rec.id == id) return rec;
    ADD_FAILURE() << "no record for " << routine << "/" << site;
    return {};
}

// Overwrites bytes in place at an address of the block, which is turned into an offset by
// subtracting the block's start. Nothing is shifted and nothing is checked: the whole range must
// lie inside the block, and a replacement shorter than the instruction it covers leaves that
// instruction's tail behind, so callers pad to the same length.
void write(BlockImage& image, std::uint64_t address, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), image.block_bytes().begin() + (address - image.block_address()));
}

// The first instruction of `size` bytes in `routine`: a place to put a
// replacement of the same length without disturbing the rest of the sweep.
std::uint64_t instruction_of_size(const BlockImage& image, std::string_view routine, std::size_t size) {
    // The routine must exist in the image, because the symbol is dereferenced without a check.
    const tools::Symbol* r = image.symbol(routine);
    // A view into the image's own bytes, swept with the routine's real address so that the
    // instruction addresses it yields can go straight to write.
    std::span<const std::uint8_t> code(image.block_bytes().data() + (r->address - image.block_address()), r->size);
    for (const auto& ins : tools::Disassembler().sweep(code, r->address))
        if (ins.bytes.size() == size) return ins.address;
    // The test has already failed at this point. The routine's start is returned so that the
    // caller's write still lands inside the routine it named.
    ADD_FAILURE() << "no " << size << "-byte instruction in " << routine;
    return r->address;
}

// The address one past the routine's last byte, where its alignment fill begins if it has one.
// Tests also subtract from it to reach the last bytes of a routine. It follows the symbol's size,
// so a changed size moves it.
std::uint64_t end_of(const BlockImage& image, std::string_view routine) {
    const tools::Symbol* s = image.symbol(routine);
    return s->address + s->size;
}

// Rounds up to a multiple of 16 and leaves an aligned address as it is: 0x1001 gives 0x1010, and
// 0x1010 stays 0x1010, which means a fill of no bytes.
std::uint64_t fill_end(std::uint64_t address) { return (address + 15) & ~std::uint64_t{15}; }

// `length` bytes of multi-byte no-ops, the way an assembler pads to a
// boundary, led by one 0x90 when `lead` is set.
std::vector<std::uint8_t> nop_fill(std::size_t length, bool lead) {
    // Indexed by length: entry n is one no-op of n bytes, for n from 2 to 9. Entries 0 and 1 are
    // empty placeholders that keep the index equal to the length.
    static const std::vector<std::uint8_t> kNops[] = {
        {}, {}, {0x66, 0x90}, {0x0f, 0x1f, 0x00}, {0x0f, 0x1f, 0x40, 0x00}, {0x0f, 0x1f, 0x44, 0x00, 0x00},
        {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}, {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00},
        {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x66, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00}};
    std::vector<std::uint8_t> out;
    // The lead byte counts towards the length, so the result is still exactly as long as asked.
    // With `lead` set, the length must be at least 1, since the unsigned count would wrap below
    // zero.
    if (lead) out.push_back(0x90), --length;
    while (length > 0) {
        // Takes the longest no-op, 9 bytes, except when 10 remain: 9 would then leave a single
        // byte, which no multi-byte no-op can fill, so 8 is taken and 2 are left. A length of 19
        // becomes 9, 8 and 2; a length of 15 becomes 9 and 6.
        std::size_t n = length > 9 ? (length == 10 ? 8 : 9) : length;
        // Because of the split at 10, this can happen just when the count was 1 at the start of
        // the loop, as with a fill of one byte without a lead or of two bytes with one. The entry
        // for 1 is empty, so the result comes out a byte short, but the loop still ends.
        if (n < 2) ADD_FAILURE() << "no multi-byte no-op of " << n << " byte";
        out.insert(out.end(), kNops[n].begin(), kNops[n].end());
        length -= n;
    }
    return out;
}

// Pads the alignment fill after `routine` with no-ops.
void fill_with_nops(BlockImage& image, std::string_view routine, bool lead) {
    // The fill runs from the routine's end to the next 16-byte boundary, so the no-ops replace
    // exactly the bytes there and leave the next routine alone. With `lead` set, the routine must
    // not end on a boundary, as nop_fill needs a byte for the lead.
    const std::uint64_t from = end_of(image, routine);
    write(image, from, nop_fill(fill_end(from) - from, lead));
}

// The 8-byte stub of vector `v` in its run.
std::uint64_t vector_stub(const BlockImage& image, unsigned v) {
    // Two runs of 8-byte stubs split the vectors: 0x20 to 0xea in the first, 0xeb and up in the
    // second. Vector 0x80 is at 8 * 0x60 = 0x300 in the first run, and 0xff at 8 * 0x14 = 0xa0 in
    // the second, the offsets the stub tests expect. Vectors below 0x20 have no stub here, and the
    // unsigned subtraction would wrap for them.
    return v <= 0xea ? image.address_of("device_vector_stubs") + 8 * (v - 0x20)
                     : image.address_of("high_vector_stubs") + 8 * (v - 0xeb);
}

// Clears the low six bits, giving the start of the 64-byte line that holds the symbol: 0x1234
// gives 0x1200. It lets a test reach bytes that come before a symbol in its line.
std::uint64_t line_start(const BlockImage& image, std::string_view symbol) {
    return image.address_of(symbol) & ~std::uint64_t{63};
}

// A rel32 instruction at `at`: `opcode` bytes, then the displacement to `to`.
void write_rel32(BlockImage& image, std::uint64_t at, std::vector<std::uint8_t> opcode, std::uint64_t to) {
    // The processor adds the displacement to the address of the next instruction, hence the opcode
    // length plus 4. A call (e8) placed 7 bytes after a symbol S and aimed at S+5 has its next
    // instruction at S+12, so the displacement is -7, stored as f9 ff ff ff. The displacement must
    // be the instruction's last field, and the target must be within signed 32-bit reach.
    const auto rel = static_cast<std::uint32_t>(to - (at + opcode.size() + 4));
    // Appends the displacement with its lowest byte first, as x86 stores it. `opcode` was passed
    // by value, so the caller's vector does not grow.
    for (int i = 0; i < 4; ++i) opcode.push_back(static_cast<std::uint8_t>(rel >> (8 * i)));
    write(image, at, opcode);
}

// The smallest int serves as a marker because no real count of instructions comes near it.
// move_site tests for it before doing any arithmetic, so it is not added to an index.
constexpr int kToRoutineStart = std::numeric_limits<int>::min();

// Moves the site `routine`/`site` by `instructions` whole instructions
// (negative: towards the routine's start; kToRoutineStart: to its first
// byte), the instructions it passes shifting the other way, and its record
// with it: the site now stands on the other side of its neighbours, with
// every byte still in the routine.
void move_site(BlockImage& image, std::string_view routine, std::string_view site, int instructions) {
    // Works on a copy of the records, and the image sees the new place once they are set at the
    // end. The asserts below leave just this function: the calling test goes on, with the block's
    // bytes and records as they were.
    const std::size_t id = line_of(routine, site);
    auto records = image.patch_sites();
    auto rec = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
    ASSERT_NE(rec, records.end());
    // The routine is looked up by the address of the site, and its extent bounds the move: no byte
    // outside it is touched.
    const tools::Symbol* holder = image.function_at(rec->place);
    ASSERT_NE(holder, nullptr);
    auto& block = image.block_bytes();
    const std::uint64_t base = image.block_address();
    std::span<const std::uint8_t> code(block.data() + (holder->address - base), holder->size);
    std::vector<std::uint64_t> starts;  // instruction starts of the routine, outside the site
    // The site's own no-ops are left out, so that one step always passes a whole neighbouring
    // instruction and does not stop inside the site.
    for (const auto& ins : tools::Disassembler().sweep(code, holder->address))
        if (ins.address < rec->place || ins.address >= rec->place + rec->length) starts.push_back(ins.address);
    // The routine's end counts as one more start. It gives a site at the very end something to
    // find below, and it lets a site be moved behind the last instruction.
    starts.push_back(holder->address + holder->size);
    const auto first_after = std::find_if(starts.begin(), starts.end(), [&](std::uint64_t a) { return a >= rec->place; });
    const std::ptrdiff_t from = first_after - starts.begin();
    // With starts A, B, C, D and the end, and the site between B and C, `from` is 2, the index of
    // C. A step of -1 gives 1, so the site will begin where B began; a step of 1 gives 3, so the
    // site will end where D begins. The marker for the routine's start gives 0.
    const std::ptrdiff_t to = instructions == kToRoutineStart ? 0 : from + instructions;
    // The index must name an entry of `starts`; a step past either edge of the routine fails here,
    // before any byte has moved.
    ASSERT_TRUE(to >= 0 && to < static_cast<std::ptrdiff_t>(starts.size())) << "no room to move " << site;
    auto at = [&](std::uint64_t a) { return block.begin() + (a - base); };
    // Either way the rotation exchanges two adjacent stretches and keeps the total length. Bytes
    // move exactly as they are: a relative branch among the passed instructions keeps its old
    // displacement, so its target shifts with it. That can add other findings, which is why the
    // tests look for the one about the site.
    if (to < from) {
        // [passed][site] -> [site][passed]
        std::rotate(at(starts[to]), at(rec->place), at(rec->place + rec->length));
        // The site now begins where the first of the passed instructions began.
        rec->place = starts[to];
    } else {
        // [site][passed] -> [passed][site]
        std::rotate(at(rec->place), at(rec->place + rec->length), at(starts[to]));
        // The passed instructions have moved down by the site's length, so the site ends at the
        // start of the next unpassed instruction, and its place is that address less its own
        // length.
        rec->place = starts[to] - rec->length;
    }
    // Puts the new place into the image. The order of the records is not changed, even if the site
    // has moved past another one.
    image.set_patch_sites(records);
}

// Edits a copy of all records and hands the whole list back, leaving the block's bytes alone. The
// result is a mismatch between records and bytes. `edit` is a plain function pointer, so the
// lambdas passed in cannot capture anything.
void edit_records(BlockImage& image, void (*edit)(std::vector<entry::PatchSiteRecord>&)) {
    auto records = image.patch_sites();
    edit(records);
    image.set_patch_sites(records);
}

// The block as built, with its alignment fills turned into no-ops.
TEST(BlockCheck, NoOpFillsPass) {
    auto image = load_block();
    ASSERT_TRUE(image);
    // Covers both accepted shapes of a no-op fill: one led by a single 0x90 and, on the next line,
    // one of multi-byte no-ops alone. Two single no-ops in front are refused, as the
    // FillLedByTwoNops row shows.
    fill_with_nops(*image, "return_to_user_isolated", true);
    fill_with_nops(*image, "ldt_stack_return", false);
    auto findings = tools::check_block(*image);
    EXPECT_TRUE(findings.empty()) << listing(findings);
}

// One way to break the block and the findings it must cause. The words inside one entry must all
// stand in the same finding; separate entries may be met by different findings or by the same one.
struct Damage {
    // Also becomes part of the GoogleTest name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    // Gets a freshly loaded image. Being a plain function pointer, it takes lambdas without
    // captures, which is why they look up every address from the image they are given.
    void (*apply)(BlockImage&);
    // Each entry: words that one finding must hold together.
    std::vector<std::vector<std::string>> expected;
};

// The expected words are substrings of the finding's text. Many stop at "+0x", leaving the offset
// open so that a change of layout does not break the row; a full offset is written where the
// damage itself fixes it. Rows that change just a symbol's address or size leave the bytes alone,
// which tests the placement rules without making the code undecodable. Rows that write bytes
// mostly keep instruction lengths, so that the sweep stays in step after them.
const Damage kDamages[] = {
    {"RunByteChanged",
     [](BlockImage& im) { write(im, record_of(im, "syscall64_entry", "before_dispatch").place + 3, {0xcc}); },
     {{"[patch-site] syscall64_entry/before_dispatch at syscall64_entry+0x", "holds `int3` (cc)", "expected 90"}}},
    {"SkipDisplacementChanged",
     [](BlockImage& im) { write(im, record_of(im, "return_to_user", "spec_ctrl_user").place + 1, {25}); },
     {{"[patch-site] return_to_user/spec_ctrl_user at return_to_user", "found `jmp", "(eb 19)",
       "expected the skip-jump eb 0x18 over 24 bytes"}}},
    {"RecordPointsAtAnotherLine",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { recs[3].id = 5; }); },
     {{"[patch-site] syscall64_entry/user_table at syscall64_entry+0x", "kind is run, the list says skip"},
      {"list line 3 (syscall64_entry/before_dispatch) has 0 site(s)"},
      {"list line 5 (syscall64_entry/user_table) has 2 site(s)"}}},
    {"RecordDropped",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { recs.erase(recs.begin() + 8); }); },
     {{"list line 8 (frame_save_by_call/before_return) has 0 site(s)"}}},
    {"RecordsOutOfOrder",
     [](BlockImage& im) { edit_records(im, [](auto& recs) { std::swap(recs[1], recs[2]); }); },
     {{"syscall64_entry/kernel_table_run", "expected block order"},
      {"syscall64_entry/kernel_table_run (id 1) follows", "expected the order of the list"}}},
    {"RunTargetLost",
     [](BlockImage& im) {
         // Records that have a target lose it; a zero target means there is none. The feature that
         // needs one is then left with nowhere to jump.
         edit_records(im, [](auto& recs) {
             for (auto& r : recs)
                 if (r.target) r.target = 0;
         });
     },
     {{"return_to_user/isolated_jump", "feature table_isolation needs a target"}}},
    {"RunTargetInsideRoutine",
     [](BlockImage& im) {
         // Moves existing targets one byte on, so that they still lie inside the routine but no
         // longer on its first byte. Zero is skipped, since adding 1 to it would invent a target.
         edit_records(im, [](auto& recs) {
             for (auto& r : recs)
                 if (r.target) r.target += 1;
         });
     },
     {{"return_to_user/isolated_jump", "return_to_user_isolated+0x1", "is not the start of a routine"}}},
    {"KernelTableRunPastTheAnd",
     [](BlockImage& im) { move_site(im, "syscall64_entry", "kernel_table_run", 1); },
     {{"[site-place] syscall64_entry/kernel_table_run at syscall64_entry+0x",
       "rule `directly before: movq %cr3, %rsp`", "found `andq $0xffffffffffffe7ff, %rsp` (48 81 e4 ff e7 ff ff)"},
      {"[site-place] syscall64_entry/kernel_table_run", "rule `directly after: andq $0xffffffffffffe7ff, %rsp`",
       "found `movq %rsp, %cr3` (0f 22 dc)"}}},
    {"FrameSaveRunBeforeTheFramePush",
     [](BlockImage& im) { move_site(im, "frame_save_by_call", "before_return", kToRoutineStart); },
     {{"[site-place] frame_save_by_call/before_return at frame_save_by_call (0x",
       "rule `directly before: xorl %r15d, %r15d`", "found the start of frame_save_by_call"},
      {"[site-place] frame_save_by_call/before_return", "rule `directly after: jmp common_return_target`",
       "found `pushq %rsi` (56)"}}},
    {"SkipLandsOnTheWrongPop",
     [](BlockImage& im) {
         // The fast return's two pops swapped: the table switch's skip-jump
         // now lands on the pop of RSP instead of the pop of RDI.
         const auto skip = record_of(im, "syscall64_entry", "user_table");
         // A skip-jump lands at its place, plus its own 2 bytes (`length`), plus the bytes it
         // jumps over (`over`). An eb 0x18 thus lands 26 bytes after its place. 5f pops RDI and 5c
         // pops RSP, each one byte long, so the swap keeps all later instructions where they were.
         write(im, skip.place + skip.length + skip.over, {0x5c, 0x5f});
     },
     {{"[site-place] syscall64_entry/user_table at syscall64_entry+0x", "rule `the skip-jump lands on: popq %rdi`",
       "found `popq %rsp` (5c)"}}},
    {"StrayByteInUnusedSpace",
     [](BlockImage& im) { write(im, im.block_address() + tools::kBlockSize / 2, {0x00}); },
     {{"[fill] 1 byte(s) other than 0xcc in unused space", "at entry_block_start+0x100000", "found 00", "expected cc"}}},
    {"ReturnInFill",
     [](BlockImage& im) { write(im, end_of(im, "return_to_user_isolated"), {0xc3}); },
     {{"[fill] alignment fill after return_to_user_isolated", "holds `ret", "(c3) at return_to_user_isolated+0x"}}},
    {"FillLedByTwoNops",
     [](BlockImage& im) {
         // The fill's start is needed twice: for the extra 0x90, and for the length of what
         // follows it.
         const std::uint64_t from = end_of(im, "return_to_user_isolated");
         write(im, from, {0x90});
         // Starts one byte later and is one byte shorter, so it ends on the same boundary, and its
         // own lead is the second 0x90 in a row. The fill is thus wrong in just one respect.
         write(im, from + 1, nop_fill(fill_end(from) - from - 1, true));
     },
     {{"[fill] alignment fill after return_to_user_isolated", "holds `nop` (90) at return_to_user_isolated+0x"}}},
    {"NoOpFillCrossesBoundary",
     [](BlockImage& im) {
         // After the block's last routine, so that the no-op runs on into unused space.
         const std::uint64_t from = end_of(im, tools::block_functions(im).back()->name);
         // One byte more than the fill holds. No piece from nop_fill is shorter than 2 bytes here,
         // so the last one starts before the boundary and ends one byte past it.
         write(im, from, nop_fill(fill_end(from) - from + 1, false));
     },
     {{"[fill] alignment fill after ", "crosses the 16-byte boundary"}}},
    {"Sti",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0xfb}); },
     {{"[instruction] sti at return_to_kernel+0x", "`sti` (fb)", "enable interrupts"}}},
    {"Popf",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0x9d}); },
     {{"[instruction] popf at return_to_kernel+0x", "(9d)",
       "the only POPF of the block is the flags reset of sysenter32_entry"}}},
    {"PopfOfAConstantWithIf",
     // The flags reset pushes -1 (IF set) for its POPFQ.
     [](BlockImage& im) { write(im, im.address_of("sysenter32_flags_reset") + 1, {0xff}); },
     {{"[instruction] popf at sysenter32_flags_reset+0x2", "(9d)", "enable interrupts"}}},
    {"FallThroughTargetMoved",
     [](BlockImage& im) { im.set_symbol_address("sysret32_exit", im.address_of("sysret32_exit") + 16); },
     {{"[placement] syscall32_entry falls into sysret32_exit", "after a fill of no-ops"}}},
    {"LockPrefix",
     [](BlockImage& im) { write(im, instruction_of_size(im, "ldt_stack_return", 4), {0xf0, 0x48, 0xff, 0x00}); },
     {{"[instruction] LOCK prefix at ldt_stack_return+0x", "`lock incq (%rax)` (f0 48 ff 00)"}}},
    {"XchgWithMemory",
     [](BlockImage& im) { write(im, instruction_of_size(im, "ldt_stack_return", 4), {0x48, 0x87, 0x00, 0x90}); },
     {{"[instruction] xchg with memory at ldt_stack_return+0x", "(48 87 00)"}}},
    {"IndirectJump",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 2), {0xff, 0xe0}); },
     {{"[instruction] indirect or far branch at return_to_kernel+0x", "(ff e0)", "direct and relative"}}},
    {"IndirectCallThroughMemory",
     [](BlockImage& im) { write(im, instruction_of_size(im, "ldt_stack_return", 4), {0xff, 0x54, 0x24, 0x08}); },
     {{"[instruction] indirect or far branch at ldt_stack_return+0x", "(ff 54 24 08)"}}},
    {"RdmsrInTheCommonExceptionEntry",
     [](BlockImage& im) { write(im, instruction_of_size(im, "common_exception_entry", 2), {0x0f, 0x32}); },
     {{"[performance] common_exception_entry reads an MSR at common_exception_entry+0x", "`rdmsr` (0f 32)"}}},
    {"GsBasePathJumpsIntoTheMsrPath",
     [](BlockImage& im) {
         // The path's closing jump (eb, just before the MSR path) loses its
         // displacement and runs on into the MSR path's RDMSR.
         const auto skip = record_of(im, "preserving_entry", "gs_base_insns");
         // The last byte that the skip-jump passes over is the displacement of the short jump that
         // closes the path. With 0 there, that jump goes to the instruction right after it, which
         // is where the skip-jump lands: the MSR path.
         write(im, skip.place + skip.length + skip.over - 1, {0x00});
     },
     {{"[performance] preserving_entry/gs_base_insns: the path that gs_base_insns opens at preserving_entry+0x",
       "reads an MSR at preserving_entry+0x", "`rdmsr` (0f 32)"}}},
    {"FlagsResetInLine",
     [](BlockImage& im) {
         // The jump to sysret32_exit before the reset becomes no-ops: the
         // dispatch's return now falls into the reset.
         write(im, im.address_of("sysenter32_flags_reset") - 5, {0x0f, 0x1f, 0x44, 0x00, 0x00});
     },
     {{"[performance] the flags reset sysenter32_flags_reset at sysenter32_flags_reset",
       "where nothing falls into it; the instruction before it is `nopl"}}},
    {"FlagsResetReachedByAJump",
     [](BlockImage& im) {
         // The flags test's short jnz (75) becomes a short jmp (eb): every
         // caller runs the reset.
         const std::uint64_t reset = im.address_of("sysenter32_flags_reset");
         // The jnz is found by sweeping the routine and comparing branch targets, so the test
         // needs no fixed offset for it.
         const tools::Symbol* entry = im.symbol("sysenter32_entry");
         std::span<const std::uint8_t> code(im.block_bytes().data() + (entry->address - im.block_address()), entry->size);
         bool found = false;
         for (const auto& ins : tools::Disassembler().sweep(code, entry->address))
             if (ins.target == reset && ins.bytes.size() == 2 && ins.bytes[0] == 0x75) {
                 // Just the opcode changes. The displacement byte after it stays, so the jump goes
                 // to the same place, now without a condition.
                 write(im, ins.address, {0xeb});
                 found = true;
             }
         // If nothing matched, the image would be undamaged and the missing finding would seem to
         // be the checker's doing. This names the real cause.
         EXPECT_TRUE(found) << "no short jnz to sysenter32_flags_reset";
     },
     {{"[performance] the flags reset sysenter32_flags_reset", "reached by one conditional branch of the flags test",
       "found 1 branch(es) to it: `jmp sysenter32_flags_reset` (eb"}}},
    {"UndecodableByte",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0x06}); },
     {{"[instruction] bytes that do not decode at return_to_kernel+0x", "`.byte 0x06`", "inside return_to_kernel"}}},
    {"RunOneByteShort",
     [](BlockImage& im) {
         // The 7-byte run before SYSRETQ assembled one byte short: SYSRETQ
         // one byte early, a stray no-op after it.
         const auto run = record_of(im, "syscall64_entry", "before_sysret");
         // Byte 6 is the last of the 7-byte run. The 3-byte SYSRETQ starts there instead of at
         // byte 7, and the no-op covers the byte this frees at the end, so the four bytes written
         // end where SYSRETQ ended before.
         write(im, run.place + 6, {0x48, 0x0f, 0x07, 0x90});
     },
     {{"[patch-site] syscall64_entry/before_sysret at syscall64_entry+0x",
       "a run of 7 single-byte no-ops holds `sysretq` (48 0f 07) at syscall64_entry+0x", "expected 90"}}},
    {"UnlistedRun",
     // Two single-byte no-ops where return_to_kernel's 2-byte pop of r8
     // stood: a run the patcher does not know.
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 2) + 10, {0x90, 0x90}); },
     {{"[patch-site] `nop` (90) at return_to_kernel+0x", "lies in no site of the list"}}},
    {"StubOneByteLonger",
     [](BlockImage& im) {
         // A byte more of code in a stub, over the first byte of its fill.
         write(im, end_of(im, "exception_stub_e05"), {0x90});
         // The added byte counts as code once the symbol's size includes it, taking the stub from
         // 27 bytes to 28. Without this it would be a lone 0x90 in the fill.
         im.set_symbol_size("exception_stub_e05", im.symbol("exception_stub_e05")->size + 1);
     },
     {{"[stubs] exception_stub_e05 is 28 bytes of code, expected 27"}}},
    {"LdtStackReturnOffItsBoundary",
     [](BlockImage& im) { im.set_symbol_address("ldt_stack_return", im.address_of("ldt_stack_return") - 4); },
     {{"[alignment] ldt_stack_return starts at", "expected a 16-byte boundary"},
      {"[placement] iret_instruction must run straight into ldt_stack_return"}}},
    {"RoutineOffAlignment",
     [](BlockImage& im) { im.set_symbol_address("frame_save_by_call", im.address_of("frame_save_by_call") + 4); },
     {{"[alignment] frame_save_by_call starts at", "expected a 16-byte boundary"}}},
    {"IretBranchOffTarget",
     [](BlockImage& im) { write(im, end_of(im, "iret_exit_check") - 1, {0x03}); },
     {{"[placement] the branch of iret_exit_check at iret_exit_check+0x", "just past the 2 bytes of iret_instruction"}}},
    {"UserReturnWithoutUd2",
     [](BlockImage& im) { write(im, end_of(im, "return_to_user") - 2, {0x90, 0x90}); },
     {{"[placement] return_to_user must end with ud2", "`nop`"}}},
    {"IsolatedReturnNotNext",
     [](BlockImage& im) {
         // The symbol moves but the bytes do not. The 16 bytes between the end of return_to_user
         // and the new address are therefore the isolated return's own first instructions, and the
         // finding quotes them, not a fill.
         im.set_symbol_address("return_to_user_isolated", im.address_of("return_to_user_isolated") + 16);
     },
     {{"[placement] return_to_user_isolated starts at", "directly after return_to_user's final ud2, with no fill",
       "the bytes between are [41 5f"}}},

    {"IsolatedReturnAfterAFill",
     // return_to_user ending two bytes earlier leaves its UD2 as bytes
     // between the two, where an alignment fill would stand.
     [](BlockImage& im) { im.set_symbol_size("return_to_user", im.symbol("return_to_user")->size - 2); },
     {{"[placement] return_to_user_isolated starts at", "with no fill between; the bytes between are [0f 0b]"}}},
    // The gadgets, the kernel data selector word and their lines.
    {"FenceNotFirst",
     [](BlockImage& im) { im.set_symbol_address("fence_jump_gadget", im.address_of("fence_jump_gadget") + 16); },
     {{"[placement] fence_jump_gadget starts at", "expected the block's first byte"}}},
    {"FenceWithoutLfence",
     [](BlockImage& im) { write(im, im.address_of("fence_jump_gadget") + 2, {0x0f, 0x1f, 0x00}); },
     {{"[placement] fence_jump_gadget at fence_jump_gadget+0x2", "found `nopl (%rax)` (0f 1f 00)",
       "expected `lfence` of 3 byte(s)"}}},
    {"FenceLineStrayByte",
     [](BlockImage& im) { write(im, im.address_of("fence_jump_gadget") + 0x30, {0x90}); },
     {{"[fill] the rest of fence_jump_gadget's 64-byte line", "the first at entry_block_start+0x30", "found 90"}}},
    {"SelectorWordValue",
     [](BlockImage& im) { write(im, im.address_of("kernel_data_selector_word"), {0x10, 0x00}); },
     {{"[placement] kernel_data_selector_word at kernel_data_selector_word", "holds 10 00, expected 18 00"}}},
    {"SelectorWordMoved",
     [](BlockImage& im) {
         // Still in the same 64-byte line but no longer its first two bytes, so it is the exact
         // position that is tested.
         im.set_symbol_address("kernel_data_selector_word", im.address_of("kernel_data_selector_word") + 16);
     },
     {{"[placement] kernel_data_selector_word is 2 bytes at", "the first two of the block's second 64-byte line"}}},
    {"SelectorWordLineStrayByte",
     [](BlockImage& im) { write(im, im.address_of("kernel_data_selector_word") + 0x3f, {0x00}); },
     {{"[fill] the rest of kernel_data_selector_word's 64-byte line", "found 00"}}},
    {"SelectorWordRead",
     [](BlockImage& im) {
         // An 8-byte instruction gives room for a 7-byte load, 48 8b 05 and a 4-byte displacement,
         // plus one byte of padding. write_rel32 suits it because a RIP-relative operand is also
         // counted from the end of the instruction.
         const std::uint64_t at = instruction_of_size(im, "ldt_stack_return", 8);
         write_rel32(im, at, {0x48, 0x8b, 0x05}, im.address_of("kernel_data_selector_word"));
         // Fills the eighth byte, which would otherwise be the tail of the old instruction and
         // throw the sweep out of step.
         write(im, at + 7, {0x90});
     },
     {{"[instruction] `movq", "(48 8b 05", "at ldt_stack_return+0x", "refers to kernel_data_selector_word"}}},
    {"DropReturnMoved",
     [](BlockImage& im) { im.set_symbol_address("drop_return_gadget", im.address_of("drop_return_gadget") - 4); },
     {{"[placement] drop_return_gadget starts at", "(block start with bits 2, 8, 14 and 20 set)"}}},
    {"DropReturnByAdd",
     [](BlockImage& im) { write(im, im.address_of("drop_return_gadget"), {0x48, 0x83, 0xc4, 0x08, 0x90}); },
     {{"[placement] drop_return_gadget at drop_return_gadget", "found `addq $8, %rsp` (48 83 c4 08)",
       "expected `leaq 8(%rsp), %rsp`"}}},
    {"CallTrapCallsElsewhere",
     [](BlockImage& im) {
         // Offset 5 is the gadget's return instruction, behind its 5-byte LEA. The call still
         // reaches the right gadget but skips the stack adjustment, so a check for the gadget
         // alone would not notice.
         write_rel32(im, im.address_of("call_trap_gadget"), {0xe8}, im.address_of("drop_return_gadget") + 5);
     },
     {{"[placement] call_trap_gadget at call_trap_gadget", "(e8 f9 ff ff ff)", "expected `callq drop_return_gadget`"}}},
    {"CallTrapApartFromDropReturn",
     [](BlockImage& im) { im.set_symbol_address("call_trap_gadget", im.address_of("call_trap_gadget") + 1); },
     {{"[placement] drop_return_gadget must run straight into call_trap_gadget"}}},
    {"ByteAfterCallTrap",
     [](BlockImage& im) { write(im, end_of(im, "call_trap_gadget") + 0x1000, {0xc3}); },
     {{"[fill] the block after call_trap_gadget", "found c3 (as code `retq` (c3))"}}},
    {"ByteBeforeDropReturn",
     [](BlockImage& im) { write(im, im.address_of("drop_return_gadget") - 1, {0x90}); },
     {{"[fill] the bytes of drop_return_gadget's line before it", "found 90"}}},
    // Returns: one plain return, drop_return_gadget's.
    {"SecondReturn",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0xc3}); },
     {{"[instruction] return instruction at return_to_kernel+0x", "the only one allowed is drop_return_gadget's"}}},
    {"NoReturn",
     [](BlockImage& im) { write(im, im.address_of("drop_return_gadget") + 5, {0xcc}); },
     {{"[instruction] drop_return_gadget holds 0 plain return instruction(s)"},
      {"drop_return_gadget at drop_return_gadget+0x5", "found `int3` (cc), expected `retq`"}}},
    {"FarReturn",
     [](BlockImage& im) { write(im, instruction_of_size(im, "return_to_kernel", 1), {0xcb}); },
     {{"[instruction] far return at return_to_kernel+0x", "(cb)"}}},
    // branch_history_overwrite and null_routine.
    {"HistoryPieceMoved",
     [](BlockImage& im) { im.set_symbol_address("history_loop_piece", im.address_of("history_loop_piece") + 1); },
     {{"[placement] history_loop_piece starts at history_loop_piece", "(branch_history_overwrite's first 64-byte "
                                                                      "line + 142)"}}},
    {"HistoryNoOpReplaced",
     [](BlockImage& im) { write(im, im.address_of("history_loop_piece") + 7, {0xcc}); },
     {{"[placement] branch_history_overwrite at history_loop_piece+0x7", "found `int3` (cc), expected `nop`"}}},
    {"HistoryOuterBranchElsewhere",
     [](BlockImage& im) { write(im, im.address_of("history_loop_piece") + 17, {0xbc}); },
     {{"[placement] branch_history_overwrite at history_loop_piece+0x10", "(75 bc)",
       "expected `jne history_call_piece`"}}},
    {"HistoryReturnElsewhere",
     [](BlockImage& im) {
         // The jump starts 5 bytes into the piece. It keeps its opcode and length and misses its
         // target by one byte, so the comparison must be with the routine's exact start.
         const std::uint64_t at = im.address_of("history_call_piece") + 5;
         write_rel32(im, at, {0xe9}, im.address_of("common_return_target") + 1);
     },
     {{"[placement] branch_history_overwrite at history_call_piece+0x5", "expected `jmp common_return_target`"}}},
    {"HistoryInt3Replaced",
     [](BlockImage& im) { write(im, line_start(im, "history_call_piece") + 3, {0x90}); },
     {{"[fill] branch_history_overwrite's INT3 between its pieces", "found 90"}}},
    {"NullRoutineReturnsElsewhere",
     [](BlockImage& im) {
         // The jump is well formed and goes to the start of a real routine; it is the choice of
         // target that must be caught.
         write_rel32(im, im.address_of("null_routine"), {0xe9}, im.address_of("branch_history_overwrite"));
     },
     {{"[placement] null_routine at null_routine", "expected `jmp common_return_target`"}}},
    {"ByteAfterNullRoutine",
     [](BlockImage& im) { write(im, end_of(im, "null_routine") + 0x40, {0x00}); },
     {{"[fill] the block from the end of null_routine to drop_return_gadget", "found 00"}}},
    // Entry pads.
    {"RoutineOffItsLineByte",
     [](BlockImage& im) { im.set_symbol_address("null_routine", im.address_of("null_routine") + 16); },
     {{"[placement] null_routine starts at", "byte 48 of its 64-byte line, expected byte 32"},
      {"[placement] null_routine must follow directly its 16-byte entry pad null_routine_entry_pad, found at",
       "with 16 bytes"}}},
    {"PadOffBoundary",
     [](BlockImage& im) {
         // Pad and routine move together, so the pad still stands directly before its routine.
         // This sets the boundary rule apart from the adjacency rule, which RoutineOffItsLineByte
         // breaks by moving the routine alone.
         for (const char* name : {"null_routine_entry_pad", "null_routine"})
             im.set_symbol_address(name, im.address_of(name) + 8);
     },
     {{"[placement] null_routine_entry_pad starts at", "expected a 16-byte boundary"},
      {"[placement] null_routine_entry_pad at", "is not the 16-byte run null_routine/entry_pad of the list"}}},
    {"BranchIntoPad",
     [](BlockImage& im) { write(im, im.address_of("branch_history_overwrite") + 15, {0xe0}); },
     {{"[placement] `jmp", "(eb e0)", "at branch_history_overwrite+0xe", "lands in branch_history_overwrite_entry_pad"}}},
    {"FallThroughIntoPad",
     [](BlockImage& im) {
         // The routine before the pad loses its final SYSRET to a no-op and
         // no-ops fill the bytes up to the pad: it then runs on into it.
         const std::uint64_t end = end_of(im, "syscall32_refuse_entry");
         // Replaces the last two bytes of the routine with a single 2-byte no-op, which becomes
         // the last instruction that the finding quotes.
         write(im, end - 2, nop_fill(2, false));
         // No-ops up to the pad are needed as well: INT3 bytes left in between would stop the
         // fall-through that the test wants.
         write(im, end, nop_fill(im.address_of("branch_history_overwrite_entry_pad") - end, false));
     },
     {{"[placement] syscall32_refuse_entry ends in `nop", "runs on into branch_history_overwrite_entry_pad"}}},
    {"EntryPaddedRoutineOffItsLineByte",
     [](BlockImage& im) { im.set_symbol_address("set_user_gs_selector", im.address_of("set_user_gs_selector") + 16); },
     {{"[placement] set_user_gs_selector starts at", "byte 32 of its 64-byte line, expected byte 16"}}},
    {"EntryPadApartFromItsRoutine",
     [](BlockImage& im) {
         // Moves the pad and leaves the routine, the reverse of RoutineOffItsLineByte. The gap
         // this opens is as long as the pad itself.
         im.set_symbol_address("set_user_gs_selector_entry_pad", im.address_of("set_user_gs_selector_entry_pad") - 16);
     },
     {{"[placement] set_user_gs_selector must follow directly its 16-byte entry pad"}}},
    {"StdOutsideNmiEntry",
     [](BlockImage& im) { write(im, record_of(im, "syscall64_entry", "before_dispatch").place, {0xfd}); },
     {{"[instruction] std at syscall64_entry+0x", "the only STD of the block is nmi_entry's"}}},
    {"NmiFlagClearedBeforeItsStd",
     [](BlockImage& im) {
         // The exit window's two steps swapped: for one instruction the flag
         // reads 0 with DF clear, and a nested NMI there is taken for a first.
         const tools::Symbol* nmi = im.symbol("nmi_entry");
         // The exit window is addressed from the routine's end, so changes earlier in the routine
         // do not disturb this row.
         const std::uint64_t end = nmi->address + nmi->size;
         // The store of 0 takes 9 bytes and the STD one, so the ten bytes written end two bytes
         // before the routine does and its last two bytes stay. The count of STD instructions is
         // still 1; their order is all that is wrong.
         write(im, end - 12, {0x48, 0xc7, 0x44, 0x24, 0x28, 0, 0, 0, 0, 0xfd});
     },
     {{"[instruction] nmi_entry must end with its exit window", "1 STD(s)"}}},
    {"RerunRegionPastItsLimit",
     [](BlockImage& im) { im.set_symbol_address("nmi_rerun_limit", im.address_of("nmi_rerun_limit") + 2); },
     {{"[placement] the rerun region nmi_rerun_point", "must end where nmi_rerun_limit", "starts"}}},
    {"RecoveryApartFromTheMainPath",
     [](BlockImage& im) {
         // Opens a 16-byte gap between the two symbols while the code itself stays contiguous, so
         // it is the symbols' adjacency that is tested.
         im.set_symbol_address("set_user_gs_selector_recovery", im.address_of("set_user_gs_selector_recovery") + 16);
     },
     {{"[placement] set_user_gs_selector must run straight into set_user_gs_selector_recovery"}}},
    // The descriptor-table stubs.
    {"VectorStubPushesAnotherVector",
     [](BlockImage& im) { write(im, vector_stub(im, 0x80) + 1, {0x81}); },
     {{"[stubs] the stub of vector 0x80 at device_vector_stubs+0x300", "6a 81 e9", "expected 6a 80"}}},
    {"VectorStubJumpsToTheOtherBody",
     [](BlockImage& im) { write_rel32(im, vector_stub(im, 0x30) + 2, {0xe9}, im.address_of("high_vector_common")); },
     {{"[stubs] the stub of vector 0x30", "expected 6a 30 (push of the vector), e9 to device_interrupt_common"}}},
    {"HighVectorStubWithoutItsInt3",
     [](BlockImage& im) { write(im, vector_stub(im, 0xff) + 7, {0x90}); },
     {{"[stubs] the stub of vector 0xff at high_vector_stubs+0xa0", "6a ff e9", "90, expected"}}},
    {"VectorRunFillNotTwoNoOps",
     [](BlockImage& im) { write(im, end_of(im, "device_vector_stubs") + 1, {0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc}); },
     {{"[stubs] the fill after device_vector_stubs", "expected one 1-byte and one 7-byte no-op"}}},
    {"StubCallsAnotherHandler",
     [](BlockImage& im) {
         // Opcode and length stay the same and the target is another real handler, so the finding
         // depends on comparing the call's target with the handler of this very stub.
         write_rel32(im, im.address_of("exception_stub_e05") + 0x11, {0xe8}, im.address_of("exception_handler_e06"));
     },
     {{"[stubs] exception_stub_e05 instruction 8", "call", "expected e8... to exception_handler_e05"}}},
    {"StubWithoutCld",
     [](BlockImage& im) { write(im, im.address_of("system_vector_stub_s07") + 3, {0x90}); },
     {{"[stubs] system_vector_stub_s07 instruction 3", "`nop` (90), expected fc"}}},
    {"CodeStubLeavesTheCodeInTheSlot",
     [](BlockImage& im) { write(im, im.address_of("high_vector_common") + 0x14, std::vector<std::uint8_t>(9, 0x90)); },
     {{"[stubs] high_vector_common instruction 8", "expected 48 c7 44 24 78 ff ff ff ff"}}},
    {"KernelCopyStubCopiesFromTheWrongWord",
     [](BlockImage& im) { write(im, im.address_of("exception_stub_e15") + 0x11, {0xff, 0x74, 0x24, 0x20}); },
     {{"[stubs] exception_stub_e15 instruction 8", "(ff 74 24 20), expected ff 74 24 28"}}},
    {"SplitStubBranchesIntoTheKernelRoad",
     [](BlockImage& im) { write(im, im.address_of("exception_stub_e20") + 0xb, {0x75, 0x00}); },
     {{"[stubs] exception_stub_e20 instruction 6", "expected 75... to its instruction 11"}}},
    {"SplitStubKernelRoadLeavesThroughTheCommonExit",
     [](BlockImage& im) {
         // The target is an exit that other stubs may use, so the jump is wrong just for this road
         // of this stub. The finding has to come from the stub's own expected shape.
         write_rel32(im, im.address_of("exception_stub_e18") + 0x1a, {0xe9}, im.address_of("common_exception_return"));
     },
     {{"[stubs] exception_stub_e18 instruction 10", "expected e9... to preserving_exit"}}},
    {"PreservingCodeStubThroughTheCommonEntry",
     [](BlockImage& im) {
         // Redirects the stub's entry call and leaves the rest of it alone, the counterpart of the
         // preceding row, which redirects an exit.
         write_rel32(im, im.address_of("exception_stub_e21") + 4, {0xe8}, im.address_of("common_exception_entry"));
     },
     {{"[stubs] exception_stub_e21 instruction 4", "expected e8... to preserving_entry"}}},
    {"BodyOffItsBoundary",
     [](BlockImage& im) { im.set_symbol_address("high_vector_common", im.address_of("high_vector_common") + 16); },
     {{"[alignment] high_vector_common starts at", "expected a 32-byte boundary"},
      {"[stubs] high_vector_common starts 0x50 bytes after device_interrupt_common", "expected 0x40"}}},
    {"StubOneSlotLater",
     [](BlockImage& im) { im.set_symbol_address("exception_stub_e10", im.address_of("exception_stub_e10") + 16); },
     {{"[stubs] exception_stub_e10 starts 0x40 bytes after exception_stub_e09", "expected 0x30"}}},
    {"IntThreeInTheFillBeforeABody",
     [](BlockImage& im) { write(im, end_of(im, "exception_stub_e21") + 16, {0xcc}); },
     {{"[fill] alignment fill after exception_stub_e21", "holds `int3`", "expected only 0xcc or multi-byte no-ops"}}},
};

// GoogleTest finds this overload by the argument's type and prints the name in its reports;
// otherwise it would print the struct as raw bytes.
void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

// Holds no state: each case loads its own image inside the test body.
class BlockDamage : public ::testing::TestWithParam<Damage> {};

// Loads the block, damages it once and runs the full check. Findings beyond the expected ones are
// tolerated, since a single damage can break several rules at once.
TEST_P(BlockDamage, IsReported) {
    const Damage& damage = GetParam();
    auto image = load_block();
    // Stops here if the file could not be read; the damage below dereferences the optional.
    ASSERT_TRUE(image);
    damage.apply(*image);
    const auto findings = tools::check_block(*image);
    for (const auto& words : damage.expected) {
        // All words of an entry must stand in the same finding. Words scattered over several
        // findings do not count, which ties the rule, the place and the bytes found to each other.
        bool found = std::any_of(findings.begin(), findings.end(), [&](const tools::Finding& f) {
            const std::string text = tools::to_string(f);
            return std::all_of(words.begin(), words.end(),
                               [&](const std::string& w) { return text.find(w) != std::string::npos; });
        });
        std::string wanted;
        for (const auto& w : words) wanted += " \"" + w + "\"";
        // An EXPECT and not an ASSERT, so that the remaining entries are still tried and one run
        // shows everything that is missing.
        EXPECT_TRUE(found) << "no finding holds" << wanted << "\nfindings:\n" << listing(findings);
    }
}

// The third argument names each case after its row, so a single damage can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(Corruptions, BlockDamage, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// The block's sites against the whole list's totals: the built block holds
// them, and a site lost, moved to another feature or of another length is
// named by the count it breaks.
struct TotalsEdit {
    const char* name;
    // Changes records alone; the block's bytes play no part in the totals.
    void (*edit)(std::vector<entry::PatchSiteRecord>&);
    std::vector<std::vector<std::string>> expected;  // words of one finding each
};

// Returns a reference into the vector, so an assignment through it changes the caller's list. If
// the record is missing the test is failed and the first record stands in for it, which needs a
// list that is not empty.
entry::PatchSiteRecord& record_in(std::vector<entry::PatchSiteRecord>& recs, std::string_view routine,
                                  std::string_view site) {
    const std::size_t id = line_of(routine, site);
    for (auto& r : recs)
        if (r.id == id) return r;
    ADD_FAILURE() << "no record " << routine << "/" << site;
    return recs.front();
}

// Each edit touches one site, so the counts it belongs to shift by one. Taking a 2-byte skip-jump
// for a run lowers the skip-jumps from 34 to 33 and its feature's from 6 to 5, and raises the runs
// from 72 to 73 and those of 2 bytes from 0 to 1: four findings. RunDropped uses the list index as
// the position in the records, so it relies on records standing in list order, one for each line.
const TotalsEdit kTotalsEdits[] = {
    {"AsBuilt", [](auto&) {}, {}},
    {"RunDropped",
     [](auto& recs) { recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(line_of("frame_save_by_call", "before_return"))); },
     {{"[totals] no-op runs: the block holds 71, the whole list 72"},
      {"[totals] no-op runs of 19 bytes: the block holds 3, the whole list 4"}}},
    {"SkipOfAnotherFeature",
     [](auto& recs) { record_in(recs, "syscall64_entry", "kernel_table").feature = FEATURE_ASID_TAGGING; },
     {{"[totals] skip-jumps of table_isolation: the block holds 12, the whole list 13"},
      {"[totals] skip-jumps of asid_tagging: the block holds 7, the whole list 6"}}},
    {"RunOfAnotherLength",
     [](auto& recs) { record_in(recs, "shim_handler", "head").length = 4; },
     {{"[totals] no-op runs of 5 bytes: the block holds 9, the whole list 10"},
      {"[totals] no-op runs of 4 bytes: the block holds 1, the whole list 0"}}},
    {"SkipTakenForARun",
     [](auto& recs) { record_in(recs, "sysret32_exit", "asid_flush").kind = PATCH_KIND_RUN; },
     {{"[totals] skip-jumps: the block holds 33, the whole list 34"},
      {"[totals] skip-jumps of asid_tagging: the block holds 5, the whole list 6"},
      {"[totals] no-op runs: the block holds 73, the whole list 72"},
      {"[totals] no-op runs of 2 bytes: the block holds 1, the whole list 0"}}},
};

void PrintTo(const TotalsEdit& edit, std::ostream* os) { *os << edit.name; }

class SiteTotals : public ::testing::TestWithParam<TotalsEdit> {};

// Checks the edited copy of the records directly, without putting it back into the image.
TEST_P(SiteTotals, BreaksAreNamed) {
    auto image = load_block();
    ASSERT_TRUE(image);
    auto records = image->patch_sites();
    GetParam().edit(records);
    const auto findings = tools::check_site_totals(records);
    const auto& expected = GetParam().expected;
    // Stricter than BlockDamage: the number of findings must match too, so an extra one fails the
    // case. For AsBuilt, with nothing expected, this is the whole test, as the loop below has
    // nothing to go through.
    EXPECT_EQ(findings.size(), expected.size()) << listing(findings);
    for (const auto& words : expected)
        EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [&](const tools::Finding& f) {
            const std::string text = tools::to_string(f);
            return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; });
        })) << "no finding holds \"" << words.front() << "\"\nfindings:\n" << listing(findings);
}

INSTANTIATE_TEST_SUITE_P(Edits, SiteTotals, ::testing::ValuesIn(kTotalsEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the three routines that the core calls by name have an entry pad: a
// list line that gives another one a pad is reported.
TEST(BlockCheck, EntryPadOfAnotherRoutineIsReported) {
    auto image = load_block();
    ASSERT_TRUE(image);
    // A copy of the real list, as the extra line must not reach the other tests.
    std::vector<entry::PatchSiteSpec> list(std::begin(entry::kPatchSiteList), std::end(entry::kPatchSiteList));
    // The line has no record in the block, so the checker may also report it as having no site.
    // The search below therefore looks for the one finding about pads and ignores the rest.
    list.push_back({"return_to_kernel", "entry_pad", PATCH_KIND_RUN, 16, 0, FEATURE_NONE});
    const auto findings = tools::check_block(*image, list);
    const bool found = std::any_of(findings.begin(), findings.end(), [](const tools::Finding& f) {
        return tools::to_string(f).find("[placement] list line return_to_kernel/entry_pad: only set_user_gs_selector, "
                                        "branch_history_overwrite and null_routine have an entry pad") !=
               std::string::npos;
    });
    EXPECT_TRUE(found) << listing(findings);
}

// True if a finding of the site-place rule is about this site. The text must stand at the very
// start of the message, and the " at " after it marks the end of the name: without that,
// syscall64_entry/kernel_table would also match a finding about syscall64_entry/kernel_table_run.
bool names_site(const std::vector<tools::Finding>& findings, const std::string& site) {
    return std::any_of(findings.begin(), findings.end(), [&](const tools::Finding& f) {
        return f.rule == "site-place" && f.message.rfind(site + " at ", 0) == 0;
    });
}

// Every site of the list, moved by one instruction either way, no longer
// stands where its row says: the checker names it.  A move is left out where
// the neighbour is the routine's edge or another site's bytes.
TEST(SitePlaces, EverySiteMovedPastANeighbourIsReported) {
    // The undamaged image, kept as the source for all copies, so the file is read once for the
    // whole test.
    auto built = load_block();
    ASSERT_TRUE(built);
    std::size_t moved = 0;
    for (const auto& rec : built->patch_sites()) {
        // A record's id is its index in the list, which supplies the names that the findings use.
        const auto& line = entry::kPatchSiteList[rec.id];
        const std::string site = std::string(line.routine) + "/" + line.site;
        for (int step : {-1, 1}) {
            SCOPED_TRACE(site + (step < 0 ? ", one instruction earlier" : ", one instruction later"));
            // A fresh copy for each step, so that moves do not add up and a finding can come from
            // this move alone.
            BlockImage image = *built;
            const tools::Symbol* holder = image.function_at(rec.place);
            ASSERT_NE(holder, nullptr);
            // The address of the byte right before the site or right after it. A site at 0x100
            // with 5 bytes gives 0xff or 0x105.
            const std::uint64_t neighbour = step < 0 ? rec.place - 1 : rec.place + rec.length;
            // The site touches the routine's edge on this side, so there is no instruction to move
            // it past, and move_site would fail on its range check.
            if (neighbour < holder->address || neighbour >= holder->address + holder->size) continue;
            const auto records = image.patch_sites();
            // Tests whether the neighbouring byte belongs to another site, with the end of each
            // range excluded. move_site adjusts one record, so passing another site would take
            // that site's bytes away from its own record and break two sites at once.
            if (std::any_of(records.begin(), records.end(), [&](const auto& r) {
                    return neighbour >= r.place && neighbour < r.place + r.length;
                }))
                continue;
            move_site(image, line.routine, line.site, step);
            ++moved;
            // The moved site must be named, but other findings are allowed: the rotation can also
            // upset the branches that it carried along.
            const auto findings = tools::check_block(image);
            EXPECT_TRUE(names_site(findings, site)) << "findings:\n" << listing(findings);
        }
    }
    // Each site allows two moves at most, and skipped ones are not counted. The bound keeps the
    // test from passing without having tried anything, should the two skips above begin to catch
    // nearly every case.
    EXPECT_GE(moved, entry::kPatchSiteCount) << "fewer moves than sites: the test lost its reach";
}

// One fault in the site-place table, with the block and the patch-site list left as built. Unlike
// in Damage, all the words belong to a single finding.
struct TableEdit {
    const char* name;
    void (*edit)(std::vector<tools::SitePlace>&);
    std::vector<std::string> expected;  // words of one finding
};

// Returns a reference into `rows`, good until the vector grows or loses elements. A missing row
// fails the test and yields the first one, so the edit still has something to act on.
tools::SitePlace& row_of(std::vector<tools::SitePlace>& rows, std::string_view routine, std::string_view site) {
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.routine == routine && r.site == site; });
    if (row == rows.end()) {
        ADD_FAILURE() << "no row " << routine << "/" << site;
        return rows.front();
    }
    return *row;
}

// Rows describe a site's neighbours by instruction text or by a mark: `^` for the routine's first
// bytes, `@name` for a routine, `[name]` for a site. `landing` must be filled for a skip-jump and
// empty for a run, and two of the edits break that. SiteWithoutRow takes the list index as the
// row's position, so it needs the table to be in list order.
const TableEdit kTableEdits[] = {
    {"SiteWithoutRow",
     [](auto& rows) { rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(line_of("return_to_user", "before_cs_test"))); },
     {"[site-place] return_to_user/before_cs_test at return_to_user+0x", "0 rows in the site-place table"}},
    {"SiteWithTwoRows",
     [](auto& rows) { rows.push_back(row_of(rows, "ldt_stack_return", "before_iret")); },
     {"[site-place] ldt_stack_return/before_iret at", "2 rows in the site-place table"}},
    {"RowWithoutSite",
     [](auto& rows) { rows.push_back({"nmi_entry", "no_such_site", "^", "nop", ""}); },
     {"[site-place] nmi_entry/no_such_site: the site-place table has a row for it, but the patch-site list has no such site"}},
    {"SkipRowWithoutLanding", [](auto& rows) { row_of(rows, "syscall64_entry", "asid_flush").landing = ""; },
     {"[site-place] syscall64_entry/asid_flush at", "for a skip-jump, `landing`"}},
    {"RunRowWithLanding", [](auto& rows) { row_of(rows, "syscall64_entry", "before_sysret").landing = "sysretq"; },
     {"[site-place] syscall64_entry/before_sysret at", "and no `landing`"}},
    {"RoutineStartWhereAnInstructionStands", [](auto& rows) { row_of(rows, "ldt_stack_return", "before_iret").before = "^"; },
     {"[site-place] ldt_stack_return/before_iret at", "rule `directly before: ^` (the routine's first bytes)",
      "found `popq %rax` (58)"}},
    {"WrongRoutineAfterTheSite", [](auto& rows) { row_of(rows, "frame_save_by_call", "before_return").after = "@return_to_user"; },
     {"[site-place] frame_save_by_call/before_return at", "rule `directly after: @return_to_user`",
      "found `jmp common_return_target` (e9"}},
    {"WrongSiteLandedOn", [](auto& rows) { row_of(rows, "syscall64_entry", "spec_ctrl_kernel").landing = "[before_sysret]"; },
     {"[site-place] syscall64_entry/spec_ctrl_kernel at", "rule `the skip-jump lands on: [before_sysret]`",
      "found `nop` (90)"}},
};

void PrintTo(const TableEdit& edit, std::ostream* os) { *os << edit.name; }

class SitePlaceTable : public ::testing::TestWithParam<TableEdit> {};

// Since the block is undamaged, what gets reported comes from the edited table.
TEST_P(SitePlaceTable, FaultIsReported) {
    auto image = load_block();
    ASSERT_TRUE(image);
    const auto table = tools::site_place_table();
    // A copy that can be changed and can grow, as the edits add and erase rows.
    std::vector<tools::SitePlace> rows(table.begin(), table.end());
    GetParam().edit(rows);
    // Passes the real list along with the edited rows, so the two disagree just where the edit
    // made them.
    const auto findings = tools::check_block(*image, entry::kPatchSiteList, rows);
    const auto& words = GetParam().expected;
    EXPECT_TRUE(std::any_of(findings.begin(), findings.end(), [&](const tools::Finding& f) {
        const std::string text = tools::to_string(f);
        return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; });
    })) << "findings:\n" << listing(findings);
}

INSTANTIATE_TEST_SUITE_P(Edits, SitePlaceTable, ::testing::ValuesIn(kTableEdits),
                         [](const auto& info) { return std::string(info.param.name); });

// `*` stands for any stretch of text, and everything else must match literally from the first
// character to the last. Without that, a rule for `popq %rdi` would accept a longer instruction
// that merely begins the same way.
TEST(SitePlaces, PatternsMatchWholeInstructions) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // For `a*b*c` against `a_b_b_c`, the first star can take "_" and the second "_b_", leaving the
    // final c to match the end. In `a_c_b` the text ends in b, so the closing c has nothing to
    // match. The two `%gs:` cases differ in the last register alone, which shows that text after a
    // star is still compared.
    const Case cases[] = {
        {"popq %rdi", "popq %rdi", true},
        {"popq %rdi", "popq %rdi, %rsi", false},  // a prefix is no match
        {"popq %rd", "popq %rdi", false},
        {"movq %gs:*(%rip), %rsp", "movq %gs:kernel_stack_top(%rip), %rsp", true},
        {"movq %gs:*(%rip), %rsp", "movq %gs:kernel_stack_top(%rip), %rdi", false},
        {"*%rsp", "andq $0xffffffffffffe7ff, %rsp", true},
        {"a*b*c", "a_b_b_c", true},  // backs up past the first b
        {"a*b*c", "a_c_b", false},
    };
    // The message quotes both strings, since all cases share this one check and a failure would
    // not otherwise tell which of them it was.
    for (const Case& c : cases)
        EXPECT_EQ(tools::matches_pattern(c.pattern, c.text), c.match) << "`" << c.pattern << "` against `" << c.text << "`";
}

}  // namespace
