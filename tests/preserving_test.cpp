// preserving_entry and preserving_exit, driven through the layer's two stubs
// that use them from kernel mode (exception_stub_e21, preserving_code_stub;
// exception_stub_e18, split_stub, entered with a saved CS of RPL 0), on all
// sixteen feature sets:
// what the entry returns and leaves for each state at entry that the pair
// tells apart, that the exit puts exactly that state back, the order of the
// steps, a handler's changes to the frame, the two roads back to user mode,
// and events that arrive inside the layer's own windows with user state in
// force at privilege level 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "entry/cr3.h"
#include "entry/features.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "harness/descriptors.h"
#include "harness/machine.h"
#include "harness/text.h"
#include "layer_fixture.h"
#include "tools/disassembler.h"

namespace {

using entry::EntryFrame;
using entry::Feature;
using entry::FeatureSet;
using harness::CoreCall;
using harness::ExitKind;
using harness::Gpr;
using harness::hex;
using harness::Registers;

// The image is loaded on the first call and kept for the life of the process, so the machines and
// symbol lookups of all the tests share one copy and the returned reference stays valid.
const tools::BlockImage& image() {
    static const tools::BlockImage im = harness::load_image(PRESERVING_SNIPPETS_ELF);
    return im;
}

// Where each stub goes on once preserving_entry has returned.
std::uint64_t after_preserving_entry(const char* stub) { return layer_test::after_call(image(), stub, "preserving_entry"); }

constexpr std::uint64_t kShadow = 0x0000000900000001;     // a kernel value: IBRS set, high half set
constexpr std::uint64_t kSpecIbrs = 0x0000000300000005;   // bit 0 set: kept, only fenced
constexpr std::uint64_t kSpecPlain = 0x0000000100000004;  // bit 0 clear: replaced by the shadow
// 0x123 is 291, so its owed-flush bit is bit 35 of the fifth 64-bit word (291 / 64 = 4, 291 % 64 =
// 35). An index or shift that dropped the upper bits of the ID would touch a different word.
constexpr unsigned kAsid = 0x123;
// Goes on the stack only as far as exception_stub_e21 is concerned. For exception_stub_e18 it lies
// just below the starting RSP.
constexpr std::uint64_t kErrorCode = 0xec5a;
constexpr std::uint64_t kKernelRip = harness::kKernelCodeBase + 0x40;
constexpr std::uint64_t kKernelRflags = 0x93;   // CF, AF, SF and bit 1; IF clear
constexpr std::uint64_t kUserRflags = 0xa46;    // PF, ZF, IF, OF and bit 1
constexpr std::uint64_t kUserRip = harness::kUserCodeBase + 0x40;
// Bits 16-31 matter on the road through ldt_stack_return, where they pick the alias from which the
// IRET is made.
constexpr std::uint64_t kUserRsp = 0x00007f00a5a51238;  // bits 16-31: 0xa5a5

// The frame's register slots, lowest first, and the registers they hold.
constexpr Gpr kSlotRegs[] = {Gpr::r15, Gpr::r14, Gpr::r13, Gpr::r12, Gpr::rbp, Gpr::rbx, Gpr::r11, Gpr::r10,
                             Gpr::r9,  Gpr::r8,  Gpr::rax, Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi};
// Treats the register slots as an array that starts at r15. This holds only while the fifteen
// slots lie next to each other in EntryFrame, in the order of kSlotRegs: index 0 is r15 and index
// 14 is rdi.
std::uint64_t& slot(EntryFrame& f, std::size_t i) { return (&f.r15)[i]; }
std::uint64_t slot(const EntryFrame& f, std::size_t i) { return (&f.r15)[i]; }

// The interrupted context: every register its own value, and the five words
// of the processor's frame.
EntryFrame interrupted(bool user, std::uint64_t ss = entry::kUserDs) {
    EntryFrame f{};
    // The register's number plus one goes in at bit 36, so a value found in the wrong slot tells
    // where it came from. Register number 0 gets 0x1e7e00100000c0de. The plus one keeps that field
    // from being zero.
    for (std::size_t i = 0; i < std::size(kSlotRegs); ++i)
        slot(f, i) = 0x1e7e000000000000ull | ((static_cast<std::uint64_t>(kSlotRegs[i]) + 1) << 36) |
                     0xc0de;
    // The frame also serves as the expected one in later comparisons, so the slot holds what a
    // handler should find there, not an error code.
    f.entry_code = static_cast<std::uint64_t>(entry::kEntryCodeNone);
    if (user) {
        f.rip = kUserRip, f.cs = entry::kUserCs, f.rflags = kUserRflags, f.rsp = kUserRsp, f.ss = ss;
    } else {
        f.rip = kKernelRip, f.cs = entry::kKernelCs, f.rflags = kKernelRflags;
        f.rsp = 0xffffc90000ff0e38, f.ss = entry::kKernelDs;
    }
    return f;
}

// Checks the registers after the IRET against a frame, which may be the one put in or the one a
// handler left behind.
void expect_resumed_from(const Registers& got, const EntryFrame& f) {
    for (std::size_t i = 0; i < std::size(kSlotRegs); ++i)
        EXPECT_EQ(got[kSlotRegs[i]], slot(f, i)) << "resumed " << harness::gpr_name(kSlotRegs[i]);
    EXPECT_EQ(got.rip, f.rip);
    EXPECT_EQ(got.rsp, f.rsp);
    EXPECT_EQ(got.rflags, f.rflags);
    // The frame's CS and SS words are 64 bits wide, but a selector is only 16, so just the low
    // halfword is compared.
    EXPECT_EQ(got.cs, f.cs & 0xffff);
    EXPECT_EQ(got.ss, f.ss & 0xffff);
}

// The state the pair reads, as found at entry.
struct Found {
    // kernel_gs_base is the content of IA32_KERNEL_GS_BASE, whoever's base that is. When the user
    // base is in force it holds the kernel's, and when the kernel base is in force it holds the
    // user's.
    std::uint64_t gs_base, kernel_gs_base, cr3, spec_ctrl;
    bool flush_owed;
};

// The feature text joins its parts with '|', which googletest does not accept in a parameter name.
// Underscores are allowed.
std::string feature_set_name(const testing::TestParamInfo<unsigned>& info) {
    std::string s = harness::features_text(FeatureSet(static_cast<std::uint8_t>(info.param)));
    std::replace(s.begin(), s.end(), '|', '_');
    return s;
}

// Each test gets a new machine for one feature set, the test parameter being the set's bits. Hooks
// record the state on return from preserving_entry and at the handler call. run_stub clears these
// records, so a test can make many runs on one machine and look at the last.
class PreservingTest : public testing::TestWithParam<unsigned> {
protected:
    PreservingTest() : m_(image(), {features(), false}) {
        // Starts on a processor other than 0, so a per-processor lookup that wrongly came out as
        // index 0 would give another base.
        m_.select_cpu(1);
        for (const char* stub : {"exception_stub_e21", "exception_stub_e18"})
            m_.on_instruction(after_preserving_entry(stub), [this](const Registers& r) {
                // MSR 0x48 is read apart from the registers because Registers does not carry it.
                // Both are taken at the instruction after the call, before the stub changes
                // anything more.
                entered_ = r;
                entered_spec_ = m_.spec_ctrl();
            });
        for (const char* handler : {"exception_handler_e21", "exception_handler_e18_kernel"})
            m_.on_core_call(handler, [this](CoreCall& c) {
                handler_calls_.push_back(c.at_call);
                // The frame is copied before edit_ runs, so handler_frames_ shows what the stub
                // built and not what the test's handler made of it.
                handler_frames_.push_back(c.frame);
                if (edit_) edit_(c.frame);
            });
    }

