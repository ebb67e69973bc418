/*
 * Checks by CPUID whether the processor offers what a feature needs, and sets the CR4 bits that
 * features depend on. missing_for yields null when nothing is lacking, else a phrase for a
 * message. Ask it before enable_for, which does no checking: setting an unsupported CR4 bit
 * faults.
 */
#include "cpu_features.h"

#include <cstdint>

#include "cpu.h"

namespace kernel {

namespace {

constexpr std::uint32_t kPcid = 1u << 17;       // CPUID 1: ECX
constexpr std::uint32_t kFsGsBase = 1u << 0;    // CPUID 7.0: EBX
constexpr std::uint32_t kSpecCtrl = 1u << 26;   // CPUID 7.0: EDX, IA32_SPEC_CTRL (IBRS and IBPB)
constexpr std::uint64_t kCr4Pcide = 1u << 17;

// Leaf 0 gives the highest basic leaf; beyond it, CPUID data does not describe leaf 7.
bool has_leaf_7() { return cpu::cpuid(0).eax >= 7; }

}  // namespace

const char* missing_for(entry::Feature feature) {
    switch (feature) {
    case entry::Feature::table_isolation: return nullptr;
    case entry::Feature::asid_tagging:
        return cpu::cpuid(1).ecx & kPcid ? nullptr : "process-context identifiers (PCID)";
    case entry::Feature::kernel_spec_ctrl:
        return has_leaf_7() && (cpu::cpuid(7).edx & kSpecCtrl) ? nullptr : "IA32_SPEC_CTRL";
    case entry::Feature::gs_base_insns:
        return has_leaf_7() && (cpu::cpuid(7).ebx & kFsGsBase) ? nullptr : "RDGSBASE/WRGSBASE (FSGSBASE)";
    }
    return "a feature this kernel does not know";
}

void enable_for(entry::FeatureSet features) {
    std::uint64_t cr4 = cpu::read_cr4();
    if (features.has(entry::Feature::gs_base_insns)) cr4 |= cpu::kCr4FsGsBase;
    // The processor refuses this bit with a fault unless the low 12 bits of CR3 are zero at the
    // write below.
    if (features.has(entry::Feature::asid_tagging)) cr4 |= kCr4Pcide;
    cpu::write_cr4(cr4);
}

}  // namespace kernel
