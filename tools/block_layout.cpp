// block_layout [path-to-elf]: the layout of the linked block.  The block's
// place, its routines, the patch sites in block order with their tallies,
// and the checker's verdict.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/features.h"
#include "entry/patch_site_list.h"
#include "tools/block_check.h"
#include "tools/block_image.h"

namespace {

// The longest result is "0x", 16 digits and the terminator, 19 characters, which fits the buffer.
std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Rows of text, printed in columns as wide as their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print() const {
        // Widths are sized from the header, so a row may have fewer cells than the header but not
        // more.
        std::vector<std::size_t> width(rows_[0].size(), 0);
        for (const auto& row : rows_)
            for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
        for (const auto& row : rows_) {
            std::string line = " ";
            // Each cell but the last is padded to its column's width, so lines carry no trailing
            // padding. In a column 7 wide, "0x40" gets three spaces, then one more separates it
            // from the next cell.
            for (std::size_t i = 0; i < row.size(); ++i)
                line += " " + row[i] + (i + 1 < row.size() ? std::string(width[i] - row[i].size(), ' ') : "");
            std::printf("%s\n", line.c_str());
        }
    }

private:
    // Row 0 is the header. The constructor puts it there, so print can rely on rows_[0] existing.
    std::vector<std::vector<std::string>> rows_;
};

// Addresses are printed as linked, while offsets are taken from the start of the block: a routine
// at 0x1040 in a block at 0x1000 has offset 0x40.
void print_layout(const tools::BlockImage& image) {
    const std::uint64_t begin = image.block_address();
    const std::size_t size = image.block_bytes().size();
    std::printf("block .entry_block at %s, %s bytes (%zu KiB)\n\n", hex(begin).c_str(), hex(size).c_str(), size / 1024);

    const auto functions = tools::block_functions(image);
    std::printf("routines (%zu), in address order:\n", functions.size());
    Table routines({"address", "size", "offset", "routine"});
    for (const tools::Symbol* f : functions)
        routines.add({hex(f->address), std::to_string(f->size), hex(f->address - begin), f->name});
    routines.print();
    std::printf("\nroutines off a 16-byte boundary, and the rule that places each:\n");
    for (const auto& e : tools::alignment_exceptions()) {
        // Looked up with symbol and not address_of, so a listed routine the image lacks prints as
        // "absent" and the report goes on.
        const tools::Symbol* s = image.symbol(e.routine);
        std::printf("  %-20.*s %s  %.*s\n", int(e.routine.size()), e.routine.data(),
                    s ? hex(s->address - begin).c_str() : "absent", int(e.reason.size()), e.reason.data());
    }

    const auto records = image.patch_sites();
    std::printf("\npatch sites (%zu), in block order:\n", records.size());
    Table sites({"place", "address", "kind", "length", "over", "feature", "site"});
    for (const auto& rec : records) {
        // The id indexes kPatchSiteList, so it is tested before use. A record with an id outside
        // the list still gets its row, showing the raw number.
        const bool listed = rec.id < entry::kPatchSiteCount;
        std::string site = listed ? std::string(entry::kPatchSiteList[rec.id].routine) + "/" +
                                        entry::kPatchSiteList[rec.id].site
                                  : "? (id " + std::to_string(rec.id) + ")";
        std::string feature = tools::feature_label(rec.feature);
        // A target of zero means the record has none, and the feature is then printed alone.
        if (rec.target) feature += " -> " + tools::symbolize(image, rec.target);
        // The "over" cell is filled for skip records only and left blank for other kinds, so a
        // blank is not the same as a 0.
        sites.add({tools::symbolize(image, rec.place), hex(rec.place), entry::patch_kind_name(rec.kind),
                   std::to_string(rec.length), rec.kind == PATCH_KIND_SKIP ? std::to_string(rec.over) : "",
                   feature, site});
    }
    sites.print();

    const auto counts = tools::count_sites(records);
    std::printf("\nskip-jumps per feature:\n");
    Table skips({"feature", "skip-jumps"});
    // Goes through the known features and not the counts, so a feature without skip-jumps is shown
    // with 0.
    for (entry::Feature f : entry::kAllFeatures) {
        auto it = counts.skips_per_feature.find(static_cast<std::uint8_t>(f));
        skips.add({entry::feature_name(f), std::to_string(it == counts.skips_per_feature.end() ? 0 : it->second)});
    }
    // Adds the counts whose feature number matches no known feature. Without this pass those
    // skip-jumps would be in the totals but in no row of the table.
    for (const auto& [feature, n] : counts.skips_per_feature)
        if (std::none_of(std::begin(entry::kAllFeatures), std::end(entry::kAllFeatures),
                         [&](entry::Feature f) { return feature == static_cast<std::uint8_t>(f); }))
            skips.add({tools::feature_label(feature), std::to_string(n)});
    skips.print();
    std::printf("\nruns per length:\n");
    Table runs({"length", "runs"});
    for (const auto& [length, n] : counts.runs_per_length) runs.add({std::to_string(length), std::to_string(n)});
    runs.print();
    std::printf("\ntotals: %zu skip-jumps, %zu runs, %zu sites\n", counts.skips, counts.runs, records.size());
    // An empty result means the totals agree. The 34 and 72 in the message below are plain text,
    // so they must be changed by hand along with the expected totals.
    const auto totals = tools::check_site_totals(records);
    if (totals.empty())
        std::printf("against the whole list (34 skip-jumps, 72 runs): equal\n\n");
    for (const auto& f : totals) std::printf("against the whole list: %s\n", f.message.c_str());
    if (!totals.empty()) std::printf("\n");

    // The verdict is only printed. Findings do not change the exit status here, unlike in
    // block_check, so a build step cannot rely on this tool to stop it.
    const auto findings = tools::check_block(image);
    if (findings.empty())
        std::printf("block check: clean\n");
    else
        std::printf("block check: %zu finding(s); first: %s\n", findings.size(), tools::to_string(findings[0]).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    auto image = tools::load_for_tool("block_layout", argc, argv);
    if (!image) return 2;
    print_layout(*image);
    return 0;
}