    FeatureSet features() const { return FeatureSet(static_cast<std::uint8_t>(GetParam())); }
    bool has(Feature f) const { return features().has(f); }
    // Without the GS base instructions, the entry has to learn the base through RDMSR and change
    // it through SWAPGS, and what it returns in RBX differs as well.
    bool msr_path() const { return !has(Feature::gs_base_insns); }
    std::uint64_t sym(const char* name) const { return m_.symbol(name); }
    const harness::CpuArea& cpu() const { return m_.cpu(); }
    // The range is half open: the first byte after the routine is outside it. The name must be a
    // symbol of the image, since the lookup result is used directly.
    bool in(const char* routine, std::uint64_t address) const {
        const tools::Symbol* s = image().symbol(routine);
        return address >= s->address && address < s->address + s->size;
    }

    std::uint64_t kernel_cr3() const { return m_.kernel_cr3() | (has(Feature::asid_tagging) ? kAsid : 0); }
    // The user value is the kernel value with extra bits set, so masking with kCr3KernelMask leads
    // back from one to the other. Without asid_tagging neither value carries an ID.
    std::uint64_t user_cr3() const {
        return kernel_cr3() | entry::kCr3UserTable | (has(Feature::asid_tagging) ? entry::kCr3UserAsid : 0);
    }

    // The owed-flush word that holds kAsid's bit, with its neighbours set so
    // that a test or clear of the wrong bit shows.
    std::uint64_t flush_word_address() const {
        return cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING) + 8 * (kAsid / 64);
    }
    // The shifts need kAsid % 64 to lie between 1 and 62. For 0x123 the owed bit is 35 and the
    // neighbours are 34 and 36. A new kAsid at either end of a word would break this.
    static constexpr std::uint64_t kNeighbours = (1ull << (kAsid % 64 - 1)) | (1ull << (kAsid % 64 + 1));
    static constexpr std::uint64_t kOwedBit = 1ull << (kAsid % 64);

    // Puts the processor in state `s` at `stub`, with `f`'s registers and its
    // five hardware words (and the error code for the code stub) on an
    // interrupt stack, and runs to the way out.
    harness::RunResult run_stub(const char* stub, const Found& s, const EntryFrame& f, std::uint64_t top) {
        // Six words are written below top in both cases, and only the starting RSP differs.
        // exception_stub_e21 begins at top - 48, on the error code. exception_stub_e18 begins at
        // top - 40, on RIP, as for an event without a code.
        const bool code = std::strcmp(stub, "exception_stub_e21") == 0;
        const std::uint64_t words[] = {kErrorCode, f.rip, f.cs, f.rflags, f.rsp, f.ss};
        m_.write(top - sizeof words, words, sizeof words);
        m_.enter_kernel(sym(stub), top - sizeof words + (code ? 0 : 8));
        // Registers, GS bases, CR3 and MSR 0x48 are set after enter_kernel, so these values are
        // the ones the stub's first instruction meets.
        for (std::size_t i = 0; i < std::size(kSlotRegs); ++i) m_.set(kSlotRegs[i], slot(f, i));
        m_.set_gs_bases(s.gs_base, s.kernel_gs_base);
        m_.set_cr3(s.cr3);
        m_.set_spec_ctrl(s.spec_ctrl);
        m_.write(cpu().variable(PERCPU_SPEC_CTRL_SHADOW), kShadow);
        // The whole word is written anew for each run, because an exit that pays the owed flush
        // clears the bit and would leave the next case with a different start.
        m_.write(flush_word_address(), kNeighbours | (s.flush_owed ? kOwedBit : 0));
        // Old records must go before the run. Otherwise a stub that never came back from
        // preserving_entry, or never reached the handler, would be judged by the previous case's
        // values.
        entered_.reset();
        handler_calls_.clear();
        handler_frames_.clear();
        return m_.run();
    }

