/*
 * Loads an x86-64 ELF file into memory and answers questions about its symbols and the sections
 * that occupy memory at run time. load copies out names, addresses and bytes, so nothing refers to
 * the file afterwards. The symbol list is kept sorted by address, at load and again after an
 * address is edited, and name lookups scan from its start. The setters change this in-memory copy
 * alone, so later queries see the edit while the file stays as it was.
 */
#include "tools/block_image.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tools {
namespace {

// Subtracting after the first test keeps a huge offset from wrapping, as offset + sizeof(T) could.
// In a 100-byte file a 64-byte header fits at offset 36 but not at 37, where 63 bytes remain.
template <typename T>
bool read_at(const std::vector<std::uint8_t>& file, std::uint64_t offset, T* out) {
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

}  // namespace

std::optional<BlockImage> BlockImage::load(const std::string& path, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<BlockImage> {
        if (error) *error = path + ": " + why;
        return std::nullopt;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open");
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    Elf64_Ehdr eh;
    if (!read_at(file, 0, &eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
        return fail("not an x86-64 ELF64 file");

    std::vector<Elf64_Shdr> shdrs(eh.e_shnum);
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        if (!read_at(file, eh.e_shoff + std::uint64_t{i} * eh.e_shentsize, &shdrs[i]))
            return fail("truncated section headers");
    // This also rejects a file with no section headers, since index 0 is already out of range
    // there.
    if (eh.e_shstrndx >= shdrs.size()) return fail("no section name table");
    const Elf64_Shdr& names = shdrs[eh.e_shstrndx];
    auto str = [&](const Elf64_Shdr& table, std::uint32_t off) -> std::string {
        if (table.sh_offset + off >= file.size()) return {};
        const char* s = reinterpret_cast<const char*>(file.data() + table.sh_offset + off);
        // The length is bounded by the end of the file, so a name with no terminator cannot be
        // read past the buffer.
        return std::string(s, strnlen(s, file.size() - table.sh_offset - off));
    };

    BlockImage image;
    for (const auto& sh : shdrs) {
        if (sh.sh_type == SHT_SYMTAB && sh.sh_link < shdrs.size()) {
            const Elf64_Shdr& strtab = shdrs[sh.sh_link];
            // Entry 0 is skipped because ELF reserves it as the undefined symbol. With 24-byte
            // entries and a 72-byte table, the offsets read are 24 and 48.
            for (std::uint64_t off = sh.sh_entsize; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sh.sh_entsize) {
                Elf64_Sym sym;
                if (!read_at(file, sh.sh_offset + off, &sym)) return fail("truncated symbol table");
                int type = ELF64_ST_TYPE(sym.st_info);
                // Untyped symbols are kept because assembly labels have no type unless one is set.
                // Section and file symbols are dropped.
                if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
                std::string name = str(strtab, sym.st_name);
                if (name.empty() || sym.st_shndx == SHN_UNDEF) continue;
                image.symbols_.push_back({name, sym.st_value, sym.st_size, type == STT_FUNC,
                                          ELF64_ST_BIND(sym.st_info) == STB_GLOBAL});
            }
        }
        // An empty section is treated as absent, so an empty .entry_block makes the load fail
        // below.
        if (!(sh.sh_flags & SHF_ALLOC) || sh.sh_size == 0) continue;
        Section s;
        s.name = str(names, sh.sh_name);
        s.address = sh.sh_addr;
        s.flags = sh.sh_flags;
        s.nobits = sh.sh_type == SHT_NOBITS;
        if (s.nobits) {
            // A NOBITS section has a size but no bytes in the file, so its offset is ignored and
            // it is filled with zeros, as at program start.
            s.bytes.assign(sh.sh_size, 0);
        } else {
            if (sh.sh_offset > file.size() || file.size() - sh.sh_offset < sh.sh_size)
                return fail("section " + s.name + " runs past the end of the file");
            s.bytes.assign(file.begin() + sh.sh_offset, file.begin() + sh.sh_offset + sh.sh_size);
        }
        image.sections_.push_back(std::move(s));
    }
    std::sort(image.symbols_.begin(), image.symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    const Section* block = image.section(".entry_block");
    if (!block) return fail("no .entry_block section");
    // An index stays valid when the image is copied or moved, where a pointer into sections_ could
    // be left on the old object.
    image.block_ = static_cast<std::size_t>(block - image.sections_.data());
    return image;
}

const Section* BlockImage::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

// When several symbols share a name, the one at the lowest address is found. The pointer refers
// into symbols_, so after set_symbol_address re-sorts the list it may show a different symbol.
const Symbol* BlockImage::symbol(std::string_view name) const {
    for (const auto& s : symbols_)
        if (s.name == name) return &s;
    return nullptr;
}

// For names that must exist: a missing one ends the program, where symbol returns null.
std::uint64_t BlockImage::address_of(std::string_view name) const {
    const Symbol* s = symbol(name);
    if (!s) {
        std::fprintf(stderr, "block image: no symbol %.*s\n", int(name.size()), name.data());
        std::abort();
    }
    return s->address;
}

// The smallest function covering the address wins, so a nested one hides its container. With 0x100
// bytes at 0x1000 and 0x20 bytes at 0x1040, address 0x1050 gives the inner and 0x1060 the outer. A
// function of size 0 counts as one byte, so it is found at its own address.
const Symbol* BlockImage::function_at(std::uint64_t address) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_)
        if (s.function && address >= s.address && address < s.address + std::max<std::uint64_t>(s.size, 1))
            if (!best || s.size < best->size) best = &s;
    return best;
}

std::vector<entry::PatchSiteRecord> BlockImage::patch_sites() const {
    std::vector<entry::PatchSiteRecord> out;
    const Section* s = section(".entry_patch_sites");
    if (!s) return out;
    // The division rounds down, so a partial record at the end is left out.
    out.resize(s->bytes.size() / sizeof(entry::PatchSiteRecord));
    std::memcpy(out.data(), s->bytes.data(), out.size() * sizeof(entry::PatchSiteRecord));
    return out;
}

void BlockImage::set_patch_sites(const std::vector<entry::PatchSiteRecord>& records) {
    auto it = std::find_if(sections_.begin(), sections_.end(),
                           [](const Section& s) { return s.name == ".entry_patch_sites"; });
    if (it == sections_.end()) {
        std::fprintf(stderr, "block image: no .entry_patch_sites section\n");
        std::abort();
    }
    // The section takes the size of the new list, so patch_sites returns exactly these records
    // afterwards.
    it->bytes.resize(records.size() * sizeof(entry::PatchSiteRecord));
    if (!records.empty()) std::memcpy(it->bytes.data(), records.data(), it->bytes.size());
}

Symbol& BlockImage::symbol_to_edit(std::string_view name) {
    auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const Symbol& s) { return s.name == name; });
    if (it == symbols_.end()) {
        std::fprintf(stderr, "block image: no symbol %.*s\n", int(name.size()), name.data());
        std::abort();
    }
    return *it;
}

// The sort moves entries, so the reference from symbol_to_edit must not be used after it. Being
// stable, it leaves symbols at equal addresses in their earlier relative order.
void BlockImage::set_symbol_address(std::string_view name, std::uint64_t address) {
    symbol_to_edit(name).address = address;
    std::stable_sort(symbols_.begin(), symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
}

void BlockImage::set_symbol_size(std::string_view name, std::uint64_t size) { symbol_to_edit(name).size = size; }

std::string default_block_path() {
    if (const char* env = std::getenv("ENTRY_BLOCK_ELF")) return env;
    return ENTRY_BLOCK_ELF_PATH;
}

std::optional<BlockImage> load_for_tool(const char* tool, int argc, char** argv, std::string* path) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [path-to-elf]\n", tool);
        return std::nullopt;
    }
    const std::string chosen = argc == 2 ? argv[1] : default_block_path();
    // Set before loading, so the caller has the path even when the load fails. A usage error
    // returns without touching it.
    if (path) *path = chosen;
    std::string error;
    auto image = BlockImage::load(chosen, &error);
    if (!image) std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
    return image;
}

}  // namespace tools
