// The descriptor-table stubs on the linked block: the two runs of vector
// stubs byte for byte, and every exception stub, body and system-vector stub
// in its order, code size, distance to the next item and form, each calling
// its own handler.  Their boundaries are the alignment rule's
// (required_alignment).
#include <capstone/capstone.h>

#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/block_check.h"
#include "tools/disassembler.h"

namespace tools {
namespace {

// One instruction of a form: its exact bytes, or for a branch its opcode and
// where it must lead: a symbol (a handler slot when it starts with '@'), or
// another step of the same form.
struct Step {
    std::string_view bytes;     // hex, no spaces
    std::string_view to = {};   // branch target symbol, "@0" / "@1" for the item's handlers
    // Step indices count from 0 and include the three no-ops and the CLD that open each form, so
    // inserting a step before a branch target means renumbering it.
    int to_step = -1;           // branch target: this step of the form
};

// The forms use these in pairs: a path that calls common_exception_entry leaves through
// common_exception_return, and one that calls preserving_entry leaves through preserving_exit.
constexpr std::string_view kEntry = "common_exception_entry", kReturn = "common_exception_return",
                           kPreservingEntry = "preserving_entry", kPreservingExit = "preserving_exit";

constexpr Step kRunAndCld[] = {{"90"}, {"90"}, {"90"}, {"fc"}};
// Fills the error-code slot where nothing has pushed a code, so the offsets into the frame are the
// same in each form.
constexpr std::string_view kPushNone = "6aff";           // pushq $-1
constexpr std::string_view kRspFromRax = "4889c4";       // movq %rax, %rsp
constexpr std::string_view kRdiFromRsp = "4889e7";       // movq %rsp, %rdi
// 0x78 is 15 eight-byte slots above the stack pointer. The load has to come before kNoneToSlot,
// which overwrites the same slot.
constexpr std::string_view kCodeToRsi = "488b742478";    // movq 0x78(%rsp), %rsi
constexpr std::string_view kNoneToSlot = "48c7442478ffffffff";  // movq $-1, 0x78(%rsp)
// The low two bits of the saved CS are the privilege level, so the JNE after this test is taken
// for an entry from user mode.
constexpr std::string_view kTestSavedCs = "f644241003";  // testb $3, 0x10(%rsp)
// One encoding copies six consecutive words: each push lowers %rsp by 8, so the same displacement
// then reaches the next lower word. The six copies run from the saved SS down to the -1 just
// pushed.
constexpr std::string_view kPushCopy = "ff742428";       // pushq 0x28(%rsp)

enum class Form { plain, code, kernel_copy, split, preserving_code };

std::vector<Step> steps_of(Form form) {
    std::vector<Step> s(std::begin(kRunAndCld), std::end(kRunAndCld));
    // Emits the steps from the common_exception_entry call to the final jump. The stack pointer is
    // taken from %rax before it is copied to %rdi, so the handler gets a pointer into the stack
    // that the call returned.
    auto common_tail = [&](std::string_view handler) {
        s.insert(s.end(), {{"e8", kEntry}, {kRspFromRax}, {kRdiFromRsp}});
        if (form == Form::code) s.insert(s.end(), {{kCodeToRsi}, {kNoneToSlot}});
        s.insert(s.end(), {{"e8", handler}, {"e9", kReturn}});
    };
    switch (form) {
    case Form::plain: s.push_back({kPushNone}); common_tail("@0"); break;
    case Form::code: common_tail("@0"); break;
    case Form::kernel_copy:
        // Steps 0 to 3 are the opening, 4 the push, 5 the test and 6 the branch; the six copies
        // are 7 to 12, so 13 is the tail's first call. Entries from user mode skip the copying.
        s.insert(s.end(), {{kPushNone}, {kTestSavedCs}, {"75", {}, 13}});
        for (int i = 0; i < 6; ++i) s.push_back({kPushCopy});
        common_tail("@0");
        break;
    case Form::split:
        // The kernel-mode path is steps 7 to 10, so the branch for user mode lands on 11, where
        // the common tail starts with the second handler.
        s.insert(s.end(), {{kPushNone}, {kTestSavedCs}, {"75", {}, 11},
                           {"e8", kPreservingEntry}, {kRdiFromRsp}, {"e8", "@0"}, {"e9", kPreservingExit}});
        common_tail("@1");
        break;
    case Form::preserving_code:
        s.insert(s.end(), {{"e8", kPreservingEntry}, {kRdiFromRsp}, {kCodeToRsi}, {kNoneToSlot},
                           {"e8", "@0"}, {"e9", kPreservingExit}});
        break;
    }
    return s;
}

struct StubItem {
    std::string name;
    Form form;
    std::array<std::string, 2> handlers;  // the kernel-mode one first for split_stub
    // `size` is the code alone and `span` the distance to the next item's start. A plain stub has
    // 4 + 2 + 21 = 27 bytes and spans 32, leaving 5 bytes of fill.
    std::uint64_t size, span;
};

std::string two(unsigned n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// The group as it lies in memory after the two runs of vector stubs.
std::vector<StubItem> stub_items() {
    std::vector<StubItem> items;
    for (unsigned n = 1; n <= 21; ++n) {
        const std::string e = "e" + two(n), handler = "exception_handler_" + e;
        StubItem it{"exception_stub_" + e, Form::plain, {handler, ""}, 27, 32};
        // These vectors come with an error code already on the stack, so the form pushes none. The
        // right-hand side is built in full before the assignment, so reading it.name there is
        // sound.
        if ((n >= 9 && n <= 13) || n == 16) it = {it.name, Form::code, {handler, ""}, 39, 48};
        if (n == 15) it = {it.name, Form::kernel_copy, {handler, ""}, 58, 64};
        // Only the call target differs; the form, size and span stay those of a plain stub.
        if (n == 17) it.handlers[0] = "shim_handler";
        if (n == 18 || n == 20) it = {it.name, Form::split, {handler + "_kernel", handler + "_user"}, 52, 64};
        // 36 bytes would round up to 48, but device_interrupt_common comes next and starts on a
        // 32-byte boundary, hence 64.
        if (n == 21) it = {it.name, Form::preserving_code, {handler, ""}, 36, 64};
        items.push_back(it);
    }
    // Uses the error-code form because the vector stub has already pushed its vector into that
    // slot, and the handler receives it in %rsi.
    items.push_back({"device_interrupt_common", Form::code, {"device_interrupt_handler", ""}, 39, 64});
    items.push_back({"high_vector_common", Form::code, {"high_vector_handler", ""}, 39, 48});
    for (unsigned n = 1; n <= 15; ++n)
        items.push_back({"system_vector_stub_s" + two(n), Form::plain, {"system_vector_handler_s" + two(n), ""}, 27,
                         32});
    return items;
}

struct VectorRun {
    std::string_view name, body;
    unsigned first, last;
};
// The order matters, as the adjacency checks use indices 0 and 1. Both bounds are inclusive: 0xea
// - 0x20 + 1 = 203 stubs, or 1624 bytes, and 21 stubs, or 168 bytes.
constexpr VectorRun kVectorRuns[] = {{"device_vector_stubs", "device_interrupt_common", 0x20, 0xea},
                                     {"high_vector_stubs", "high_vector_common", 0xeb, 0xff}};
// Brings both runs to a multiple of 16: 1624 + 8 = 1632 and 168 + 8 = 176.
constexpr std::uint64_t kVectorRunFill = 8;

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

class StubChecker {
public:
    explicit StubChecker(const BlockImage& image) : image_(image), begin_(image.block_address()) {}

    std::vector<Finding> run() {
        check_vector_runs();
        check_items();
        // Moves the findings out, so a checker serves for one run.
        return std::move(findings_);
    }

private:
    void report(std::string message) { findings_.push_back({"stubs", std::move(message)}); }
    std::string at(std::uint64_t a) const { return describe_address(image_, a); }
    // Returns an empty span for a range that leaves the block, so callers compare sizes before
    // indexing. The lower bound is tested first because the unsigned subtraction would otherwise
    // wrap.
    std::span<const std::uint8_t> bytes(std::uint64_t from, std::uint64_t size) const {
        const auto& b = image_.block_bytes();
        if (from < begin_ || from - begin_ + size > b.size()) return {};
        return std::span(b).subspan(from - begin_, size);
    }
    // Reports a missing symbol, so it is used where an item is itself being checked. Lookups of a
    // neighbour or branch target go to the image directly, which avoids repeated findings.
    const Symbol* find(std::string_view name) {
        const Symbol* s = image_.symbol(name);
        if (!s) report("the block has no " + std::string(name));
        return s;
    }

    // Each stub: PUSH imm8 of its vector, JMP rel32 to the body, INT3; then
    // the run's fill: one 1-byte and one 7-byte no-op.
    void check_vector_runs() {
        for (const VectorRun& run : kVectorRuns) {
            const Symbol* s = find(run.name);
            const Symbol* body = find(run.body);
            if (!s || !body) continue;
            const std::uint64_t count = run.last - run.first + 1;
            if (s->size != count * kVectorStubSize)
                report(std::string(run.name) + " is " + std::to_string(s->size) + " bytes, expected " +
                       std::to_string(count) + " stubs of " + std::to_string(kVectorStubSize));
            for (unsigned v = run.first; v <= run.last; ++v) {
                const std::uint64_t a = s->address + kVectorStubSize * (v - run.first);
                auto b = bytes(a, kVectorStubSize);
                if (b.size() != kVectorStubSize) break;
                // The top byte is widened to unsigned before the shift, so setting bit 31 does not
                // overflow a signed int; the cast then restores the sign for backward jumps.
                const std::int32_t rel = static_cast<std::int32_t>(b[3] | b[4] << 8 | b[5] << 16 | std::uint32_t{b[6]} << 24);
                // The displacement counts from the end of the jump, 2 + 5 = 7 bytes into the stub.
                // A stub at 0x100 with its body at 0x2000 holds 0x2000 - 0x107 = 0x1ef9.
                const std::uint64_t target = a + 7 + static_cast<std::int64_t>(rel);
                if (b[0] != 0x6a || b[1] != (v & 0xff) || b[2] != 0xe9 || target != body->address || b[7] != kInt3) {
                    report("the stub of vector " + hex(v) + " at " + at(a) + " is " + hex_bytes(b) +
                           ", expected 6a " + hex(v & 0xff).substr(2) + " (push of the vector), e9 to " +
                           std::string(run.body) + " (" + hex(body->address) + "), cc");
                    // One bad stub ends the run's scan, so a shifted run gives one finding instead
                    // of up to 203.
                    break;
                }
            }
            // Placed by the expected count, not the symbol's size, so a wrong size does not move
            // the fill being checked.
            const std::uint64_t fill = s->address + count * kVectorStubSize;
            auto f = bytes(fill, kVectorRunFill);
            Instruction seven = disassembler_.decode(f.subspan(std::min<std::size_t>(1, f.size())), fill + 1);
            if (f.size() != kVectorRunFill || f[0] != 0x90 || seven.id != X86_INS_NOP || seven.bytes.size() != 7)
                report("the fill after " + std::string(run.name) + " at " + at(fill) + " is " + hex_bytes(f) +
                       ", expected one 1-byte and one 7-byte no-op");
        }
        const Symbol* device = image_.symbol(kVectorRuns[0].name);
        const Symbol* high = image_.symbol(kVectorRuns[1].name);
        const Symbol* first = image_.symbol("exception_stub_e01");
        if (device && high && high->address != device->address + device->size + kVectorRunFill)
            report("high_vector_stubs starts at " + at(high->address) + ", expected " +
                   hex(device->address + device->size + kVectorRunFill) + ": right after device_vector_stubs and its fill");
        if (high && first && first->address != high->address + high->size + kVectorRunFill)
            report("exception_stub_e01 starts at " + at(first->address) + ", expected " +
                   hex(high->address + high->size + kVectorRunFill) + ": right after high_vector_stubs and its fill");
    }

    void check_items() {
        const std::vector<StubItem> items = stub_items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const StubItem& it = items[i];
            const Symbol* s = find(it.name);
            if (!s) continue;
            if (s->size != it.size)
                report(it.name + " is " + std::to_string(s->size) + " bytes of code, expected " + std::to_string(it.size));
            // The last item has no successor, so its span goes unchecked.
            if (i + 1 < items.size())
                if (const Symbol* next = image_.symbol(items[i + 1].name); next && next->address != s->address + it.span)
                    report(items[i + 1].name + " starts " + hex(next->address - s->address) + " bytes after " + it.name +
                           " (" + at(next->address) + "), expected " + hex(it.span));
            check_form(it, *s);
        }
    }

    // A missing symbol gives 0, which then shows up as a mismatch naming the expected target.
    std::uint64_t target_of(const StubItem& it, std::string_view to) {
        if (!to.empty() && to[0] == '@') to = it.handlers[to[1] - '0'];
        const Symbol* s = image_.symbol(to);
        return s ? s->address : 0;
    }

    void check_form(const StubItem& it, const Symbol& s) {
        const std::vector<Step> steps = steps_of(it.form);
        const std::vector<Instruction> code = disassembler_.sweep(bytes(s.address, s.size), s.address);
        for (std::size_t k = 0; k < steps.size(); ++k) {
            const Step& step = steps[k];
            const std::vector<std::uint8_t> want = from_hex(step.bytes);
            if (k >= code.size()) {
                report(it.name + " ends after " + std::to_string(code.size()) + " instructions; its form has " +
                       std::to_string(steps.size()));
                return;
            }
            const Instruction& ins = code[k];
            const bool branch = !step.to.empty() || step.to_step >= 0;
            // For a branch only the opcode prefix is compared, since the displacement depends on
            // placement; the decoded target is checked separately. The length test keeps
            // std::equal within the instruction's bytes.
            bool ok = branch ? ins.bytes.size() >= want.size() &&
                                   std::equal(want.begin(), want.end(), ins.bytes.begin()) && ins.target
                             : ins.bytes == want;
            std::string expected = branch ? "" : hex_bytes(want);
            if (ok && branch) {
                // A step target is resolved through the decoded code, so it is held to an
                // instruction's position, not to a byte offset.
                const std::uint64_t target = step.to_step >= 0 ? (static_cast<std::size_t>(step.to_step) < code.size()
                                                                      ? code[step.to_step].address
                                                                      : 0)
                                                               : target_of(it, step.to);
                ok = *ins.target == target;
            }
            if (branch) {
                std::string to = step.to_step >= 0 ? "its instruction " + std::to_string(step.to_step)
                                                   : std::string(step.to[0] == '@' ? it.handlers[step.to[1] - '0'] : step.to);
                expected = hex_bytes(want) + "... to " + to;
            }
            if (!ok) {
                report(it.name + " instruction " + std::to_string(k) + " at " + at(ins.address) + " is `" + ins.text +
                       "` (" + hex_bytes(ins.bytes) + "), expected " + expected);
                // Stops at the first difference, because one inserted or lost instruction would
                // make the following steps differ too.
                return;
            }
        }
        // The loop has already returned for code shorter than the form, so the subtraction cannot
        // wrap and the indexed instruction exists.
        if (code.size() != steps.size())
            report(it.name + " has " + std::to_string(code.size() - steps.size()) + " instruction(s) past its form, first `" +
                   code[steps.size()].text + "` at " + at(code[steps.size()].address));
    }

    const BlockImage& image_;
    std::uint64_t begin_;
    Disassembler disassembler_;
    std::vector<Finding> findings_;
};

}  // namespace

std::vector<Finding> check_stubs(const BlockImage& image) { return StubChecker(image).run(); }

std::uint64_t required_alignment(std::string_view routine) {
    return routine == "device_interrupt_common" || routine == "high_vector_common" ? 32 : kRoutineAlignment;
}

}  // namespace tools