    harness::Machine m_;
    std::optional<Registers> entered_;
    std::uint64_t entered_spec_ = 0;
    std::vector<harness::Snapshot> handler_calls_;
    std::vector<EntryFrame> handler_frames_;
    // When set, it runs inside the handler call and may rewrite the frame in place. When empty,
    // the handler changes nothing.
    std::function<void(EntryFrame&)> edit_;
};

// ---- Every state the pair tells apart ----------------------------------------

struct StateCase {
    std::string name;
    bool user_gs;     // the user GS base in force, the kernel's in IA32_KERNEL_GS_BASE
    bool user_cr3;    // CR3 selects the user copy (there is one only with table_isolation)
    bool flush_owed;  // the owed-flush bit of the ID in CR3
    bool ibrs;        // bit 0 of MSR 0x48
};

// With table isolation there are twelve cases: two GS states, three CR3 states and two values of
// MSR 0x48. Without it only the kernel CR3 is left, which makes four. A flush is owed only
// together with the user CR3, since the restore of that value is what pays it.
std::vector<StateCase> state_cases(bool isolation) {
    std::vector<StateCase> out;
    for (bool user_gs : {false, true})
        for (int cr3 = 0; cr3 < (isolation ? 3 : 1); ++cr3)
            for (bool ibrs : {false, true})
                out.push_back({std::string(user_gs ? "user_gs" : "kernel_gs") +
                                   (cr3 == 0 ? ", kernel_cr3" : cr3 == 1 ? ", user_cr3" : ", user_cr3_flush_owed") +
                                   (ibrs ? ", spec_ibrs" : ", spec_plain"),
                               user_gs, cr3 != 0, cr3 == 2, ibrs});
    return out;
}

