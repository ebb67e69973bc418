// The machine: memory layout, processors, entry states and readable output.
// The running side is in execution.cpp (hooks, run control, the stand-in
// core), models.cpp (processor models) and delivery.cpp (event delivery).
#include "harness/machine.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "core/patcher.h"
#include "entry/msr.h"
#include "entry/patch_site_list.h"
#include "harness/descriptors.h"
#include "harness/text.h"

namespace harness {
namespace {

// Both helpers rely on kPageSize being a power of two. page_down(0x1234) gives 0x1000 and
// page_up(0x1234) gives 0x2000; an address already on a boundary comes back unchanged from either.
constexpr std::uint64_t page_down(std::uint64_t a) { return a & ~(kPageSize - 1); }
constexpr std::uint64_t page_up(std::uint64_t a) { return (a + kPageSize - 1) & ~(kPageSize - 1); }

// The routines of the stand-in core that return a value in RAX.
constexpr std::string_view kValueRoutines[] = {"syscall64_dispatch", "syscall32_dispatch", "sysenter32_dispatch",
                                               "relocate_frame", "rebuild_iret_fault_frame"};

// The harness's way into user mode.
constexpr std::uint8_t kIretq[] = {0x48, 0xcf};  // iretq
// The landing point lies past the two IRETQ bytes, in the INT3 fill of the stub's first page. The
// stack takes the second page and grows down from its end, so the frames never overwrite the code.
constexpr std::uint64_t kStubLanding = kStubBase + 0x10;
constexpr std::uint64_t kStubStackTop = kStubBase + kStubSize;

// Indexed by the numeric value of Gpr, so the order here must match that enumeration: a swapped
// pair would make set() and registers() quietly use the wrong register.
constexpr int kGprIds[kGprCount] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                    UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                    UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

std::string cpu_name(unsigned i) { return "cpu" + std::to_string(i); }

}  // namespace

// Turns the loader's error string into a MachineError, so a caller either gets a usable image or
// an exception.
tools::BlockImage load_image(const std::string& path) {
    std::string error;
    auto image = tools::BlockImage::load(path, &error);
    if (!image) throw MachineError("loading the block: " + error);
    return std::move(*image);
}

// Keeps a pointer to the image, which must therefore outlive the machine. The two symbols are
// looked up first because setup_cpu computes the GS base from one and writes through the other.
Machine::Machine(const tools::BlockImage& image, MachineConfig config) : image_(&image), config_(config) {
    template_start_ = symbol("percpu_template_start");
    per_cpu_base_table_ = symbol("per_cpu_base_table");

    // Patching works on a local copy of the block and leaves the image as it was, so several
    // machines with different features can be built from one image.
    std::vector<std::uint8_t> block = image.block_bytes();
    std::vector<entry::PatchSiteRecord> sites = image.patch_sites();
    core::PatchOutcome outcome =
        core::apply_patches({block.data(), image.block_address(), block.size()}, sites.data(), sites.size(),
                            {config.features, config.fill_runs});
    if (!outcome.ok()) {
        std::string site = "record " + std::to_string(outcome.site_index);
        // The failing index may lie beyond the records, and a record's id may lie beyond the site
        // list, so each is checked before it is used to look up more detail for the message.
        if (outcome.site_index < sites.size()) {
            const auto& r = sites[outcome.site_index];
            site += " at " + hex(r.place) + " <" + describe(r.place) + ">";
            if (r.id < entry::kPatchSiteCount)
                site += std::string(" (") + entry::kPatchSiteList[r.id].routine + "/" +
                        entry::kPatchSiteList[r.id].site + ")";
        }
        throw MachineError("the start-up patcher refused " + site + ": " + core::patch_error_text(outcome.error) +
                           "; features " + features_text(config.features));
    }

    // The sections must be mapped before setup_cpu runs, because setup_cpu stores each GS base
    // into per_cpu_base_table, which is part of the image.
    load_sections(block);
    map(kKernelCodeBase, kKernelCodeSize, UC_PROT_READ | UC_PROT_EXEC, "interrupted kernel code", 0);
    write(kKernelCodeBase, std::vector<std::uint8_t>(kKernelCodeSize, 0xcc).data(), kKernelCodeSize);
    map(kStubBase, kStubSize, UC_PROT_ALL, "harness IRETQ stub", 0);
    // INT3 fills the rest of the page, so execution that strays past the IRETQ stops at once
    // instead of running through zero bytes.
    std::vector<std::uint8_t> stub(kPageSize, 0xcc);
    std::memcpy(stub.data(), kIretq, sizeof kIretq);
    write(kStubBase, stub.data(), stub.size());
    for (unsigned i = 0; i < kCpuCount; ++i) setup_cpu(i);

    uc_engine* uc = engine_.get();
    // Each hook gets this machine's address as its user data, so the object must stay where it is
    // for as long as the hooks are installed.
    hooks_.emplace_back(uc, UC_HOOK_CODE, reinterpret_cast<void*>(&Machine::code_hook), this);
    hooks_.emplace_back(uc, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Machine::memory_hook),
                        this);
    hooks_.emplace_back(uc, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&Machine::unmapped_hook), this);
    hooks_.emplace_back(uc, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&Machine::protection_hook), this);
    hooks_.emplace_back(uc, UC_HOOK_INTR, reinterpret_cast<void*>(&Machine::interrupt_hook), this);
    hooks_.emplace_back(uc, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Machine::invalid_hook), this);

    // The order matters: the IRETQ in capture_cpl0 loads its selectors from the current GDT, so a
    // processor has to be selected first, and enter_kernel restores the state that capture_cpl0
    // saves.
    select_cpu(0);
    capture_cpl0();
    enter_kernel(kStubLanding, cpus_[0].kernel_stack_top);
}

