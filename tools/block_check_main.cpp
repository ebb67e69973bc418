// block_check [path-to-elf]: the static checks of the linked block.  Prints
// every finding and exits nonzero when there is one, so the build stops on a
// block that breaks a rule.
#include <cstdio>
#include <string>

#include "tools/block_check.h"
#include "tools/block_image.h"

int main(int argc, char** argv) {
    std::string path;
    auto image = tools::load_for_tool("block_check", argc, argv, &path);
    if (!image) return 2;
    const auto findings = tools::check_block(*image);
    for (const auto& f : findings) std::fprintf(stderr, "block_check: %s\n", tools::to_string(f).c_str());
    if (!findings.empty()) {
        std::fprintf(stderr, "block_check: %s: %zu finding(s)\n", path.c_str(), findings.size());
        return 1;
    }
    std::printf("block_check: %s: clean\n", path.c_str());
    return 0;
}