TEST_P(PreservingTest, ReturnsWhatItFoundAndTheExitPutsItBack) {
    const bool iso = has(Feature::table_isolation), asid = has(Feature::asid_tagging),
               spec_on = has(Feature::kernel_spec_ctrl);
    for (unsigned index : {0u, 1u})
        for (const char* stub : {"exception_stub_e21", "exception_stub_e18"})
            for (const StateCase& k : state_cases(iso)) {
                SCOPED_TRACE(std::string(stub) + " on cpu" + std::to_string(index) + ", " + k.name);
                m_.select_cpu(index);
                // Read after select_cpu, because each processor has its own base and the
                // expectations below are for the selected one.
                const std::uint64_t kernel_base = cpu().gs_base;
                const Found s{k.user_gs ? harness::kUserGsBase : kernel_base,
                              k.user_gs ? kernel_base : harness::kUserGsBase, k.user_cr3 ? user_cr3() : kernel_cr3(),
                              k.ibrs ? kSpecIbrs : kSpecPlain, k.flush_owed};
                // The saved CS is the kernel's in every case, even with the user GS base or user
                // tables in force. The entry therefore can't decide by the saved CS and has to
                // look at the GS base and CR3 themselves.
                const EntryFrame f = interrupted(false);
                const std::uint64_t top = cpu().ist_top[1];
                const std::uint64_t frame = top - FRAME_SIZE;
                const harness::RunResult r = run_stub(stub, s, f, top);

                // What preserving_entry returned.
                ASSERT_TRUE(entered_) << "preserving_entry did not return to the stub\n" << m_.report(r);
                const Registers& e = *entered_;
                EXPECT_EQ(e.rsp, frame) << "RSP at the frame";
                // On the MSR path the result is a flag: 0 means the entry swapped and the exit
                // must swap back, 1 means the kernel base was already there. Comparing all of RBX
                // also checks the upper half. With the instructions, RBX is the old base itself,
                // which the exit can write back whatever it was.
                if (msr_path()) EXPECT_EQ(e.rbx, k.user_gs ? 0u : 1u) << "EBX, with RBX's upper half zero";
                else EXPECT_EQ(e.rbx, s.gs_base) << "RBX: the GS base found, all 64 bits";
                // R14 and R15 carry the found CR3 and MSR 0x48 to the exit. When the feature
                // behind one is off, it has nothing to carry and must be zero, not some leftover
                // of the interrupted code.
                EXPECT_EQ(e.r14, iso ? s.cr3 : 0u) << "R14";
                EXPECT_EQ(e.r15, spec_on ? s.spec_ctrl : 0u) << "R15";
                // These registers carry no result, so they must not bring the interrupted code's
                // values into the handler.
                for (Gpr g : {Gpr::rsi, Gpr::rbp, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::r12, Gpr::r13})
                    EXPECT_EQ(e[g], 0u) << harness::gpr_name(g) << " scrubbed";
                EXPECT_EQ(e.rdi, f.rdi) << "RDI kept";
                EXPECT_EQ(e.gs_base, kernel_base) << "the kernel GS base, this processor's";
                // SWAPGS exchanges the two bases, so after a swap the user base sits in the MSR.
                // In the other cases the MSR still holds what it held at entry.
                EXPECT_EQ(e.kernel_gs_base, msr_path() && k.user_gs ? s.gs_base : s.kernel_gs_base)
                    << "IA32_KERNEL_GS_BASE: swapped on the MSR path, never touched by the instructions";
                EXPECT_EQ(e.cr3, iso && k.user_cr3 ? s.cr3 & entry::kCr3KernelMask : s.cr3);
                // A value with bit 0 set stays as it is, as with kSpecIbrs. kSpecPlain has the bit
                // clear and gives way to the processor's shadow value, as long as the feature is
                // on.
                EXPECT_EQ(entered_spec_, spec_on && !k.ibrs ? kShadow : s.spec_ctrl) << "MSR 0x48 after the entry";

                // What the handler saw.
                ASSERT_EQ(handler_calls_.size(), 1u) << m_.report(r);
                EXPECT_EQ(handler_calls_[0].regs.rdi, frame);
                EntryFrame want = f;
                // This holds for exception_stub_e21 too: the handler gets the error code in RSI,
                // while the frame's slot reads kEntryCodeNone. The comparison is over the whole
                // frame, so a stray write to any slot fails it.
                want.entry_code = static_cast<std::uint64_t>(entry::kEntryCodeNone);
                EXPECT_EQ(std::memcmp(&handler_frames_[0], &want, sizeof want), 0) << "the frame the handler finds";
                if (std::strcmp(stub, "exception_stub_e21") == 0) {
                    EXPECT_EQ(handler_calls_[0].regs.rsi, kErrorCode) << "the code in RSI";
                }

                // After preserving_exit and return_to_kernel.
                ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m_.report(r);
                EXPECT_EQ(r.exit.instruction, sym("iret_instruction"));
                expect_resumed_from(r.exit.state, f);
                EXPECT_EQ(r.exit.state.gs_base, s.gs_base) << "GS base as found, bit for bit";
                EXPECT_EQ(r.exit.state.kernel_gs_base, s.kernel_gs_base) << "swapped-out base as found";
                EXPECT_EQ(r.exit.state.cr3, s.cr3) << "CR3 as found";
                EXPECT_EQ(m_.spec_ctrl(), s.spec_ctrl) << "MSR 0x48 as found";

                std::vector<std::uint64_t> cr3_want;
                // No write is expected if the kernel tables were already in force. Otherwise there
                // are two, the kernel value on entry and the found value on exit. With
                // address-space IDs the restore also asks for no flush, unless one is owed, in
                // which case that bit is left out so that the write does the flush.
                if (iso && k.user_cr3)
                    cr3_want = {s.cr3 & entry::kCr3KernelMask,
                                s.cr3 | (asid && !k.flush_owed ? entry::kCr3NoFlush : 0)};
                const auto cr3 = harness::events<harness::Cr3Write>(r.trace);
                ASSERT_EQ(cr3.size(), cr3_want.size()) << m_.report(r);
                for (std::size_t i = 0; i < cr3.size(); ++i) {
                    EXPECT_EQ(hex(cr3[i].value), hex(cr3_want[i])) << "CR3 write " << i;
                    EXPECT_TRUE(in(i == 0 ? "preserving_entry" : "preserving_exit", cr3[i].address));
                }
                // The owed bit goes away only with both isolation and ID tagging. With isolation
                // alone, the user_cr3_flush_owed case must leave the word untouched, because that
                // exit keeps no account of flushes.
                EXPECT_EQ(m_.read<std::uint64_t>(flush_word_address()),
                          kNeighbours | (k.flush_owed && !(iso && asid) ? kOwedBit : 0))
                    << "the owed bit is cleared by the restore that pays it, and only that bit";

                std::vector<std::pair<const char*, std::uint64_t>> msr_want;
                // The entry writes only when bit 0 was clear, but the exit writes whenever the
                // feature is on, even if the value is the same. So spec_ibrs gives one write and
                // spec_plain gives two.
                if (spec_on && !k.ibrs) msr_want.push_back({"preserving_entry", kShadow});
                if (spec_on) msr_want.push_back({"preserving_exit", s.spec_ctrl});
                const auto msrs = harness::events<harness::MsrWrite>(r.trace);
                ASSERT_EQ(msrs.size(), msr_want.size()) << m_.report(r);
                for (std::size_t i = 0; i < msrs.size(); ++i) {
                    EXPECT_EQ(msrs[i].msr, entry::kMsrSpecCtrl);
                    EXPECT_EQ(hex(msrs[i].value), hex(msr_want[i].second));
                    EXPECT_TRUE(in(msr_want[i].first, msrs[i].address)) << m_.describe(msrs[i].address);
                }

                const auto swaps = harness::events<harness::SwapgsEvent>(r.trace);
                // Swaps come in pairs or not at all. A single one would send the interrupted code
                // on with the wrong base.
                if (msr_path() && k.user_gs) {
                    ASSERT_EQ(swaps.size(), 2u) << m_.report(r);
                    EXPECT_TRUE(in("preserving_entry", swaps[0].address));
                    EXPECT_TRUE(in("preserving_exit", swaps[1].address));
                } else {
                    EXPECT_TRUE(swaps.empty()) << m_.report(r);
                }
            }
}

// ---- The processor index of the GS-base-instruction path ---------------------