Machine::~Machine() = default;

std::uint64_t Machine::symbol(std::string_view name) const {
    const tools::Symbol* s = image_->symbol(name);
    if (!s) throw MachineError("the block has no symbol " + std::string(name));
    return s->address;
}

// The emulator is given just the page permissions. What user mode may reach is recorded beside
// them in regions_, because with no page tables modelled the emulator has no such distinction. A
// mapping that fails throws before anything is recorded.
void Machine::map(std::uint64_t address, std::uint64_t size, std::uint32_t perms, std::string name,
                  std::uint8_t user_access) {
    check(uc_mem_map(engine_.get(), address, size, perms), "mapping " + name + " at " + hex(address));
    regions_.push_back({std::move(name), address, address + size, user_access, perms});
}

// The image's loadable sections at their link addresses, page by page.
// Executable sections in the kernel half, other than the stand-in core, are
// the layer's code; sections in the user half go into user memory.
void Machine::load_sections(const std::vector<std::uint8_t>& block) {
    map(kUserCodeBase, kUserCodeSize, UC_PROT_ALL, "user code", kUserRead | kUserWrite | kUserFetch);
    map(kUserStackBase, kUserStackSize, UC_PROT_READ | UC_PROT_WRITE, "user stack", kUserRead | kUserWrite);

    struct Span {
        std::uint64_t begin, end;
        std::uint32_t perms;
        std::uint8_t user;
        std::string name;
    };
    std::vector<Span> spans;
    for (const tools::Section& s : image_->sections()) {
        if (s.bytes.empty()) continue;
        const bool exec = s.flags & 0x4, writable = s.flags & 0x1;  // SHF_EXECINSTR, SHF_WRITE
        // Bit 63 separates the halves of the address space. User-half sections get no mapping of
        // their own, as the user code region is already mapped; they must fit inside it, and one
        // that ends exactly at its end is accepted.
        if (!(s.address >> 63)) {
            if (s.address < kUserCodeBase || s.address + s.bytes.size() > kUserCodeBase + kUserCodeSize)
                throw MachineError("section " + s.name + " at " + hex(s.address) + " lies outside user code memory");
            continue;
        }
        const bool layer = exec && s.name != ".core_standin";
        if (layer) layer_ranges_.emplace_back(s.address, s.address + s.bytes.size());
        spans.push_back({page_down(s.address), page_up(s.address + s.bytes.size()),
                         std::uint32_t(UC_PROT_READ | (exec ? UC_PROT_EXEC : 0) | (writable ? UC_PROT_WRITE : 0)),
                         std::uint8_t(layer ? kUserRead | kUserFetch : 0), s.name});
    }
    // Sorting by start address lets the merge below compare each span with the last merged one
    // alone.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::vector<Span> merged;
    for (Span& s : spans) {
        // The emulator refuses to map a page twice, so sections that share a page become one
        // region. Sections at 0x1000-0x1800 and 0x1800-0x2100 round to 0x1000-0x2000 and
        // 0x1000-0x3000, and merge into 0x1000-0x3000 with the permissions and user access of
        // both. Spans that merely touch stay separate.
        if (!merged.empty() && s.begin < merged.back().end) {
            Span& m = merged.back();
            m.end = std::max(m.end, s.end);
            m.perms |= s.perms;
            m.user |= s.user;
            m.name += "+" + s.name;
        } else {
            merged.push_back(std::move(s));
        }
    }
    for (Span& s : merged) map(s.begin, s.end - s.begin, s.perms, std::move(s.name), s.user);

    for (const tools::Section& s : image_->sections()) {
        if (s.bytes.empty()) continue;
        // The entry block is written from the patched copy, everything else from the image. The
        // size comes from the section, so the patched copy must be just as long.
        const bool is_block = s.name == ".entry_block";
        write(s.address, is_block ? block.data() : s.bytes.data(), s.bytes.size());
    }

    const auto* standin = image_->section(".core_standin");
    if (!standin) throw MachineError("the image has no .core_standin section");
    standin_range_ = {standin->address, standin->address + standin->bytes.size()};
    for (const tools::Symbol& sym : image_->symbols()) {
        if (!sym.function || sym.address < standin->address ||
            sym.address >= standin->address + standin->bytes.size() || sym.name == "common_return_target")
            continue;
        const bool value = std::find(std::begin(kValueRoutines), std::end(kValueRoutines), sym.name) !=
                           std::end(kValueRoutines);
        routines_.emplace(sym.address, Routine{sym.name, value});
    }
}

