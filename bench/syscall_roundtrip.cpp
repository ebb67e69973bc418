// Instructions the layer executes on a 64-bit null system call round trip,
// from SYSCALL's target to the instruction that leaves it: SYSRETQ for a
// nonzero verdict, the IRET of return_to_user for a zero one.  Counted on
// the machine harness, so the figures are exact and repeatable.
#include <cstdio>
#include <exception>

#include "entry/features.h"
#include "harness/machine.h"

namespace {

struct Setting {
    const char* name;
    entry::FeatureSet features;
};

// Instructions of the layer alone: the stand-in dispatcher's call is one
// step of the run, and the run ends before the first user instruction.
unsigned long long round_trip(const tools::BlockImage& image, entry::FeatureSet features, bool fill_runs,
                              std::uint64_t verdict, harness::ExitKind expected) {
    harness::Machine m(image, {features, fill_runs});
    harness::Registers user;
    user.rip = harness::kUserCodeBase;
    user.rsp = harness::kUserStackTop - 0x100;
    user.rflags = 0x202;
    user.gs_base = harness::kUserGsBase;
    m.enter_syscall64(user);
    m.on_core_call("syscall64_dispatch", [verdict](harness::CoreCall& c) { c.result = verdict; });
    const harness::RunResult r = m.run();
    if (r.exit.kind != expected) {
        std::fprintf(stderr, "unexpected way out:\n%s\n", m.report(r).c_str());
        std::exit(1);
    }
    return r.instructions - harness::events<harness::CoreCallEvent>(r.trace).size();
}

}  // namespace

int main(int argc, char** argv) try {
    const tools::BlockImage image = harness::load_image(argc > 1 ? argv[1] : tools::default_block_path());
    const Setting settings[] = {{"no features", entry::FeatureSet{}}, {"all four", entry::FeatureSet{FEATURE_ALL}}};
    std::printf("64-bit null system call, instructions executed by the layer\n\n");
    std::printf("%-12s %-18s %16s %16s\n", "features", "no-op runs", "entry..SYSRETQ", "entry..IRET");
    for (const Setting& s : settings)
        for (bool fill : {false, true})
            std::printf("%-12s %-18s %16llu %16llu\n", s.name, fill ? "filled by patcher" : "as built",
                        round_trip(image, s.features, fill, 1, harness::ExitKind::sysretq),
                        round_trip(image, s.features, fill, 0, harness::ExitKind::iretq));
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "syscall_roundtrip: %s\n", e.what());
    return 1;
}
