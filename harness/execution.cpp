// Running the layer: the emulator's hooks, the processor models, event
// delivery and the stand-in core.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "entry/cr3.h"
#include "entry/msr.h"
#include "harness/descriptors.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {
namespace {

constexpr std::uint8_t kVectorNmi = 2, kVectorUd = 6, kVectorGp = 13;

constexpr bool canonical(std::uint64_t a) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(a << 16) >> 16) == a;
}

constexpr bool has_error_code(unsigned v) {
    return v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21 || v == 29 || v == 30;
}

constexpr bool legacy_prefix(std::uint8_t b) {
    switch (b) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3: return true;
    default: return false;
    }
}

// An instruction as far as the models look at it: its prefixes and the bytes
// from the opcode on.
struct Decoded {
    bool rep = false;  // F3
    std::uint8_t rex = 0;
    std::size_t prefixes = 0;  // bytes before the opcode
    std::array<std::uint8_t, 3> op{};
    bool rex_w() const { return rex & 8; }
    // Fields of the ModRM byte at op[at]: 2 after a 0F opcode, 1 after a one-byte one.
    unsigned modrm_reg(unsigned at = 2) const { return ((op[at] >> 3) & 7) | ((rex & 4) << 1); }
    unsigned modrm_rm(unsigned at = 2) const { return (op[at] & 7) | ((rex & 1) << 3); }
    bool modrm_register(unsigned at = 2) const { return (op[at] >> 6) == 3; }
};

Decoded decode(const std::uint8_t* b, std::size_t n) {
    Decoded d;
    std::size_t i = 0;
    for (; i < n && legacy_prefix(b[i]); ++i) d.rep |= b[i] == 0xf3;
    if (i < n && (b[i] & 0xf0) == 0x40) d.rex = b[i++];
    d.prefixes = i;
    for (std::size_t k = 0; k < d.op.size() && i + k < n; ++k) d.op[k] = b[i + k];
    return d;
}

}  // namespace

// ---- Hooks ------------------------------------------------------------------

// Runs a hook body; a harness error inside it ends the run instead of
// unwinding through the emulator.
template <typename F>
auto Machine::guarded(Machine* m, F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        m->abort_run(std::string("harness: ") + e.what());
    } catch (...) {
        m->abort_run("harness: unknown exception in a hook");
    }
    if constexpr (!std::is_void_v<decltype(body())>) return {};
}

void Machine::code_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* self) {
    auto* m = static_cast<Machine*>(self);
    guarded(m, [&] { m->on_code(address, size); });
}

void Machine::memory_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* self) {
    auto* m = static_cast<Machine*>(self);
    if (!m->running_ || m->exit_ || !m->user_tables()) return;
    const Access access = type == UC_MEM_WRITE ? Access::write : Access::read;
    guarded(m, [&] { m->on_user_table_access(address, static_cast<unsigned>(size), access); });
}

bool Machine::unmapped_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                            void* self) {
    auto* m = static_cast<Machine*>(self);
    return guarded(m, [&] { return m->on_unmapped(type, address, size); });
}

bool Machine::protection_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                              void* self) {
    auto* m = static_cast<Machine*>(self);
    guarded(m, [&] {
        const char* what = type == UC_MEM_WRITE_PROT   ? "write to"
                           : type == UC_MEM_FETCH_PROT ? "fetch from"
                                                       : "read of";
        m->fail(std::string(what) + " protected memory: " + std::to_string(size) + " bytes at " + hex(address) + " <" +
                m->describe(address) + ">");
    });
    return false;
}

void Machine::interrupt_hook(uc_engine*, std::uint32_t vector, void* self) {
    auto* m = static_cast<Machine*>(self);
    guarded(m, [&] {
        if (!m->running_ || m->exit_) return m->fail("the emulator raised vector " + hex(vector));
        m->iret_in_flight_ = false;  // an IRET that faults leaves NMIs held back
        const auto v = static_cast<std::uint8_t>(vector);
        m->deliver(v, m->derived_error_code(v), false, true, m->last_instruction_);
    });
}

bool Machine::invalid_hook(uc_engine*, void* self) {
    auto* m = static_cast<Machine*>(self);
    return guarded(m, [&] {
        if (!m->running_ || m->exit_) {
            m->fail("invalid opcode");
            return false;
        }
        // The emulator ends the run after this hook, whatever it returns:
        // the run goes on from the gate.
        m->resume_ = m->deliver(kVectorUd, std::nullopt, false, true, m->last_instruction_);
        return m->resume_;
    });
}