// Lays out one processor's area, maps it, then fills in the per-CPU data and descriptor tables.
// Nothing is loaded into the emulated registers here; select_cpu does that.
void Machine::setup_cpu(unsigned i) {
    const std::uint64_t base = kCpuAreaBase + i * kCpuAreaStride;
    const std::string name = cpu_name(i);
    CpuArea& c = cpus_[i];
    c.index = i;
    c.percpu = base + kPerCpuSpan.offset;
    // Per-CPU variables are addressed by their link address in the template, so the base is the
    // distance from the template to this processor's copy: gs_base + template_start_ + n equals
    // percpu + n. The subtraction may wrap, which is harmless in 64-bit address arithmetic.
    c.gs_base = c.percpu - template_start_;
    if (!(c.gs_base >> 63)) throw MachineError(name + ": the kernel GS base " + hex(c.gs_base) + " lacks bit 63");
    c.gdt = base + kGdtSpan.offset;
    c.ldt = base + kLdtSpan.offset;
    // Stacks grow down, so each top is the offset plus the size, one past the last byte. For
    // processor 1 the trampoline top is 0xffffc90001000000 + 0xa000 + 0x1000 = 0xffffc9000100b000.
    c.rsp0 = base + kTrampolineSpan.offset + kTrampolineSpan.size;
    c.kernel_stack_top = base + kKernelStackSpan.offset + kKernelStackSpan.size;
    c.ist_top = {base + kNmiStackSpan.offset + kNmiStackSpan.size, base + kIst2Span.offset + kIst2Span.size,
                 base + kIst3Span.offset + kIst3Span.size};
    c.ldt_write_view = base + kLdtWriteViewSpan.offset;
    c.ldt_alias_base = kLdtAliasBase + i * kLdtAliasStride;
    c.sysenter_stack_top = base + kSysenterStackSpan.offset + kSysenterStackSpan.size;

    constexpr std::uint32_t rw = UC_PROT_READ | UC_PROT_WRITE;
    map(c.percpu, kPerCpuSpan.size, rw, name + " per-CPU area", 0);
    // This entry adds no mapping: the memory belongs to the per-CPU area mapped just above. It
    // records that the leading part of that area is also reachable under the user tables, while
    // the rest is not.
    regions_.push_back({name + " task-state segment page", c.percpu, c.percpu + entry::kPerCpuUserVisibleSize,
                        kUserRead | kUserWrite, rw});
    // The processor reads the descriptor tables on every IRET and selector
    // load, under either tables, so the core maps them under both.
    map(c.gdt, kGdtSpan.size, rw, name + " GDT", kUserRead);
    map(c.ldt, kLdtSpan.size, rw, name + " LDT", kUserRead);
    map(c.rsp0 - kTrampolineSpan.size, kTrampolineSpan.size, rw, name + " trampoline stack",
        kUserRead | kUserWrite);
    map(c.kernel_stack_top - kKernelStackSpan.size, kKernelStackSpan.size, rw, name + " kernel stack", 0);
    map(c.ist_top[0] - kNmiStackSpan.size, kNmiStackSpan.size, rw, name + " NMI stack (IST 1)",
        kUserRead | kUserWrite);
    map(c.ist_top[1] - kIst2Span.size, kIst2Span.size, rw, name + " IST 2 stack", kUserRead | kUserWrite);
    map(c.ist_top[2] - kIst3Span.size, kIst3Span.size, rw, name + " IST 3 stack", kUserRead | kUserWrite);
    map(c.sysenter_stack_top - kSysenterStackSpan.size, kSysenterStackSpan.size, rw, name + " SYSENTER stack",
        kUserRead | kUserWrite);

    // The page lives in host memory so that the same bytes can appear at a second guest address.
    // The emulator keeps the raw pointer, and holding each page by unique_ptr keeps that pointer
    // valid when the vector grows.
    ldt_area_pages_.push_back(std::make_unique<AliasPage>());
    check(uc_mem_map_ptr(engine_.get(), c.ldt_write_view, kPageSize, rw, ldt_area_pages_.back()->bytes.data()),
          "mapping " + name + "'s LdtReturnArea");
    // Recorded by hand because map() was not used for this page. The write view has no user
    // access.
    regions_.push_back({name + " LdtReturnArea", c.ldt_write_view, c.ldt_write_view + kPageSize, 0, rw});

    const tools::Section* tmpl = image_->section(".percpu");
    if (!tmpl || tmpl->bytes.size() != entry::kPerCpuSize)
        throw MachineError("the image's .percpu section is not one per-CPU template of " + hex(entry::kPerCpuSize) +
                           " bytes");
    // The template goes in before the per-CPU variables below, which live inside it; copied later,
    // it would overwrite them.
    write(c.percpu, tmpl->bytes.data(), tmpl->bytes.size());
    entry::TaskStateSegment tss{};
    tss.rsp[0] = c.rsp0;
    // The array counts from 0 and the gates count from 1, so ist[0] is IST 1, the NMI stack.
    for (unsigned n = 0; n < kIstCount; ++n) tss.ist[n] = c.ist_top[n];
    // An I/O map base beyond the segment limit of TSS_SIZE - 1 means there is no permission
    // bitmap, so port access without sufficient IOPL faults.
    tss.iomap_base = TSS_SIZE;
    write(c.tss(), tss);
    write<std::uint64_t>(c.variable(PERCPU_KERNEL_STACK_TOP), c.kernel_stack_top);
    write<std::uint64_t>(c.variable(PERCPU_LDT_FIX_WRITE_PTR), c.ldt_write_view);
    write<std::uint64_t>(c.variable(PERCPU_LDT_FIX_ALIAS_BASE), c.ldt_alias_base);
    write<std::uint64_t>(per_cpu_base_table_ + 8 * i, c.gs_base);

    std::array<std::uint64_t, kGdtEntries> gdt{};
    // Shifting a selector right by 3 drops its RPL and table-indicator bits and leaves the slot
    // number.
    gdt[entry::kKernelCs >> 3] = segment_descriptor(0, 0xfffff, kKernelCodeAccess, kFlagsPageGranular | kFlagsLong);
    gdt[entry::kKernelDs >> 3] = segment_descriptor(0, 0xfffff, kKernelDataAccess, kFlagsPageGranular | kFlags32);
    gdt[entry::kUser32Cs >> 3] = segment_descriptor(0, 0xfffff, kUserCodeAccess, kFlagsPageGranular | kFlags32);
    gdt[entry::kUserDs >> 3] = segment_descriptor(0, 0xfffff, kUserDataAccess, kFlagsPageGranular | kFlags32);
    gdt[entry::kUserCs >> 3] = segment_descriptor(0, 0xfffff, kUserCodeAccess, kFlagsPageGranular | kFlagsLong);
    // System descriptors are 16 bytes in long mode, so each fills two slots: 0x38 >> 3 gives slots
    // 7 and 8 for the TSS, and 0x48 >> 3 gives 9 and 10 for the LDT. The TSS is written as busy
    // because TR is loaded directly, without the LTR that would mark it.
    const SystemDescriptor tss_d = system_descriptor(c.tss(), TSS_SIZE - 1, kBusyTssAccess);
    gdt[kTssSelector >> 3] = tss_d.low;
    gdt[(kTssSelector >> 3) + 1] = tss_d.high;
    const SystemDescriptor ldt_d = system_descriptor(c.ldt, kLdtEntries * 8 - 1, kLdtAccess);
    gdt[kLdtSelector >> 3] = ldt_d.low;
    gdt[(kLdtSelector >> 3) + 1] = ldt_d.high;
    // Byte granularity: the limit is the processor index in bits 0-11.
    gdt[entry::kCpuIndexSel >> 3] = segment_descriptor(0, kCpuIndexLimitHigh | i, kUserDataAccess, 0);
    write(c.gdt, gdt);
    std::array<std::uint64_t, kLdtEntries> ldt{};
    // Selector 0x0f has index 1, the table-indicator bit and RPL 3, so this fills slot 1 and
    // leaves slot 0 empty.
    ldt[kLdtStackSelector >> 3] = segment_descriptor(0, 0xfffff, kUserDataAccess, kFlagsPageGranular | kFlags32);
    write(c.ldt, ldt);
    default_msrs(i);
}

