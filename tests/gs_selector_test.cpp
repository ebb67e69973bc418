// set_user_gs_selector: a load with the user base active between two
// SWAPGS, and a load that faults, recovered through common_exception_entry,
// the core's fault-fixup entry and set_user_gs_selector_recovery.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "entry/selectors.h"
#include "exception_fixture.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;

// The base the harness's processor leaves after a null-selector load into
// GS: it clears the base, as Intel processors do (an AMD processor without
// the null-selector-clears-base behaviour keeps the old one).
constexpr std::uint64_t kNullSelectorBase = 0;

// GDT index 12: S0, the selector GS holds before the call, and its base U0.
constexpr std::uint16_t kS0 = 0x63;
constexpr std::uint64_t kU0 = 0x00abc000;
// GDT index 11: a user data segment with a base of its own.
constexpr std::uint16_t kS1 = 0x5b;
constexpr std::uint64_t kB1 = 0x00123000;
// GDT index 13: a user data segment that is not present.
constexpr std::uint16_t kAbsent = 0x6b;

constexpr std::uint64_t data_segment(std::uint32_t base, bool present = true) {
    const std::uint8_t access = present ? harness::kUserDataAccess : harness::kUserDataAccess & ~harness::kAccessPresent;
    return harness::segment_descriptor(base, 0xfffff, access, harness::kFlagsPageGranular | harness::kFlags32);
}

// CF, SF and OF set, ZF and PF clear: XOR EAX,EAX changes each of them.
constexpr std::uint64_t kCallerFlags = 0x883;
constexpr std::uint64_t kArithmetic = 0x8d5;                 // CF PF AF ZF SF OF
constexpr std::uint64_t kXorSets = 0x44;                     // ZF PF
constexpr std::uint64_t kAuxiliary = 0x10;                   // AF: XOR leaves it undefined

class GsSelectorTest : public ExceptionTest {
protected:
    struct Call {
        harness::RunResult run;
        harness::Registers before, after;  // at the call, and at the instruction it returns to
        std::uint16_t gs = 0;              // the GS selector afterwards
        std::vector<std::string> breaks;   // instructions at which neither base was the kernel's
    };

    Call call(std::uint64_t rdi, const char* caller = "test_gs_caller") {
        set_descriptor(kS0, data_segment(kU0));
        set_descriptor(kS1, data_segment(kB1));
        set_descriptor(kAbsent, data_segment(0x00777000, false));
        core.fixups[sym("gs_selector_load")] = sym("set_user_gs_selector_recovery");
        m().enter_kernel(sym(caller), cpu().kernel_stack_top - 0x200);
        set_user_registers();
        m().set(Gpr::rsi, kS0);
        m().set(Gpr::rdi, rdi);
        m().set_rflags(kCallerFlags);
        const std::string ret = std::string(caller) + "_return";
        const auto& at_call = watch(std::string(caller) == "test_gs_caller" ? "test_gs_caller_call" : caller);
        const auto& at_return = watch(ret.c_str());
        Call c;
        // The kernel base must stay in one of the two registers throughout.
        const std::uint64_t k = cpu().gs_base;
        for (const char* routine : {"set_user_gs_selector", "set_user_gs_selector_recovery", "common_exception_entry",
                                    "exception_stub_e13", "return_to_kernel"}) {
            const tools::Symbol* s = m().image().symbol(routine);
            for (std::uint64_t a = s->address; a < s->address + s->size; ++a)
                m().on_instruction(a, [&c, k, this, a](const harness::Registers& r) {
                    if (r.gs_base != k && r.kernel_gs_base != k) c.breaks.push_back(m().describe(a));
                });
        }
        c.run = m().run();
        EXPECT_EQ(c.run.exit.kind, ExitKind::trap) << m().report(c.run);
        EXPECT_EQ(c.run.exit.vector, kVectorUd) << "the UD2 after the call";
        if (!at_call.empty()) c.before = at_call.back();
        if (!at_return.empty()) c.after = at_return.back();
        EXPECT_EQ(at_return.size(), 1u) << "the call returns once, to the instruction after it";
        c.gs = static_cast<std::uint16_t>(c.run.exit.state.rax);
        return c;
    }

    static void expect_registers_kept(const harness::Registers& before, const harness::Registers& after,
                                      bool but_rax) {
        for (unsigned i = 0; i < harness::kGprCount; ++i) {
            const Gpr g = static_cast<Gpr>(i);
            if (but_rax && g == Gpr::rax) continue;
            EXPECT_EQ(after[g], before[g]) << harness::gpr_name(g) << " changed";
        }
    }
};

struct Load {
    const char* name;
    std::uint64_t rdi;
    std::uint16_t selector;
    std::uint64_t base;
    const char* caller;
};

