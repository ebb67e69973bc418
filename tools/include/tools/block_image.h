// The linked block as a file: its loadable sections, its symbols and the
// patch-site records, read from the ELF that the build produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/patch_site.h"

namespace tools {

struct Section {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t flags = 0;      // ELF SHF_* flags
    bool nobits = false;
    std::vector<std::uint8_t> bytes;  // sh_size bytes; zeros for NOBITS
};

struct Symbol {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    bool function = false;
    bool global = false;
};

class BlockImage {
public:
    // Reads the ELF at `path`; on failure returns nothing and sets `error`.
    static std::optional<BlockImage> load(const std::string& path, std::string* error);

    const std::vector<Section>& sections() const { return sections_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }
    const Section* section(std::string_view name) const;
    const Symbol* symbol(std::string_view name) const;
    // The symbol's address; aborts with a message naming it when it is missing.
    std::uint64_t address_of(std::string_view name) const;
    // The innermost function symbol whose extent holds `address`, if any.
    const Symbol* function_at(std::uint64_t address) const;

    // The layer's block: link address and bytes.
    std::uint64_t block_address() const { return sections_[block_].address; }
    const std::vector<std::uint8_t>& block_bytes() const { return sections_[block_].bytes; }
    std::vector<entry::PatchSiteRecord> patch_sites() const;

    // Edits of an in-memory copy, for showing what the tools make of a damaged
    // block.  The file on disk is never written.
    std::vector<std::uint8_t>& block_bytes() { return sections_[block_].bytes; }
    void set_patch_sites(const std::vector<entry::PatchSiteRecord>& records);
    // Moves a symbol, keeping its size; aborts with a message when it is missing.
    void set_symbol_address(std::string_view name, std::uint64_t address);
    // Gives a symbol another size; aborts with a message when it is missing.
    void set_symbol_size(std::string_view name, std::uint64_t size);

private:
    Symbol& symbol_to_edit(std::string_view name);  // aborts with a message when it is missing

    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::size_t block_ = 0;  // index into sections_, so that copies stay whole
};

// Path of the block that the build links for the harness and the tools.
std::string default_block_path();

// For the command-line tools: the block named by `tool [path-to-elf]`, or the
// default one, and its path in `path` when asked; prints the usage or the
// load error and returns nothing when there is no block to work on.
std::optional<BlockImage> load_for_tool(const char* tool, int argc, char** argv, std::string* path = nullptr);

}  // namespace tools