// cpu_ has to change first, since load_descriptor_tables reads it. The general registers are left
// alone, and a later enter_kernel or enter_user takes the GS base of the processor chosen here.
void Machine::select_cpu(unsigned index) {
    if (index >= kCpuCount) throw MachineError("no processor " + std::to_string(index));
    cpu_ = index;
    load_descriptor_tables();
    load_msrs();
}

// Writes the registers together with their cached base, limit and access, without going through
// LLDT or LTR. These values must therefore agree with the descriptors that setup_cpu put in the
// GDT. Limits name the last valid byte: 16 entries of 8 bytes give 127.
void Machine::load_descriptor_tables() {
    const CpuArea& c = cpus_[cpu_];
    uc_engine* uc = engine_.get();
    uc_x86_mmr gdtr{0, c.gdt, kGdtEntries * 8 - 1, 0};
    uc_x86_mmr ldtr{kLdtSelector, c.ldt, kLdtEntries * 8 - 1, std::uint32_t{kLdtAccess} << 8};
    uc_x86_mmr tr{kTssSelector, c.tss(), TSS_SIZE - 1, std::uint32_t{kBusyTssAccess} << 8};
    check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "loading GDTR");
    check(uc_reg_write(uc, UC_X86_REG_LDTR, &ldtr), "loading LDTR");
    check(uc_reg_write(uc, UC_X86_REG_TR, &tr), "loading TR");
}