void Machine::abort_run(std::string detail) noexcept {
    try {
        fail(std::move(detail));
    } catch (...) {
        uc_emu_stop(engine_.get());
    }
}

// Before each instruction: pending events, the end of an IRET's road, the
// instruction limit, the fetch check, then the stand-in core and the models.
void Machine::on_code(std::uint64_t address, std::uint32_t size) {
    if (!running_) return;
    // For an instruction it does not know, the emulator reports no length.
    if (size > 15) {
        std::size_t length = 1;
        disassemble_one(address, &length);
        size = static_cast<std::uint32_t>(length);
    }
    if (exit_) {
        uc_emu_stop(engine_.get());
        return;
    }
    if (iret_in_flight_) {
        iret_in_flight_ = false;
        nmi_blocked_ = false;
        after_iret_ = true;
    }
    for (auto it = injections_.begin(); it != injections_.end();) {
        if (it->step != steps_) {
            ++it;
            continue;
        }
        if (it->nmi) nmi_pending_ = true;
        else interrupt_pending_ = it->vector;
        it = injections_.erase(it);
    }
    if (deliver_pending()) return;
    if (after_iret_) {
        after_iret_ = false;
        if (!on_path(address)) {
            finish({ExitKind::iretq, iret_address_, registers(), 0, 0, 0, Access::read,
                    "IRETQ resumed " + hex(address) + " <" + describe(address) + ">"});
            return;
        }
    }
    if (steps_ >= limit_) {
        finish({ExitKind::instruction_limit, address, registers(), 0, 0, 0, Access::read,
                "the limit of " + std::to_string(limit_) + " instructions was reached"});
        return;
    }
    last_instruction_ = address;
    if (user_tables() && !check_user_access(address, size, Access::fetch)) return;
    if (auto [w, end] = watches_.equal_range(address); w != end) {
        const Registers r = registers();
        for (; w != end; ++w) w->second(r);
    }
    ++steps_;
    if (config_.log_instructions) executed_.push_back({address, reg(UC_X86_REG_RSP)});
    if (auto r = routines_.find(address); r != routines_.end()) {
        core_call(r->second);
        return;
    }
    model_instruction(address, size);
}

// A data access while the user tables are in force: logged when the layer
// makes it, then checked.  An IRETQ's reads of this processor's GDT and LDT
// are the processor's own, not the layer's.
void Machine::on_user_table_access(std::uint64_t address, unsigned size, Access access) {
    const CpuArea& c = cpu();
    auto within = [&](std::uint64_t table, std::uint64_t entries) { return address - table < entries * 8; };
    const bool descriptor_read =
        iret_in_flight_ && access == Access::read && (within(c.gdt, kGdtEntries) || within(c.ldt, kLdtEntries));
    if (in_layer(last_instruction_) && !descriptor_read)
        record(UserTableAccess{last_instruction_, address, size, access}, steps_ - 1);
    check_user_access(address, size, access);
}

bool Machine::on_unmapped(uc_mem_type type, std::uint64_t address, int size) {
    if (map_alias_page(address)) return true;
    if (!running_ || exit_) {
        fail("access to unmapped " + hex(address));
        return false;
    }
    if (type == UC_MEM_FETCH_UNMAPPED && iret_in_flight_) {
        // The IRET completed, to code that nothing maps.
        iret_in_flight_ = false;
        nmi_blocked_ = false;
        if (on_path(address) || nmi_pending_ || interrupt_pending_)
            fail("IRETQ resumed unmapped " + hex(address) + (on_path(address) ? "" : " with an event pending") +
                 ": map the code it returns to");
        else
            finish({ExitKind::iretq, iret_address_, registers(), 0, 0, 0, Access::read,
                    "IRETQ resumed " + hex(address) + " (unmapped)"});
        return false;
    }
    const char* what = type == UC_MEM_WRITE_UNMAPPED ? "write" : type == UC_MEM_FETCH_UNMAPPED ? "fetch" : "read";
    fail(std::string("unmapped ") + what + " of " + std::to_string(size) + " bytes at " + hex(address));
    return false;
}

// ---- Processor models -------------------------------------------------------