TEST_P(PreservingTest, ProcessorIndexComesFromTheLowTwelveBitsOfTheLimit) {
    if (!has(Feature::gs_base_insns)) GTEST_SKIP() << "the MSR path reads no index";
    struct LimitCase {
        std::uint32_t limit;
        unsigned index;
    };
    // A segment limit has 20 bits, and only the low twelve are the index. The upper eight vary
    // here: 0x5a001 must still give 1, and 0xa5000 must give 0.
    const LimitCase cases[] = {{0x00001, 1}, {0x5a001, 1}, {0xff001, 1}, {0xa5000, 0}, {0x01000, 0}};
    m_.select_cpu(1);
    const std::uint64_t gdt = cpu().gdt;
    for (const LimitCase& c : cases) {
        SCOPED_TRACE("0x7b limit " + hex(c.limit));
        // Dividing by 8 and multiplying again removes the selector's low three bits, the privilege
        // level and table bit, and leaves the byte offset in the table: 0x7b becomes 0x78.
        m_.write(gdt + entry::kCpuIndexSel / 8 * 8,
                 harness::segment_descriptor(0, c.limit, harness::kUserDataAccess, 0));
        // The machine stays on processor 1 throughout, so for index 0 the expected base is another
        // processor's. That shows the base comes from the descriptor. run_stub fills processor 1's
        // shadow only, so the checks here keep to the GS base.
        const std::uint64_t base = m_.cpu(c.index).gs_base;
        const Found s{harness::kUserGsBase, cpu().gs_base, kernel_cr3(), kSpecPlain, false};
        const harness::RunResult r = run_stub("exception_stub_e18", s, interrupted(false), cpu().ist_top[1]);
        ASSERT_TRUE(entered_) << m_.report(r);
        EXPECT_EQ(entered_->gs_base, base) << "per_cpu_base_table[" << c.index << "]";
        // The way back takes the base from what the entry saved, so it must be right whichever
        // index was read.
        EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
    }
}

// ---- The order of the steps ----------------------------------------------------

TEST_P(PreservingTest, StepsRunInTheirOrderAndTheInstructionPathReadsNoMsr) {
    const bool iso = has(Feature::table_isolation), spec_on = has(Feature::kernel_spec_ctrl);
    struct Step {
        std::uint64_t address;
        Registers regs;
        std::uint64_t spec_ctrl;
    };
    // One record for each instruction executed in the two routines, holding the state just before
    // it runs. The difference between two records in a row is thus the effect of the first one's
    // instruction.
    std::vector<Step> steps;
    tools::Disassembler d;
    for (const char* routine : {"preserving_entry", "preserving_exit"}) {
        const tools::Symbol* s = image().symbol(routine);
        std::vector<std::uint8_t> bytes(s->size);
        // The bytes come from the machine's memory, so the sweep finds the instruction boundaries
        // of the code that this machine really runs.
        m_.read(s->address, bytes.data(), bytes.size());
        // The address is captured by value because the loop variable is gone by the time the hook
        // fires. steps is captured by reference and outlives the run.
        for (const tools::Instruction& i : d.sweep(bytes, s->address))
            m_.on_instruction(i.address, [&, a = i.address](const Registers& r) {
                steps.push_back({a, r, m_.spec_ctrl()});
            });
    }
    // A state in which every step has something to change.
    const Found s{harness::kUserGsBase, cpu().gs_base, iso ? user_cr3() : kernel_cr3(), kSpecPlain, false};
    const harness::RunResult r = run_stub("exception_stub_e18", s, interrupted(false), cpu().ist_top[1]);
    ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m_.report(r);

    for (const char* routine : {"preserving_entry", "preserving_exit"}) {
        SCOPED_TRACE(routine);
        std::vector<std::string> changes;
        unsigned gs_msr_reads = 0;
        // Written as i + 1 < size so that an empty list gives no pass. With size - 1 the unsigned
        // subtraction would wrap.
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            const Step &a = steps[i], &b = steps[i + 1];
            // Pairs with one end outside the routine are skipped. Between the last step of the
            // entry and the first of the exit lies the handler, whose effects belong to neither.
            if (!in(routine, a.address) || !in(routine, b.address)) continue;
            if (b.regs.cr3 != a.regs.cr3) changes.push_back("cr3");
            if (b.regs.gs_base != a.regs.gs_base) changes.push_back("gs");
            if (b.spec_ctrl != a.spec_ctrl) changes.push_back("spec_ctrl");
            // 0x320f is RDMSR, whose bytes are 0f 32, read as a little-endian halfword. ECX
            // selects the register, so a read with any number but MSR_SPEC_CTRL in it counts as a
            // read of the GS base.
            if (m_.read<std::uint16_t>(a.address) == 0x320f && static_cast<std::uint32_t>(a.regs.rcx) != MSR_SPEC_CTRL)
                ++gs_msr_reads;
        }
        std::vector<std::string> want;
        const bool entry_side = std::strcmp(routine, "preserving_entry") == 0;
        if (entry_side) {
            if (iso) want.push_back("cr3");
            want.push_back("gs");
            if (spec_on) want.push_back("spec_ctrl");
            EXPECT_EQ(gs_msr_reads, msr_path() ? 1u : 0u) << "RDMSR of IA32_GS_BASE";
        } else {
            // The exit is not the entry run backwards. The entry goes CR3, GS, MSR 0x48, and the
            // exit goes MSR 0x48, CR3, GS, so the kernel GS base stays in force until the last
            // step.
            if (spec_on) want.push_back("spec_ctrl");
            if (iso) want.push_back("cr3");
            want.push_back("gs");
            EXPECT_EQ(gs_msr_reads, 0u);
        }
        // The lists are compared as text so that a failure shows both orders in full. A step done
        // twice fails as well, since each change adds an entry.
        EXPECT_EQ(testing::PrintToString(changes), testing::PrintToString(want));
    }
}