// The emulator offers no way to raise the privilege level, nor to forget a
// fault it has raised (it would turn the next one into a double fault).
// Both come from a processor state saved once at privilege level 0, with
// CS 0x10 and SS 0x18 loaded by a real IRETQ; every state move to level 0
// restores it and then writes back the registers that the move keeps.
void Machine::capture_cpl0() {
    // Clears NT along with the other flags: an IRETQ in long mode with NT set raises a
    // general-protection fault.
    set_reg(UC_X86_REG_RFLAGS, kFlagReserved1);
    run_stub({kStubLanding, entry::kKernelCs, kFlagReserved1, kStubStackTop - 0x100, entry::kKernelDs});
    cpl0_ = std::make_unique<Context>(engine_.get());
    cpl0_->save(engine_.get());
}

void Machine::run_stub(const std::array<std::uint64_t, 5>& iret_frame) {
    // The five values are RIP, CS, RFLAGS, RSP and SS, in the ascending order in which IRETQ pops
    // them. They take 40 bytes of the 0x80 left below the stack top.
    const std::uint64_t frame = kStubStackTop - 0x80;
    write(frame, iret_frame);
    set_reg(UC_X86_REG_RSP, frame);
    // An exit left from an earlier run would be taken for a failure of this one by the test below.
    exit_.reset();
    // A block the emulator made earlier at the stop address, by a run that
    // went there, has no stop in it: drop it, or the stub runs on into it.
    uc_ctl_remove_cache(engine_.get(), iret_frame[0], iret_frame[0] + 1);
    // The target address is also the stop address, so the emulator halts on arrival, before the
    // first instruction there executes. The two zeros set no limit on time or instruction count.
    const uc_err err = uc_emu_start(engine_.get(), kStubBase, iret_frame[0], 0, 0);
    // The emulator keeps the block it made for the stop address as a stop:
    // drop it, or the next run would end there at once.
    uc_ctl_remove_cache(engine_.get(), iret_frame[0], iret_frame[0] + 1);
    // A clean return from the emulator is not enough, since it can also stop elsewhere; RIP must
    // equal the target. The recorded exit is dropped before throwing, so it does not leak into the
    // next run.
    if (exit_ || err != UC_ERR_OK || reg(UC_X86_REG_RIP) != iret_frame[0]) {
        const std::string why = exit_ ? exit_->detail : err != UC_ERR_OK ? uc_strerror(err) : "it did not arrive";
        exit_.reset();
        throw MachineError("the harness's IRETQ to " + hex(iret_frame[0]) + " (cs " + hex(iret_frame[1]) + ", ss " +
                           hex(iret_frame[4]) + ") failed: " + why);
    }
}

std::uint64_t Machine::reg(int id) const {
    // Starting from zero matters for registers narrower than 64 bits: a selector fills just the
    // low two bytes, and the rest must read as zero.
    std::uint64_t v = 0;
    uc_reg_read(engine_.get(), id, &v);
    return v;
}

void Machine::set_reg(int id, std::uint64_t value) {
    check(uc_reg_write(engine_.get(), id, &value), "writing a register");
}

std::uint64_t Machine::msr(std::uint32_t id) const {
    // The emulator takes the MSR number from the same structure in which it returns the value, so
    // the number must be filled in before the read.
    uc_x86_msr m{id, 0};
    uc_reg_read(engine_.get(), UC_X86_REG_MSR, &m);
    return m.value;
}

void Machine::set_msr(std::uint32_t id, std::uint64_t value) {
    uc_x86_msr m{id, value};
    check(uc_reg_write(engine_.get(), UC_X86_REG_MSR, &m), "writing MSR " + hex(id));
}

