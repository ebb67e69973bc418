// frame_save_by_call: the frame push offered to the core.  Called with RSP
// at entry_code and the five interrupt-frame words above it, it returns with
// RSP at the frame, the frame holding every register as at the call, RAX and
// RDI kept and the other thirteen zero, and nothing switched.
#include <gtest/gtest.h>

#include <cstdint>

#include "entry/frame.h"
#include "layer_fixture.h"

namespace layer_test {
namespace {

using harness::ExitKind;
using harness::Gpr;

constexpr std::uint64_t kEntryCode = 0x0e0e0e0e;

class FrameSaveTest : public testing::TestWithParam<bool> {};

TEST_P(FrameSaveTest, BuildsTheFrameAroundItsReturnAddress) {
    harness::Machine m(block(), {FeatureSet{FEATURE_ALL}, GetParam()});
    m.select_cpu(1);
    // The caller: entry_code with the five hardware words above it, and the
    // CALL's return address below, into kernel code of INT3s, where the run
    // stops once frame_save_by_call has returned there.
    const std::uint64_t e = m.cpu().kernel_stack_top - 0x100;
    const std::uint64_t hardware[] = {kEntryCode, kUserRip, entry::kUserCs, kUserRflags, kUserRsp, entry::kUserDs};
    for (std::size_t i = 0; i < std::size(hardware); ++i) m.write(e + 8 * i, hardware[i]);
    const std::uint64_t return_to = harness::kKernelCodeBase + 0x40;
    m.write(e - 8, return_to);
    m.enter_kernel(m.symbol("frame_save_by_call"), e - 8);
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), user_value(static_cast<Gpr>(i)));
    m.set(Gpr::rsi, ~0ull);  // all ones: the scrub must clear all 64 bits
    const harness::Registers before = m.registers();

    const harness::RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::trap) << m.report(r);
    ASSERT_EQ(r.exit.instruction, return_to) << "returned elsewhere\n" << m.report(r);

    const harness::Registers& after = r.exit.state;
    const std::uint64_t frame = e - (FRAME_SIZE - 8 * 6);
    EXPECT_EQ(after.rsp, frame) << "RSP holds the frame address on return";
    EXPECT_EQ(after.rax, before.rax);
    EXPECT_EQ(after.rdi, before.rdi);
    for (Gpr g : {Gpr::rsi, Gpr::rdx, Gpr::rcx, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11, Gpr::rbx, Gpr::rbp, Gpr::r12,
                  Gpr::r13, Gpr::r14, Gpr::r15})
        EXPECT_EQ(after[g], 0u) << harness::gpr_name(g) << " not zeroed";

    const entry::EntryFrame f = m.read_frame(frame);
    const std::pair<std::uint64_t, Gpr> slots[] = {
        {f.r15, Gpr::r15}, {f.r14, Gpr::r14}, {f.r13, Gpr::r13}, {f.r12, Gpr::r12}, {f.rbp, Gpr::rbp},
        {f.rbx, Gpr::rbx}, {f.r11, Gpr::r11}, {f.r10, Gpr::r10}, {f.r9, Gpr::r9},   {f.r8, Gpr::r8},
        {f.rax, Gpr::rax}, {f.rcx, Gpr::rcx}, {f.rdx, Gpr::rdx}, {f.rsi, Gpr::rsi}, {f.rdi, Gpr::rdi}};
    for (const auto& [slot, g] : slots) EXPECT_EQ(slot, before[g]) << harness::gpr_name(g) << " slot";
    EXPECT_EQ(f.entry_code, kEntryCode);
    EXPECT_EQ(f.rip, kUserRip);
    EXPECT_EQ(f.ss, entry::kUserDs);
    // The return address stands only below the frame, in no slot.
    EXPECT_EQ(m.read<std::uint64_t>(frame - 8), return_to);

    EXPECT_TRUE(harness::events<harness::SwapgsEvent>(r.trace).empty());
    EXPECT_TRUE(harness::events<harness::Cr3Write>(r.trace).empty());
    EXPECT_TRUE(harness::events<harness::MsrWrite>(r.trace).empty());
    EXPECT_EQ(after.gs_base, before.gs_base);
    EXPECT_EQ(after.kernel_gs_base, before.kernel_gs_base);
    EXPECT_EQ(after.cr3, before.cr3);
}

// The same frame read back by the pops of return_to_kernel gives back every
// register it took.
TEST_P(FrameSaveTest, FramePushedAndPoppedGivesBackEveryRegister) {
    harness::Machine m(block(), {FeatureSet{}, GetParam()});
    const std::uint64_t e = m.cpu().kernel_stack_top - 0x100;
    const std::uint64_t resume = harness::kKernelCodeBase + 0x80;
    const std::uint64_t hardware[] = {kEntryCode, resume, entry::kKernelCs, 0x2, e + 0x30, entry::kKernelDs};
    for (std::size_t i = 0; i < std::size(hardware); ++i) m.write(e + 8 * i, hardware[i]);
    m.write(e - 8, m.symbol("return_to_kernel"));  // frame_save_by_call "returns" into the pops
    m.enter_kernel(m.symbol("frame_save_by_call"), e - 8);
    for (unsigned i = 0; i < harness::kGprCount; ++i)
        if (static_cast<Gpr>(i) != Gpr::rsp) m.set(static_cast<Gpr>(i), user_value(static_cast<Gpr>(i)));
    const harness::Registers before = m.registers();
    const harness::RunResult r = m.run();
    ASSERT_EQ(r.exit.kind, ExitKind::iretq) << m.report(r);
    for (unsigned i = 0; i < harness::kGprCount; ++i) {
        const Gpr g = static_cast<Gpr>(i);
        if (g == Gpr::rsp) continue;
        EXPECT_EQ(r.exit.state[g], before[g]) << harness::gpr_name(g);
    }
    EXPECT_EQ(r.exit.state.rip, resume);
}

INSTANTIATE_TEST_SUITE_P(Runs, FrameSaveTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "filled" : "as_built"; });

}  // namespace
}  // namespace layer_test
