/* The start-up features.  Each one is a bit of a feature set; the patcher
 * removes the skip-jumps of every feature present. */
#ifndef ENTRY_FEATURES_H
#define ENTRY_FEATURES_H

#define FEATURE_NONE             0x0
#define FEATURE_TABLE_ISOLATION  0x1   /* page-table isolation is on */
#define FEATURE_ASID_TAGGING     0x2   /* CR3 carries address-space IDs */
#define FEATURE_KERNEL_SPEC_CTRL 0x4   /* IA32_SPEC_CTRL rewritten on entry and exit */
#define FEATURE_GS_BASE_INSNS    0x8   /* RDGSBASE and WRGSBASE are enabled */
#define FEATURE_ALL              0xf

#ifndef __ASSEMBLER__
#include <cstdint>
namespace entry {

enum class Feature : std::uint8_t {
    table_isolation = FEATURE_TABLE_ISOLATION,
    asid_tagging = FEATURE_ASID_TAGGING,
    kernel_spec_ctrl = FEATURE_KERNEL_SPEC_CTRL,
    gs_base_insns = FEATURE_GS_BASE_INSNS,
};

inline constexpr Feature kAllFeatures[] = {Feature::table_isolation, Feature::asid_tagging,
                                           Feature::kernel_spec_ctrl, Feature::gs_base_insns};

/* A set of start-up features, as the patcher takes it. */
class FeatureSet {
public:
    constexpr FeatureSet() = default;
    constexpr explicit FeatureSet(std::uint8_t bits) : bits_(bits & FEATURE_ALL) {}
    constexpr FeatureSet(Feature f) : bits_(static_cast<std::uint8_t>(f)) {}
    constexpr bool has(Feature f) const { return (bits_ & static_cast<std::uint8_t>(f)) != 0; }
    constexpr bool has_bit(std::uint8_t bit) const { return (bits_ & bit) != 0; }
    constexpr FeatureSet operator|(FeatureSet o) const { return FeatureSet(bits_ | o.bits_); }
    constexpr bool operator==(const FeatureSet&) const = default;
    constexpr std::uint8_t bits() const { return bits_; }

private:
    std::uint8_t bits_ = 0;
};

constexpr FeatureSet operator|(Feature a, Feature b) { return FeatureSet(a) | FeatureSet(b); }

constexpr const char* feature_name(Feature f) {
    switch (f) {
    case Feature::table_isolation: return "table_isolation";
    case Feature::asid_tagging: return "asid_tagging";
    case Feature::kernel_spec_ctrl: return "kernel_spec_ctrl";
    case Feature::gs_base_insns: return "gs_base_insns";
    }
    return "?";
}

}  // namespace entry
#endif
#endif
