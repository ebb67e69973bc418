// Where each patch site of the list must stand: what directly precedes it,
// what directly follows it and, for a skip-jump, where its jump lands.  The
// block checker holds every site of the list to its row and refuses a site
// that has none.
#pragma once

#include <span>
#include <string_view>

namespace tools {

// A neighbour of a site, written as one of:
//   "movq %cr3, %rsp"   an instruction pattern, matched against the whole
//                       instruction as the checker prints it (AT&T syntax,
//                       branch targets and RIP-relative operands by symbol,
//                       e.g. "movq %gs:kernel_stack_top(%rip), %rsp");
//                       `*` stands for any run of characters
//   "^"                 before only: the site is the first bytes of the
//                       routine that holds it
//   "@name"             after or landing: the routine `name` starts there
//   "[site]"            the site `site` of the same routine is directly there
struct SitePlace {
    std::string_view routine;
    std::string_view site;
    std::string_view before;   // the instruction ending at the site's first byte
    std::string_view after;    // the instruction starting at the site's end
    std::string_view landing;  // skip-jumps only: what the jump lands on; empty for a run
};

// The rows for the layer's sites, in the order of the patch-site list.
std::span<const SitePlace> site_place_table();

// Whether `text` matches `pattern`, where `*` matches any run of characters.
bool matches_pattern(std::string_view pattern, std::string_view text);

}  // namespace tools