// ---- The handler's changes to the frame -----------------------------------------

TEST_P(PreservingTest, HandlerChangesToAnySlotTakeEffectAtTheIret) {
    const bool iso = has(Feature::table_isolation);
    EntryFrame changed = interrupted(false);
    // The slot's number goes in at bit 8, so slot 3 holds 0xc4a9000000000377. None of these values
    // occurs in the frame put in, so a register that kept its old value shows.
    for (std::size_t i = 0; i < std::size(kSlotRegs); ++i) slot(changed, i) = 0xc4a9000000000000ull | (i << 8) | 0x77;
    changed.rip = harness::kKernelCodeBase + 0x180;
    // Sets CF, PF, ZF, SF, OF and bit 1 and leaves IF clear. CS and SS stay the kernel's, so the
    // return takes the same road as without the changes.
    changed.rflags = 0x8c7;
    changed.rsp = 0xffffc90000ff0d00;
    edit_ = [&](EntryFrame& f) {
        const std::uint64_t entry_code = 0xdeadc0de;
        f = changed;
        f.entry_code = entry_code;  // no exit reads it
    };
    const Found s{harness::kUserGsBase, cpu().gs_base, iso ? user_cr3() : kernel_cr3(), kSpecPlain, false};
    const harness::RunResult r = run_stub("exception_stub_e21", s, interrupted(false), cpu().ist_top[1]);
    ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m_.report(r);
    expect_resumed_from(r.exit.state, changed);
    // The handler also rewrote the slots of RBX, R14 and R15. Those belong to the interrupted
    // code. The found state travels in the live registers of the same names, so it must come back
    // regardless.
    EXPECT_EQ(r.exit.state.gs_base, s.gs_base);
    EXPECT_EQ(r.exit.state.cr3, s.cr3);
    EXPECT_EQ(m_.spec_ctrl(), s.spec_ctrl);
}

// ---- Back to user mode: through the IRET, or through ldt_stack_return --------------

TEST_P(PreservingTest, UserFrameGoesBackWithTheUserStateTheEntryFound) {
    const bool iso = has(Feature::table_isolation);
    // A filler that no frame word equals, so the area shows whether ldt_stack_return wrote to it.
    constexpr std::uint64_t kArea = 0x1dea1dea1dea1dea;
    std::vector<std::uint64_t> iret_rsp;
    // The hook is added once, before the loop, and the list is emptied for each pass. Adding it
    // inside the loop would record one IRET several times.
    m_.on_instruction(sym("iret_instruction"), [&](const Registers& r) { iret_rsp.push_back(r.rsp); });
    for (std::uint64_t ss : {std::uint64_t{entry::kUserDs}, std::uint64_t{harness::kLdtStackSelector}}) {
        const bool ldt = ss == harness::kLdtStackSelector;
        SCOPED_TRACE(ldt ? "ss in the local descriptor table" : "ss 0x2b");
        for (unsigned i = 0; i < 6; ++i) m_.write(cpu().ldt_write_view + 8 * i, kArea);
        iret_rsp.clear();
        // An event from user mode: the processor has switched nothing.
        const Found s{harness::kUserGsBase, cpu().gs_base, iso ? user_cr3() : kernel_cr3(), kSpecPlain, false};
        const EntryFrame f = interrupted(true, ss);
        // Runs on the rsp0 stack, where the processor puts the frame of an event from user mode,
        // not on the interrupt stack used by the kernel cases.
        const harness::RunResult r = run_stub("exception_stub_e21", s, f, cpu().rsp0);
        ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m_.report(r);
        expect_resumed_from(r.exit.state, f);
        EXPECT_EQ(r.exit.state.gs_base, harness::kUserGsBase);
        EXPECT_EQ(r.exit.state.kernel_gs_base, cpu().gs_base);
        EXPECT_EQ(r.exit.state.cr3, s.cr3) << "the user tables with table_isolation";
        EXPECT_EQ(m_.spec_ctrl(), kSpecPlain) << "the value found at entry, not the user write's";
        std::array<std::uint64_t, 6> area{};
        m_.read(cpu().ldt_write_view, area.data(), sizeof area);
        ASSERT_EQ(iret_rsp.size(), 1u);
        // An IRET to a 16-bit stack segment loads only SP, and bits 16-31 of RSP stay those of the
        // stack it ran on. The alias is therefore chosen by the user's own bits, here 0xa5a5,
        // which lets the check of the whole RSP above pass.
        if (ldt) {
            EXPECT_EQ(iret_rsp[0], cpu().ldt_alias(static_cast<std::uint16_t>(kUserRsp >> 16)) + LDT_RETURN_RIP)
                << "the IRET from the area's second view";
            // The area takes RAX first and then the five IRET words, which is why the IRET starts
            // at LDT_RETURN_RIP and not at the start of the area.
            const std::array<std::uint64_t, 6> want = {f.rax, f.rip, f.cs, f.rflags, f.rsp, f.ss};
            EXPECT_EQ(area, want);
        } else {
            // The five words lie at the very top of the stack, so by the time of the IRET
            // everything below them has been popped or skipped.
            EXPECT_EQ(iret_rsp[0], cpu().rsp0 - 5 * 8) << "the IRET from the frame where it lies";
            EXPECT_EQ(area, (std::array<std::uint64_t, 6>{kArea, kArea, kArea, kArea, kArea, kArea}));
        }
    }
}