void Machine::model_instruction(std::uint64_t address, std::uint32_t size) {
    std::uint8_t bytes[16] = {};
    uc_mem_read(engine_.get(), address, bytes, std::min<std::size_t>(size, sizeof bytes));
    const Decoded d = decode(bytes, std::min<std::size_t>(size, sizeof bytes));
    const std::uint64_t next = address + size;
    const unsigned cpl = reg(UC_X86_REG_CS) & 3;

    if (d.op[0] == 0xcf) {  // IRET: the emulator runs it; NMIs are released once it completes
        iret_in_flight_ = true;
        iret_address_ = address;
        return;
    }
    if (d.op[0] != 0x0f) return;
    switch (d.op[1]) {
    case 0x01:
        if (d.op[2] == 0xf8 && cpl == 0) record(SwapgsEvent{address}, steps_ - 1);
        return;
    case 0x07: {  // SYSRET: the way out ends the run here
        if (cpl != 0) return raise(kVectorGp, 0);
        Registers r = registers();
        const bool q = d.rex_w();
        if (q && !canonical(r.rcx)) return raise(kVectorGp, 0);  // taken at level 0, as processors that check do
        Registers u = r;
        u.rip = q ? r.rcx : (r.rcx & 0xffffffff);
        u.rflags = (r.r11 & kSysretFlagsMask) | kFlagReserved1;
        const std::uint64_t base = kStar >> 48;
        u.cs = q ? (base + 16) | 3 : base | 3;
        u.ss = (base + 8) | 3;
        finish({q ? ExitKind::sysretq : ExitKind::sysretl, address, u, 0, 0, 0, Access::read,
                "to " + hex(u.rip) + " <" + describe(u.rip) + ">"});
        return;
    }
    case 0x30: {  // WRMSR
        if (cpl != 0) return raise(kVectorGp, 0);
        const auto ecx = static_cast<std::uint32_t>(reg(UC_X86_REG_RCX));
        const std::uint64_t value = (reg(UC_X86_REG_RDX) << 32) | (reg(UC_X86_REG_RAX) & 0xffffffff);
        record(MsrWrite{address, ecx, value}, steps_ - 1);
        if (ecx == entry::kMsrSpecCtrl) {
            spec_ctrl_ = value;
            set_reg(UC_X86_REG_RIP, next);
        }
        return;
    }
    case 0x32:  // RDMSR
        if (static_cast<std::uint32_t>(reg(UC_X86_REG_RCX)) != entry::kMsrSpecCtrl) return;
        if (cpl != 0) return raise(kVectorGp, 0);
        set_reg(UC_X86_REG_RAX, spec_ctrl_ & 0xffffffff);
        set_reg(UC_X86_REG_RDX, spec_ctrl_ >> 32);
        set_reg(UC_X86_REG_RIP, next);
        return;
    case 0x22: {  // MOV to a control register; the processor takes ModRM as a register form
        if (d.modrm_reg() != 3) return;
        if (cpl != 0) return raise(kVectorGp, 0);
        const std::uint64_t value = registers()[static_cast<Gpr>(d.modrm_rm())];
        record(Cr3Write{address, value}, steps_ - 1);
        set_cr3(value);
        set_reg(UC_X86_REG_RIP, next);
        return;
    }
    case 0xae: {  // F3 0F AE /1 RDGSBASE, /3 WRGSBASE
        const unsigned form = (d.op[2] >> 3) & 7;
        if (!d.rep || !d.modrm_register() || (form != 1 && form != 3)) return;
        if (!config_.features.has(entry::Feature::gs_base_insns)) return raise(kVectorUd, std::nullopt);
        const Gpr r = static_cast<Gpr>(d.modrm_rm());
        const std::uint64_t mask = d.rex_w() ? ~0ull : 0xffffffffull;
        if (form == 1) {
            set(r, reg(UC_X86_REG_GS_BASE) & mask);
        } else {
            const std::uint64_t value = registers()[r] & mask;
            if (!canonical(value)) return raise(kVectorGp, 0);
            set_reg(UC_X86_REG_GS_BASE, value);
        }
        set_reg(UC_X86_REG_RIP, next);
        return;
    }
    default: return;
    }
}

void Machine::raise(std::uint8_t vector, std::optional<std::uint64_t> error_code) {
    deliver(vector, error_code, false, false, last_instruction_);
}

// ---- Event delivery ---------------------------------------------------------