const Load kLoads[] = {
    {"user_data_selector", kS1, kS1, kB1, "test_gs_caller"},
    {"same_di_other_upper_bits", 0xdeadbeefffff0000 | kS1, kS1, kB1, "test_gs_caller"},
    {"null_selector", 0, 0, kNullSelectorBase, "test_gs_caller"},
    {"null_di_other_upper_bits", 0x1234567800010000, 0, kNullSelectorBase, "test_gs_caller"},
    {"through_the_entry_pad", kS1, kS1, kB1, "test_gs_caller_through_pad"},
};

TEST_P(GsSelectorTest, LoadsWithTheUserBaseActiveAndChangesNothingElse) {
    for (const Load& l : kLoads) {
        SCOPED_TRACE(l.name);
        renew();
        const Call c = call(l.rdi, l.caller);
        EXPECT_EQ(c.gs, l.selector) << "GS holds the selector in DI";
        EXPECT_EQ(c.after.kernel_gs_base, l.base) << "the user base is the one the load gave";
        EXPECT_EQ(c.after.gs_base, cpu().gs_base) << "the kernel GS base is active";
        expect_registers_kept(c.before, c.after, false);
        EXPECT_EQ(c.after.rflags, c.before.rflags) << "no flag changed";
        EXPECT_TRUE(c.breaks.empty()) << "the kernel base left both registers at " << c.breaks.front();
        EXPECT_TRUE(harness::events<harness::EventDelivered>(c.run.trace).empty());
        EXPECT_EQ(harness::events<harness::SwapgsEvent>(c.run.trace).size(), 4u) << "two to set S0, two in the call";
    }
}

struct Refused {
    const char* name;
    std::uint16_t selector;
    std::uint8_t vector;
    std::uint64_t code;
};

const Refused kRefused[] = {
    {"beyond_the_gdt_limit", 0x83, kVectorGp, 0x80},
    {"beyond_the_ldt_limit", 0x1f, kVectorGp, 0x1c},
    {"system_descriptor", harness::kTssSelector | 3, kVectorGp, harness::kTssSelector},
    {"not_present", kAbsent, kVectorNp, kAbsent & 0xfffc},
};

TEST_P(GsSelectorTest, RefusedLoadIsRecoveredWithTheNullSelector) {
    for (const Refused& f : kRefused) {
        SCOPED_TRACE(f.name);
        renew();
        const Call c = call(f.selector);
        const auto delivered = harness::events<harness::EventDelivered>(c.run.trace);
        ASSERT_EQ(delivered.size(), 1u) << m().report(c.run);
        EXPECT_EQ(delivered[0].vector, f.vector);
        EXPECT_EQ(delivered[0].error_code, f.code);
        EXPECT_EQ(delivered[0].saved_rip, sym("gs_selector_load"));

        ASSERT_EQ(core.handler_calls.size(), 1u);
        const Received& h = core.handler_calls[0];
        EXPECT_EQ(h.regs.gs_base, cpu().gs_base) << "the handler runs on the kernel GS base";
        EXPECT_EQ(h.regs.kernel_gs_base, kU0);
        EXPECT_TRUE(core.relocations.empty()) << "a fault at gs_selector_load is not relocated";
        EXPECT_TRUE(core.rebuilds.empty());
        std::size_t entry_swaps = 0;
        for (const auto& s : harness::events<harness::SwapgsEvent>(c.run.trace))
            entry_swaps += m().describe(s.address).rfind("common_exception_entry+", 0) == 0;
        EXPECT_EQ(entry_swaps, 1u) << "exactly one SWAPGS in common_exception_entry";

        EXPECT_EQ(c.after.rip, sym("test_gs_caller_return")) << "a normal return to the caller";
        EXPECT_EQ(c.gs, 0) << "GS holds the null selector";
        EXPECT_EQ(c.after.rax, 0u);
        EXPECT_EQ(c.after.rflags & ~kAuxiliary, ((c.before.rflags & ~kArithmetic) | kXorSets) & ~kAuxiliary)
            << "the flags as XOR EAX,EAX leaves them";
        expect_registers_kept(c.before, c.after, true);
        EXPECT_EQ(c.after.gs_base, cpu().gs_base) << "the kernel GS base is active";
        EXPECT_EQ(c.after.kernel_gs_base, kNullSelectorBase) << "the user base is what the null load left";
        EXPECT_TRUE(c.breaks.empty()) << "the kernel base left both registers at " << c.breaks.front();
    }
}

// The path does not depend on a feature; the combinations with none and
// with all of them show that nothing of theirs reaches it.
INSTANTIATE_TEST_SUITE_P(Features, GsSelectorTest, testing::Values(kFeatureCases[0], kFeatureCases[4]), case_name);

}  // namespace
}  // namespace layer_test