// ---- Events inside the layer's own windows ------------------------------------------

// An event taken where the layer has put user state in force at privilege
// level 0.  The harness's NMI is the event here (the only one that arrives
// with interrupts disabled), its gate pointed at exception_stub_e18; the
// window is found by the SWAPGS that opens it in a run without the event.
enum class Road { fast_return, iret, ldt, gs_selector };
enum class WindowGs { user, kernel, loaded };  // the user base, the kernel's, the one a selector load gave

struct Window {
    const char* name;
    Road road;             // fast_return, iret, ldt: a 64-bit system call that leaves that way;
                           // gs_selector: a call of set_user_gs_selector from kernel code
    unsigned swapgs_back;  // the window's SWAPGS: 1 = the run's last
    unsigned after;        // instructions after it (0: just before it)
    WindowGs gs;           // the GS base in force in the window
    bool user_tables;      // the user tables are in force there with table_isolation
};

// The number of swaps is counted from the end of the run, so swaps on the way in do not matter.
// The LDT road ends with two: before the first the user base is in force, between them the
// kernel's, and after the second the user's again. The selector call has the load between its two
// swaps, so one and two instructions after the first lie on either side of it.
const Window kWindows[] = {
    {"fast_return_after_swapgs", Road::fast_return, 1, 1, WindowGs::user, true},
    {"return_to_user_after_swapgs", Road::iret, 1, 1, WindowGs::user, true},
    {"ldt_stack_return_on_arrival", Road::ldt, 2, 0, WindowGs::user, true},
    {"ldt_stack_return_kernel_gs_user_tables", Road::ldt, 1, 0, WindowGs::kernel, true},
    {"ldt_stack_return_after_second_swapgs", Road::ldt, 1, 1, WindowGs::user, true},
    {"ldt_stack_return_on_the_second_view", Road::ldt, 1, 3, WindowGs::user, true},
    {"set_user_gs_selector_before_the_load", Road::gs_selector, 2, 1, WindowGs::user, false},
    {"set_user_gs_selector_after_the_load", Road::gs_selector, 2, 2, WindowGs::loaded, false},
};

// One machine set up for one window. The test builds two alike, runs one with the event and one
// without, and compares the ends. The hooks capture this, so the object must stay where it was
// constructed.
class WindowRun {
public:
    WindowRun(FeatureSet features, const Window& w) : m(image(), {features, false}) {
        m.select_cpu(1);
        m.write(m.cpu().variable(PERCPU_SPEC_CTRL_SHADOW), kShadow);
        harness::Registers user;
        // The number goes in at bit 40, so register 3 gets 0x5e4003000000beef, and registers that
        // were exchanged show in the final comparison.
        for (unsigned i = 0; i < harness::kGprCount; ++i)
            user[static_cast<Gpr>(i)] = 0x5e40000000000000ull | (std::uint64_t{i} << 40) | 0xbeef;
        if (w.road == Road::gs_selector) {
            // From kernel code; the call returns to a UD2, which ends the run.
            m.enter_kernel(m.symbol("test_gs_selector_caller"), m.cpu().kernel_stack_top - 0x100);
            for (Gpr g : {Gpr::rax, Gpr::rbx, Gpr::rbp, Gpr::r12, Gpr::r15}) m.set(g, user[g]);
            // The selector to load. Its descriptor is flat, so after the load the GS base in force
            // is 0, neither the user's nor the kernel's.
            m.set(Gpr::rdi, entry::kUserDs);
        } else {
            user.rip = kUserRip;
            user.rsp = kUserRsp;
            user.rflags = 0x246;
            user.gs_base = harness::kUserGsBase;
            m.enter_syscall64(user);
            m.on_core_call("syscall64_dispatch", [w](CoreCall& c) {
                // The handler steers the way out: a result of 1 leads to the fast return, 0 to the
                // IRET, and a stack selector from the local table turns the IRET road into
                // ldt_stack_return.
                if (w.road == Road::ldt) c.frame.ss = harness::kLdtStackSelector;
                c.frame.rax = 0x1234;
                c.result = w.road == Road::fast_return ? 1 : 0;
            });
        }
        m.on_core_call("exception_handler_e18_kernel", [this](CoreCall& c) { handler.push_back(c.at_call); });
        // Vector 2 is the processor's NMI vector. The gate runs on its own interrupt stack, so the
        // event does not depend on the RSP that the window has in force.
        m.set_gate(2, {m.symbol("exception_stub_e18"), harness::kNmiIst, false});
        // Taken before the stub's first instruction, so this is the GS base, CR3 and MSR 0x48 of
        // the interrupted window itself.
        m.on_instruction(m.symbol("exception_stub_e18"), [this](const Registers& r) { at_stub = {r, m.spec_ctrl()}; });
        m.on_instruction(after_preserving_entry("exception_stub_e18"),
                         [this](const Registers& r) { entered = {r, m.spec_ctrl()}; });
        m.on_instruction(m.symbol("iret_instruction"), [this](const Registers& r) {
            // The interrupted path may reach the same IRET instruction on its own way out. Only
            // the stub's IRET has RSP at the five words on top of the NMI stack, so the address of
            // the stack tells them apart.
            if (r.rsp == m.cpu().nmi_stack_top() - 5 * 8) at_stub_iret = {r, m.spec_ctrl()};
        });
    }
    struct State {
        Registers regs;
        std::uint64_t spec_ctrl = 0;
    };
    harness::Machine m;
    std::vector<harness::Snapshot> handler;
    // These stay empty in a run without the event, and the test checks that all three are filled
    // before it uses them.
    std::optional<State> at_stub, entered, at_stub_iret;
};