bool Machine::deliver_pending() {
    if (nmi_pending_ && !nmi_blocked_) {
        nmi_pending_ = false;
        deliver(kVectorNmi, std::nullopt, true, false, reg(UC_X86_REG_RIP));
        return true;
    }
    if (interrupt_pending_ && (reg(UC_X86_REG_RFLAGS) & kFlagIf)) {
        const std::uint8_t v = *interrupt_pending_;
        interrupt_pending_.reset();
        deliver(v, std::nullopt, false, false, reg(UC_X86_REG_RIP));
        return true;
    }
    return false;
}

// As the processor delivers through a 64-bit gate: the IST stack, else rsp0
// on a change of privilege, else the current stack; aligned down to 16; SS,
// RSP, RFLAGS, CS, RIP and the error code pushed; TF, NT and RF cleared, IF
// too through an interrupt gate; SS null on a change of privilege.
bool Machine::deliver(std::uint8_t vector, std::optional<std::uint64_t> error_code, bool nmi, bool from_emulator,
                      std::uint64_t instruction) {
    const FullState s = full_state();
    const std::optional<Gate>& gate = gates_[vector];
    if (!gate) {
        finish({ExitKind::trap, instruction, s.regs, vector, 0, 0, Access::read,
                "vector " + hex(vector) + (error_code ? " (code " + hex(*error_code) + ")" : "") +
                    ", for which no gate is set"});
        return false;
    }
    const unsigned cpl = s.regs.cs & 3;
    std::uint64_t stack = s.regs.rsp;
    if (gate->ist != 0 || cpl != 0) {
        const std::uint64_t field = cpu().tss() + (gate->ist ? TSS_IST1 + 8 * (gate->ist - 1) : TSS_RSP0);
        if (user_tables() && !check_user_access(field, 8, Access::read)) return false;
        stack = read<std::uint64_t>(field);
    }
    stack &= ~std::uint64_t{0xf};
    std::vector<std::uint64_t> words;
    if (error_code) words.push_back(*error_code);
    words.insert(words.end(), {s.regs.rip, s.regs.cs, s.regs.rflags, s.regs.rsp, s.regs.ss});
    const std::uint64_t frame = stack - 8 * words.size();
    if (user_tables() && !check_user_access(frame, 8 * words.size(), Access::write)) return false;
    if (uc_mem_write(engine_.get(), frame, words.data(), 8 * words.size()) != UC_ERR_OK) {
        fail("delivering vector " + hex(vector) + ": the stack at " + hex(frame) + " <" + describe(frame) +
             "> is not mapped");
        return false;
    }

    FullState t = s;
    t.regs.rsp = frame;
    t.regs.rip = gate->target;
    t.regs.rflags = s.regs.rflags & ~(kFlagTf | kFlagNt | kFlagRf | (gate->trap_gate ? 0 : kFlagIf));
    if (from_emulator || cpl != 0) {
        restore_cpl0(t, cpl != 0 ? 0 : s.regs.ss);
    } else {
        set_reg(UC_X86_REG_RSP, t.regs.rsp);
        set_reg(UC_X86_REG_RFLAGS, t.regs.rflags);
        set_reg(UC_X86_REG_RIP, t.regs.rip);
    }
    if (nmi) nmi_blocked_ = true;
    if (s.regs.rip >= standin_range_.first && s.regs.rip < standin_range_.second)
        interrupted_core_.push_back(s.regs.rip);
    after_iret_ = false;
    iret_in_flight_ = false;
    record(EventDelivered{vector, error_code, frame, s.regs.rip, cpl}, steps_);
    return true;
}

std::optional<std::uint64_t> Machine::descriptor(std::uint16_t selector) const {
    const bool local = selector & SELECTOR_TI;
    const std::uint64_t table = local ? cpu().ldt : cpu().gdt;
    const std::uint64_t limit = (local ? kLdtEntries : kGdtEntries) * 8 - 1;
    const std::uint64_t index = selector & ~7u;
    if (index + 7 > limit) return std::nullopt;
    return read<std::uint64_t>(table + index);
}