Registers Machine::registers() const {
    Registers r;
    for (unsigned i = 0; i < kGprCount; ++i) r[static_cast<Gpr>(i)] = reg(kGprIds[i]);
    r.rip = reg(UC_X86_REG_RIP);
    r.rflags = reg(UC_X86_REG_RFLAGS);
    r.cs = reg(UC_X86_REG_CS);
    r.ss = reg(UC_X86_REG_SS);
    r.gs_base = reg(UC_X86_REG_GS_BASE);
    r.kernel_gs_base = msr(entry::kMsrKernelGsBase);
    r.cr3 = reg(UC_X86_REG_CR3);
    return r;
}

// Adds the data selectors and the FS base to the registers a caller sees, because restore_cpl0
// overwrites them and has to put them back.
Machine::FullState Machine::full_state() const {
    return {registers(), reg(UC_X86_REG_DS), reg(UC_X86_REG_ES), reg(UC_X86_REG_FS), reg(UC_X86_REG_GS),
            reg(UC_X86_REG_FS_BASE)};
}

// Privilege level 0 with `s`: CS 0x10, SS = `ss`.  Selector writes load
// their descriptors, so the bases are written after them.
//
// Only the privilege level and the fault the emulator raised come from the
// saved state: the vector, x87 and debug registers, CR2 and CR8 are read
// before and written back, and the MSRs the harness keeps are reloaded.
void Machine::restore_cpl0(const FullState& s, std::uint64_t ss) {
    uc_engine* uc = engine_.get();
    // The list is read before the restore and written back after it, using the same ids and
    // buffers both times.
    std::vector<int> ids;
    for (int r = UC_X86_REG_YMM0; r <= UC_X86_REG_YMM15; ++r) ids.push_back(r);
    for (int r = UC_X86_REG_ST0; r <= UC_X86_REG_ST7; ++r) ids.push_back(r);
    for (int r : {UC_X86_REG_MXCSR, UC_X86_REG_FPCW, UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_DR0,
                  UC_X86_REG_DR1, UC_X86_REG_DR2, UC_X86_REG_DR3, UC_X86_REG_DR6, UC_X86_REG_DR7, UC_X86_REG_CR2,
                  UC_X86_REG_CR8})
        ids.push_back(r);
    // Each slot is 32 bytes, enough for a YMM register, the widest in the list. The vector is
    // sized once, because ptrs points into it and a reallocation would leave those pointers
    // dangling.
    std::vector<std::array<std::uint8_t, 32>> values(ids.size());
    std::vector<void*> ptrs;
    for (auto& v : values) ptrs.push_back(v.data());
    check(uc_reg_read_batch(uc, ids.data(), ptrs.data(), static_cast<int>(ids.size())), "reading the kept state");
    cpl0_->restore(uc);
    check(uc_reg_write_batch(uc, ids.data(), ptrs.data(), static_cast<int>(ids.size())), "writing the kept state");
    // The saved state was taken while processor 0 was selected and brings back its tables. Without
    // this reload, processor 1 would go on with the GDT, LDT and TSS of processor 0.
    load_descriptor_tables();
    load_msrs();
    for (unsigned i = 0; i < kGprCount; ++i) set_reg(kGprIds[i], s.regs[static_cast<Gpr>(i)]);
    set_reg(UC_X86_REG_RFLAGS, s.regs.rflags);
    set_reg(UC_X86_REG_SS, ss);
    set_reg(UC_X86_REG_DS, s.ds);
    set_reg(UC_X86_REG_ES, s.es);
    set_reg(UC_X86_REG_FS, s.fs);
    set_reg(UC_X86_REG_GS, s.gs);
    set_reg(UC_X86_REG_FS_BASE, s.fs_base);
    set_reg(UC_X86_REG_GS_BASE, s.regs.gs_base);
    set_msr(entry::kMsrKernelGsBase, s.regs.kernel_gs_base);
    // Comes from cr3_ and not from s.regs.cr3, so a caller that wants another value must call
    // set_cr3 before this function. The CS and SS in s.regs are likewise not used.
    set_reg(UC_X86_REG_CR3, cr3_);
    set_reg(UC_X86_REG_RIP, s.regs.rip);
}

void Machine::read(std::uint64_t address, void* out, std::size_t size) const {
    uc_engine* uc = engine_.get();
    // The common case is one direct read. If it fails, each page the range touches is offered to
    // map_alias_page and the read is tried once more; 8 bytes at an address ending in 0xffc touch
    // two pages. A second failure throws.
    if (uc_mem_read(uc, address, out, size) == UC_ERR_OK) return;
    // The second view of an LdtReturnArea shows on demand.
    auto* self = const_cast<Machine*>(this);
    for (std::uint64_t p = page_down(address); p < address + size; p += kPageSize) self->map_alias_page(p);
    check(uc_mem_read(uc, address, out, size), "reading " + std::to_string(size) + " bytes at " + hex(address));
}

