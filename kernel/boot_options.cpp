/*
 * Splits the command line at spaces and turns each word after the first into a setting. Parsing
 * stops at the first unknown word or feature name and reports it through bad_word, with the
 * settings gathered so far kept. Words are compared in place by pointer and length, so bad_word
 * points into the caller's line, is not terminated at its end and lives only as long as that line.
 */
#include "boot_options.h"

namespace kernel {

namespace {

// True only for a whole match. With a holding "no" and word "no_sysenter", the loop passes but
// word[2] is '_', so the result is false. A shorter word mismatches at its terminator, before the
// loop can read past it.
bool equal(const char* a, std::size_t length, const char* word) {
    std::size_t i = 0;
    for (; i < length; ++i)
        if (word[i] != a[i]) return false;
    return word[i] == '\0';
}

bool starts_with(const char* a, std::size_t length, const char* prefix, std::size_t prefix_length) {
    if (length < prefix_length) return false;
    for (std::size_t i = 0; i < prefix_length; ++i)
        if (a[i] != prefix[i]) return false;
    return true;
}

// Adds the features named in a comma-separated list; false at an unknown name.
bool add_features(const char* list, std::size_t length, entry::FeatureSet& features, const char*& bad,
                  std::size_t& bad_length) {
    // An empty list is accepted and adds nothing. An empty item, as between two commas, is looked
    // up like a name, but a trailing comma ends the loop without one.
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = start;
        while (end < length && list[end] != ',') ++end;
        bool known = false;
        for (entry::Feature f : entry::kAllFeatures) {
            if (equal(list + start, end - start, entry::feature_name(f))) {
                features = features | f;
                known = true;
            }
        }
        if (!known) {
            bad = list + start;
            bad_length = end - start;
            return false;
        }
        // Skips the comma. For the last name end equals length, so start becomes length + 1 and
        // the loop ends.
        start = end + 1;
    }
    return true;
}

}  // namespace

BootOptions parse_boot_options(const char* line) {
    BootOptions options;
    constexpr char kFeatures[] = "features=";
    // Leaves out the terminator, giving 9.
    constexpr std::size_t kFeaturesLength = sizeof(kFeatures) - 1;
    bool first = true;
    for (const char* p = line; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char* word = p;
        while (*p && *p != ' ') ++p;
        std::size_t length = static_cast<std::size_t>(p - word);
        // Skipped without being compared, even if it spells an option.
        if (first) {  // the image's name
            first = false;
            continue;
        }
        if (starts_with(word, length, kFeatures, kFeaturesLength)) {
            // A repeated features= word adds to the earlier ones.
            if (!add_features(word + kFeaturesLength, length - kFeaturesLength, options.features,
                              options.bad_word, options.bad_word_length))
                return options;
        } else if (equal(word, length, "user_fault")) {
            options.user_fault = true;
        } else if (equal(word, length, "syscall32_refuse")) {
            options.syscall32_refuse = true;
        } else if (equal(word, length, "no_sysenter")) {
            options.no_sysenter = true;
        } else if (equal(word, length, "ldt_alias_skewed")) {
            options.ldt_alias_skewed = true;
        } else {
            options.bad_word = word;
            options.bad_word_length = length;
            return options;
        }
    }
    return options;
}

}  // namespace kernel