// The emulator does not report the error code of a fault it raises.  The
// faults with a selector code come from selector loads and IRET; for those
// the code is found by the processor's checks, in its order; every other
// code is 0.
std::optional<std::uint64_t> Machine::derived_error_code(std::uint8_t vector) const {
    if (!has_error_code(vector)) return std::nullopt;
    if (vector < 10 || vector > 13) return 0;
    std::uint8_t bytes[16] = {};
    uc_mem_read(engine_.get(), last_instruction_, bytes, sizeof bytes);
    const Decoded d = decode(bytes, sizeof bytes);
    const Registers r = registers();
    auto code = [](std::uint64_t selector) { return selector & 0xfffc; };

    if (d.op[0] == 0x8e && d.modrm_register(1)) return code(r[static_cast<Gpr>(d.modrm_rm(1))]);  // MOV Sreg
    if (d.op[0] == 0x0f && (d.op[1] == 0xa1 || d.op[1] == 0xa9)) return code(read<std::uint16_t>(r.rsp));  // POP FS/GS
    if (d.op[0] != 0xcf || !d.rex_w()) return 0;

    // IRETQ: the new CS, then the new SS.
    const auto cs = static_cast<std::uint16_t>(read<std::uint64_t>(r.rsp + 8));
    const auto ss = static_cast<std::uint16_t>(read<std::uint64_t>(r.rsp + 32));
    const unsigned cpl = r.cs & 3, rpl = cs & 3;
    if (code(cs) == 0) return 0;
    const auto cs_d = descriptor(cs);
    if (!cs_d) return code(cs);
    const std::uint8_t a = descriptor_access(*cs_d);
    const unsigned dpl = (a >> 5) & 3;
    if (!(a & kAccessCodeData) || !(a & kAccessCode) || rpl < cpl) return code(cs);
    if ((a & kAccessConforming) ? dpl > rpl : dpl != rpl) return code(cs);
    if (!(a & kAccessPresent)) return code(cs);
    if (code(ss) == 0) return 0;
    if ((ss & 3u) != rpl) return code(ss);
    const auto ss_d = descriptor(ss);
    if (!ss_d) return code(ss);
    const std::uint8_t b = descriptor_access(*ss_d);
    if (!(b & kAccessCodeData) || (b & kAccessCode) || !(b & kAccessWritable) || ((b >> 5) & 3u) != rpl ||
        !(b & kAccessPresent))
        return code(ss);
    return 0;
}

// ---- The stand-in core --------------------------------------------------------

Snapshot Machine::snapshot() const {
    Snapshot s;
    s.regs = registers();
    s.spec_ctrl = spec_ctrl_;
    entry::EntryFrame f;
    if (uc_mem_read(engine_.get(), s.regs.rdi, &f, sizeof f) == UC_ERR_OK) s.frame = f;
    return s;
}

// The callback sees the machine at the routine's first instruction; the
// return is that of a System V callee: the return address popped into RIP,
// RBX, RBP, R12-R15 kept, the registers it may clobber poisoned.
void Machine::core_call(const Routine& routine) {
    const auto callback = callbacks_.find(routine.name);
    if (callback == callbacks_.end()) {
        fail("the layer called the stand-in core's " + routine.name + ", for which the test set no callback");
        return;
    }
    const Snapshot s = snapshot();
    if (!s.frame) {
        fail(routine.name + " was called with RDI = " + hex(s.regs.rdi) + ", where no frame can be read");
        return;
    }
    record(CoreCallEvent{routine.name, s}, steps_ - 1);
    CoreCall call{routine.name, s, *s.frame, std::nullopt, *this};
    callback->second(call);
    if (exit_) return;
    if (std::memcmp(&call.frame, &*s.frame, sizeof call.frame) != 0) write_frame(s.regs.rdi, call.frame);
    if (routine.returns_value && !call.result) {
        fail(routine.name + " returns a value in RAX, and its callback set none");
        return;
    }
    const std::uint64_t rsp = reg(UC_X86_REG_RSP);
    std::uint64_t return_address = 0;
    if (uc_mem_read(engine_.get(), rsp, &return_address, 8) != UC_ERR_OK) {
        fail(routine.name + ": no return address can be read at RSP = " + hex(rsp));
        return;
    }
    for (Gpr r : {Gpr::rcx, Gpr::rdx, Gpr::rsi, Gpr::rdi, Gpr::r8, Gpr::r9, Gpr::r10, Gpr::r11})
        set(r, poison_value(r));
    set(Gpr::rax, call.result ? *call.result : poison_value(Gpr::rax));
    set_reg(UC_X86_REG_RSP, rsp + 8);
    set_reg(UC_X86_REG_RIP, return_address);
}

// ---- Checks and exits ---------------------------------------------------------