void Machine::write(std::uint64_t address, const void* in, std::size_t size) {
    check(uc_mem_write(engine_.get(), address, in, size),
          "writing " + std::to_string(size) + " bytes at " + hex(address));
    // The emulator keeps translated code across runs and does not see a write
    // from outside as one to code: drop what it translated from these bytes.
    if (size)
        check(uc_ctl_remove_cache(engine_.get(), address, address + size),
              "dropping the translations of " + hex(address));
}

void Machine::set(Gpr r, std::uint64_t value) { set_reg(kGprIds[static_cast<unsigned>(r)], value); }
void Machine::set_rip(std::uint64_t value) { set_reg(UC_X86_REG_RIP, value); }
void Machine::set_rflags(std::uint64_t value) { set_reg(UC_X86_REG_RFLAGS, value); }

// The two bases trade places with SWAPGS: in kernel mode the first is the per-CPU base and the
// second the user's, and in user mode it is the other way round.
void Machine::set_gs_bases(std::uint64_t gs_base, std::uint64_t kernel_gs_base) {
    set_reg(UC_X86_REG_GS_BASE, gs_base);
    set_msr(entry::kMsrKernelGsBase, kernel_gs_base);
}

void Machine::set_cr3(std::uint64_t value) {
    // The no-flush bit is an instruction to the MOV that loads CR3 and is not kept in the
    // register, so it is removed before the value is stored.
    cr3_ = value & ~entry::kCr3NoFlush;
    set_reg(UC_X86_REG_CR3, cr3_);
}

std::uint64_t Machine::user_cr3() const {
    // Starts from the kernel value and sets the bits that select the user half of the pair. The
    // assertion in the layout header keeps those bits clear in kKernelCr3, so the OR cannot
    // collide with its address.
    std::uint64_t v = kKernelCr3 | entry::kCr3UserTable;
    if (config_.features.has(entry::Feature::asid_tagging)) v |= entry::kCr3UserAsid;
    return v;
}

void Machine::enter_kernel(std::uint64_t rip, std::uint64_t rsp) {
    clear_events();
    // Starts from the current registers, so general registers set earlier survive the move; just
    // RIP, RSP, the flags and the GS bases are replaced. RFLAGS becomes 2, which leaves interrupts
    // off.
    FullState s = full_state();
    s.regs.rip = rip;
    s.regs.rsp = rsp;
    s.regs.rflags = kFlagReserved1;
    s.regs.gs_base = cpu().gs_base;
    s.regs.kernel_gs_base = kUserGsBase;
    // Must precede restore_cpl0, which loads CR3 from the value stored here.
    set_cr3(kernel_cr3());
    restore_cpl0(s, entry::kKernelDs);
}

void Machine::enter_user(std::uint64_t rip, std::uint64_t rsp, std::uint64_t rflags, std::uint16_t cs) {
    // Goes through kernel mode first, because the stub's IRETQ needs privilege level 0 to run and
    // to load every requested flag, IOPL and IF included.
    enter_kernel(kStubLanding, kStubStackTop);
    run_stub({rip, cs, rflags | kFlagReserved1, rsp, entry::kUserDs});
    clear_events();
    // Set after the IRETQ, because the stub runs in the kernel state that enter_kernel sets up.
    // The user base becomes active and the per-CPU base waits in the MSR for the entry code's
    // SWAPGS. CR3 follows the same rule: it names the user tables just when table isolation is on.
    set_gs_bases(kUserGsBase, cpu().gs_base);
    set_cr3(config_.features.has(entry::Feature::table_isolation) ? user_cr3() : kernel_cr3());
}

void Machine::set_gate(std::uint8_t vector, Gate gate) {
    // IST 0 means the gate uses no IST stack, and 1 to kIstCount select one, so 0 passes this
    // test.
    if (gate.ist > kIstCount) throw MachineError("gate " + hex(vector) + ": no IST " + std::to_string(gate.ist));
    gates_[vector] = gate;
}

void Machine::inject_nmi(std::uint64_t step, bool may_stay_unfired) {
    // Vector 2 is the one the architecture assigns to NMI; the flag before it tells this entry
    // apart from an ordinary interrupt with the same number.
    injections_.push_back({step, true, 2, may_stay_unfired});
}

void Machine::inject_interrupt(std::uint8_t vector, std::uint64_t step, bool may_stay_unfired) {
    injections_.push_back({step, false, vector, may_stay_unfired});
}