TEST_P(PreservingTest, EventInsideALayerWindowLeavesThePathUndisturbed) {
    const bool iso = has(Feature::table_isolation), spec_on = has(Feature::kernel_spec_ctrl);
    for (const Window& w : kWindows) {
        SCOPED_TRACE(w.name);
        WindowRun plain(features(), w);
        const harness::RunResult a = plain.m.run();
        const ExitKind kind = w.road == Road::fast_return   ? ExitKind::sysretq
                              : w.road == Road::gs_selector ? ExitKind::trap
                                                            : ExitKind::iretq;
        ASSERT_EQ(a.exit.kind, kind) << plain.m.report(a);
        if (w.road == Road::gs_selector) {
            // Any fault would also end the run as a trap. The address shows that it was the UD2
            // after the call, so the call did return.
            ASSERT_EQ(a.exit.instruction, plain.m.symbol("test_gs_selector_caller_end")) << plain.m.report(a);
        }
        const auto swaps = harness::events<harness::SwapgsEvent>(a.trace);
        ASSERT_GE(swaps.size(), w.swapgs_back);
        // Turns the window's SWAPGS into a step number. With three swaps, swapgs_back of 2 picks
        // swaps[1]. The match is by address, so if that instruction ran more than once, its last
        // run counts.
        std::uint64_t swap_step = 0;
        for (const harness::TraceEntry& t : a.trace)
            if (const auto* sw = std::get_if<harness::SwapgsEvent>(&t.event);
                sw && sw->address == swaps[swaps.size() - w.swapgs_back].address)
                swap_step = t.step;

        WindowRun hit(features(), w);
        // Steps up to the window are the same in both runs, so a step number from the first is
        // valid in the second. With after at 0 the event comes just before the SWAPGS, and with 1
        // just after it.
        hit.m.inject_nmi(swap_step + w.after);
        const harness::RunResult b = hit.m.run();
        ASSERT_EQ(b.exit.kind, a.exit.kind) << hit.m.report(b);
        // Exactly one call, and through the kernel-side handler: the stub judged by the saved CS,
        // which is the kernel's although user state was in force.
        ASSERT_EQ(hit.handler.size(), 1u) << hit.m.report(b);
        ASSERT_TRUE(hit.at_stub && hit.entered && hit.at_stub_iret) << hit.m.report(b);

        // The window really had user state in force.
        const std::uint64_t kernel_base = hit.m.cpu().gs_base;
        const WindowRun::State& found = *hit.at_stub;
        const std::uint64_t window_gs = w.gs == WindowGs::user     ? harness::kUserGsBase
                                        : w.gs == WindowGs::kernel ? kernel_base
                                                                   : 0;  // the flat user data descriptor's base
        // Guards the table of windows. If a road gains or loses an instruction, the event lands
        // elsewhere, and this fails instead of the test passing without having tried the window.
        EXPECT_EQ(found.regs.gs_base, window_gs) << "GS base in the window";
        EXPECT_EQ((found.regs.cr3 & entry::kCr3UserTable) != 0, iso && w.user_tables) << "the tables in the window";
        EXPECT_EQ(found.regs.cs & 3, 0u);

        // The handler ran in the kernel's state ...
        const Registers& e = hit.entered->regs;
        EXPECT_EQ(e.gs_base, kernel_base);
        EXPECT_EQ(e.cr3 & (entry::kCr3UserTable | entry::kCr3UserAsid), 0u);
        if (spec_on) {
            // The same rule as in the single-stub tests, applied to whatever value the window had:
            // bit 0 set means kept, otherwise the shadow.
            EXPECT_EQ(hit.entered->spec_ctrl, found.spec_ctrl & 1 ? found.spec_ctrl : kShadow);
        }
        EXPECT_EQ(hit.handler[0].regs.gs_base, kernel_base);

        // ... and the stub's IRET finds the window's state again.
        const WindowRun::State& back = *hit.at_stub_iret;
        // Compared at the stub's IRET, before the interrupted path goes on. A later check could
        // miss an error that the path's own remaining steps happen to cover up.
        EXPECT_EQ(back.regs.gs_base, found.regs.gs_base);
        EXPECT_EQ(back.regs.kernel_gs_base, found.regs.kernel_gs_base);
        EXPECT_EQ(back.regs.cr3, found.regs.cr3);
        EXPECT_EQ(back.spec_ctrl, found.spec_ctrl);

        // The interrupted path then ends as it does without the event.
        EXPECT_EQ(b.exit.state, a.exit.state) << "without the event:\n"
                                              << harness::registers_text(a.exit.state) << "with it:\n"
                                              << harness::registers_text(b.exit.state);
        // MSR 0x48 and CR3 are also compared on the machines themselves, once both runs have
        // ended.
        EXPECT_EQ(hit.m.spec_ctrl(), plain.m.spec_ctrl());
        EXPECT_EQ(hit.m.cr3(), plain.m.cr3());
    }
}

// The range excludes its end, so the parameter runs from 0 to 15, which is every combination of
// four feature bits.
INSTANTIATE_TEST_SUITE_P(AllFeatureSets, PreservingTest, testing::Range(0u, 16u), feature_set_name);

}  // namespace