bool Machine::in_layer(std::uint64_t address) const {
    return std::any_of(layer_ranges_.begin(), layer_ranges_.end(),
                       [&](const auto& r) { return address >= r.first && address < r.second; });
}

// An IRET that resumes the stand-in core where an event of this run
// interrupted it (at a routine's first instruction, or at
// common_return_target) stays on the path; any other kernel code outside the
// layer ends it.
bool Machine::on_path(std::uint64_t address) const {
    return in_layer(address) ||
           std::find(interrupted_core_.begin(), interrupted_core_.end(), address) != interrupted_core_.end();
}

bool Machine::user_mapped(std::uint64_t address, std::uint64_t size, Access access) const {
    const std::uint8_t bit = access == Access::read ? kUserRead : access == Access::write ? kUserWrite : kUserFetch;
    auto mapped = [&](std::uint64_t a) {
        for (const CpuArea& c : cpus_) {
            const std::uint64_t off = a - c.ldt_alias_base;
            if (off < kLdtAliasStride && (off & (kLdtAliasStep - 1)) < kPageSize) return access == Access::read;
        }
        return std::any_of(regions_.begin(), regions_.end(),
                           [&](const Region& r) { return a >= r.begin && a < r.end && (r.user_access & bit); });
    };
    return size != 0 && mapped(address) && mapped(address + size - 1);
}

bool Machine::check_user_access(std::uint64_t address, std::uint64_t size, Access access) {
    if (user_mapped(address, size, access)) return true;
    Exit e{ExitKind::user_table_violation, last_instruction_, registers(), 0, address, static_cast<unsigned>(size),
           access,
           std::string(access_name(access)) + " of " + std::to_string(size) + " bytes at " + hex(address) + " <" +
               describe(address) + ">, which the user tables do not map for it (CR3 " + hex(cr3_) + ")"};
    finish(std::move(e));
    return false;
}

// The second view shows the LdtReturnArea at each 64 KiB step of its
// window: the emulator holds too few mappings to map all 65536 steps at
// once, so a step is mapped, onto the same host page, when first touched.
bool Machine::map_alias_page(std::uint64_t address) {
    for (const CpuArea& c : cpus_) {
        const std::uint64_t off = address - c.ldt_alias_base;
        if (off >= kLdtAliasStride || (off & (kLdtAliasStep - 1)) >= kPageSize) continue;
        if (alias_pages_mapped_ >= kMaxAliasPages)
            throw MachineError("more than " + std::to_string(kMaxAliasPages) +
                               " pages of the LdtReturnArea's second view touched in one machine");
        const std::uint64_t page = c.ldt_alias_base + (off & ~(kLdtAliasStep - 1));
        if (uc_mem_map_ptr(engine_.get(), page, kPageSize, UC_PROT_READ, ldt_area_pages_[c.index]->bytes.data()) !=
            UC_ERR_OK)
            return false;
        ++alias_pages_mapped_;
        return true;
    }
    return false;
}

void Machine::finish(Exit e) {
    if (!exit_) exit_ = std::move(e);
    uc_emu_stop(engine_.get());
}

void Machine::fail(std::string detail) {
    finish({ExitKind::failure, last_instruction_, registers(), 0, 0, 0, Access::read, std::move(detail)});
}

void Machine::record(TraceEvent event, std::uint64_t step) { trace_.push_back({step, std::move(event)}); }

RunResult Machine::run(std::uint64_t max_instructions) {
    limit_ = max_instructions;
    steps_ = 0;
    trace_.clear();
    executed_.clear();
    interrupted_core_.clear();
    exit_.reset();
    iret_in_flight_ = after_iret_ = false;
    last_instruction_ = reg(UC_X86_REG_RIP);
    running_ = true;
    uc_err err;
    do {
        resume_ = false;
        err = uc_emu_start(engine_.get(), reg(UC_X86_REG_RIP), 0, 0, 0);
    } while (!exit_ && resume_);
    if (!exit_)
        fail(err != UC_ERR_OK ? std::string("the emulator stopped: ") + uc_strerror(err)
                              : "the emulator stopped with no way out of the layer");
    running_ = false;
    injections_.clear();
    RunResult result{std::move(*exit_), steps_, std::move(trace_), std::move(executed_)};
    exit_.reset();
    trace_ = {};
    executed_ = {};
    return result;
}

}  // namespace harness