void Machine::on_core_call(std::string_view routine, CoreCallback callback) {
    const bool known = std::any_of(routines_.begin(), routines_.end(),
                                   [&](const auto& r) { return r.second.name == routine; });
    // Rejecting unknown names here catches a misspelt routine, whose callback would otherwise sit
    // unused. Registering a second callback for the same routine replaces the first.
    if (!known) throw MachineError(std::string(routine) + " is not a routine of the stand-in core");
    callbacks_.insert_or_assign(std::string(routine), std::move(callback));
}

void Machine::on_instruction(std::uint64_t address, std::function<void(const Registers&)> callback) {
    watches_.emplace(address, std::move(callback));
}

// ---- Text -----------------------------------------------------------------

std::string Machine::describe(std::uint64_t address) const {
    // Tries the most specific name first: the smallest symbol covering the address, then a per-CPU
    // variable, then the LdtReturnArea's second view, then a mapped region. Symbols of size 0 are
    // skipped, as they cover no bytes.
    const tools::Symbol* best = nullptr;
    for (const tools::Symbol& s : image_->symbols())
        if (s.size && address >= s.address && address < s.address + s.size && (!best || s.size <= best->size))
            best = &s;
    if (best) return best->name + "+" + hex(address - best->address);
    for (const CpuArea& c : cpus_) {
        // Unsigned subtraction makes one comparison test both ends: an address below the area
        // wraps to a huge offset and fails it. The second-view test below works the same way.
        const std::uint64_t off = address - c.percpu;
        if (off < entry::kPerCpuSize) {
            std::string out = cpu_name(c.index) + " per-CPU area+" + hex(off);
            for (const auto& v : entry::kPerCpuVariables)
                if (off >= v.offset && off < v.offset + v.width)
                    out += std::string(" (") + v.name + (off > v.offset ? "+" + hex(off - v.offset) : "") + ")";
            return out;
        }
        // The window is split into 64 KiB steps, with bits 16-31 shown as x. Offset 0x12345678
        // gives x=0x1234 and 0x5678 within the step. The answer does not depend on whether that
        // page is mapped yet.
        const std::uint64_t alias = address - c.ldt_alias_base;
        if (alias < kLdtAliasStride)
            return cpu_name(c.index) + " LdtReturnArea second view x=" + hex(alias >> 16) + "+" + hex(alias & 0xffff);
    }
    for (const Region& r : regions_)
        if (address >= r.begin && address < r.end) return r.name + "+" + hex(address - r.begin);
    return "unmapped";
}

std::string Machine::where(std::uint64_t address) const { return hex(address) + " <" + describe(address) + ">: " +
                                                                   disassemble_one(address); }

std::string Machine::disassemble_one(std::uint64_t address, std::size_t* length) const {
    std::uint8_t bytes[16];
    // Fetches byte by byte, so an instruction that ends just before unmapped memory can still be
    // decoded. Sixteen bytes are enough, as an x86 instruction has at most 15. Unlike read(), this
    // neither throws nor maps a second-view page.
    std::size_t n = 0;
    while (n < sizeof bytes && uc_mem_read(engine_.get(), address + n, bytes + n, 1) == UC_ERR_OK) ++n;
    if (n == 0) {
        // A length of 1 for unmapped memory keeps disassemble() moving forward instead of
        // repeating the same address.
        if (length) *length = 1;
        return "(not mapped)";
    }
    const tools::Instruction instruction = disassembler_.decode({bytes, n}, address);
    if (length) *length = instruction.bytes.size();
    return instruction.text;
}

std::string Machine::disassemble(std::uint64_t address, unsigned count) const {
    std::string out;
    // Each step advances by the decoded length, so the start must be an instruction boundary; from
    // the middle of an instruction the listing would show different code.
    for (unsigned i = 0; i < count; ++i) {
        std::size_t length = 1;
        const std::string text = disassemble_one(address, &length);
        out += hex(address) + " <" + describe(address) + ">: " + text + "\n";
        address += length;
    }
    return out;
}

std::string Machine::report(const RunResult& result) const {
    std::ostringstream o;
    const Exit& e = result.exit;
    // The exit address is described from the machine's present memory, so a report made after that
    // memory has changed shows the new bytes, while the registers and trace come from the result
    // itself.
    o << "exit: " << exit_kind_name(e.kind) << " at " << where(e.instruction) << " after " << result.instructions
      << " instructions\n";
    if (!e.detail.empty()) o << "  " << e.detail << "\n";
    o << "state:\n" << registers_text(e.state) << "trace:\n";
    for (const TraceEntry& t : result.trace) o << "  [" << t.step << "] " << event_text(t.event, *this) << "\n";
    return o.str();
}

}  // namespace harness
