// What the tests of the layer's paths share: the block, loaded once; the
// feature combinations that change a path; a machine patched for one of
// them; and a user context whose every register holds a value of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "entry/cr3.h"
#include "entry/features.h"
#include "entry/frame.h"
#include "entry/percpu.h"
#include "harness/machine.h"

namespace layer_test {

using entry::Feature;
using entry::FeatureSet;

struct FeatureCase {
    const char* name;
    FeatureSet features;
};

inline constexpr FeatureCase kFeatureCases[] = {
    {"none", FeatureSet{}},
    {"table_isolation", Feature::table_isolation},
    {"table_isolation_asid_tagging", Feature::table_isolation | Feature::asid_tagging},
    {"kernel_spec_ctrl", Feature::kernel_spec_ctrl},
    {"all", FeatureSet{FEATURE_ALL}},
};

// The cases with page-table isolation, for the paths that exist only there.
inline constexpr FeatureCase kIsolationCases[] = {kFeatureCases[1], kFeatureCases[2], kFeatureCases[4]};

inline void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

inline std::string case_name(const testing::TestParamInfo<FeatureCase>& info) { return info.param.name; }

inline const tools::BlockImage& block() {
    static const tools::BlockImage image = harness::load_image();
    return image;
}

// A machine patched for the case's features, running processor 1 (so that
// nothing passes by reading processor 0's area), on the block or on a block
// linked with snippets of a test's own.
class LayerTest : public testing::TestWithParam<FeatureCase> {
protected:
    explicit LayerTest(const tools::BlockImage& image = block()) : image_(&image) { renew_machine(); }

    // A machine as new, for the next case of a table.
    void renew_machine() {
        machine_.reset();
        machine_ = std::make_unique<harness::Machine>(*image_, harness::MachineConfig{GetParam().features, false});
        machine_->select_cpu(1);
    }

    bool has(Feature f) const { return GetParam().features.has(f); }
    harness::Machine& m() { return *machine_; }
    const harness::CpuArea& cpu() { return machine_->cpu(); }
    std::uint64_t sym(const char* name) { return machine_->symbol(name); }

    std::uint64_t percpu(std::size_t offset) { return machine_->read<std::uint64_t>(cpu().variable(offset)); }
    void set_percpu(std::size_t offset, std::uint64_t value) { machine_->write(cpu().variable(offset), value); }
    void set_shadow(std::uint64_t value) { set_percpu(PERCPU_SPEC_CTRL_SHADOW, value); }
    std::uint64_t flush_word(unsigned word) {
        return machine_->read<std::uint64_t>(cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING) + 8 * word);
    }
    void set_flush_word(unsigned word, std::uint64_t bits) {
        machine_->write(cpu().variable(PERCPU_USER_ASID_FLUSH_PENDING) + 8 * word, bits);
    }

    // Runs to the first way out; the exit must be `kind`, else the report
    // (exit, state, trace, the instruction disassembled) is the failure.
    harness::RunResult run_to(harness::ExitKind kind) {
        harness::RunResult r = machine_->run();
        EXPECT_EQ(harness::exit_kind_name(r.exit.kind), std::string(harness::exit_kind_name(kind)))
            << "features " << GetParam().name << "\n" << machine_->report(r);
        return r;
    }

private:
    const tools::BlockImage* image_;
    std::unique_ptr<harness::Machine> machine_;
};

// Distinct, recognisable values for every register of a user context.
inline std::uint64_t user_value(harness::Gpr r) {
    return 0x7e57000000000000ull | ((static_cast<std::uint64_t>(r) + 1) << 36) | 0xc0de;
}

inline constexpr std::uint64_t kUserRip = harness::kUserCodeBase + 0x40;
inline constexpr std::uint64_t kUserRsp = harness::kUserStackTop - 0x88;
// CF, PF, ZF, IF, DF, OF and bit 1: flags the mask clears and flags it keeps.
inline constexpr std::uint64_t kUserRflags = 0xe47;

inline harness::Registers user_context(std::uint64_t rax) {
    harness::Registers r;
    for (unsigned i = 0; i < harness::kGprCount; ++i) r[static_cast<harness::Gpr>(i)] = user_value(static_cast<harness::Gpr>(i));
    r.rax = rax;
    r.rip = kUserRip;
    r.rsp = kUserRsp;
    r.rflags = kUserRflags;
    r.gs_base = harness::kUserGsBase;
    return r;
}

}  // namespace layer_test
