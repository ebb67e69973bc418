// The processor models: the instructions the emulator lacks or gets wrong,
// each as the architecture defines it.  Everything else runs on the
// emulator's own semantics.
#include <algorithm>

#include "entry/msr.h"
#include "harness/decode.h"
#include "harness/descriptors.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {

using namespace detail;

namespace {
constexpr std::uint32_t kMsrStar = 0xc0000081, kMsrLstar = 0xc0000082, kMsrCstar = 0xc0000083,
                        kMsrFmask = 0xc0000084, kMsrSysenterCs = 0x174, kMsrSysenterEsp = 0x175,
                        kMsrSysenterEip = 0x176;
constexpr std::uint64_t kDr6SingleStep = 1u << 14;
}  // namespace

bool Machine::compat_mode() const {
    const auto d = descriptor(static_cast<std::uint16_t>(reg(UC_X86_REG_CS)));
    return d && !descriptor_long(*d);
}

// Called before the instruction at `address` runs.  A model that carries the
// instruction out moves RIP past it; with TF set at its start the
// single-step trap follows, as after any instruction.
void Machine::model_instruction(std::uint64_t address, std::uint32_t size) {
    std::uint8_t bytes[16] = {};
    uc_mem_read(engine_.get(), address, bytes, std::min<std::size_t>(size, sizeof bytes));
    const Decoded d = decode(bytes, std::min<std::size_t>(size, sizeof bytes));
    const std::uint64_t next = address + size;
    const unsigned cpl = reg(UC_X86_REG_CS) & 3;
    const bool tf = reg(UC_X86_REG_RFLAGS) & kFlagTf;
    auto done = [&] {
        set_reg(UC_X86_REG_RIP, next);
        if (tf) single_step(address);
    };

    switch (d.op[0]) {
    case 0xcf:  // IRET
        if (d.rex_w()) model_iretq(address);
        else fail("a 32-bit IRET at " + where(address) + ": the harness models IRETQ only");
        return;
    case 0xcc: return model_software_interrupt(address, next, kVectorBp, false);
    case 0xcd: return model_software_interrupt(address, next, d.op[1], false);
    case 0xf1: return model_software_interrupt(address, next, kVectorDb, true);
    case 0xce:  // INTO: invalid in 64-bit mode
        if (!compat_mode()) return raise(kVectorUd, std::nullopt);
        if (reg(UC_X86_REG_RFLAGS) & 0x800) return model_software_interrupt(address, next, kVectorOf, false);
        return done();
    case 0x0f: break;
    default: return;
    }
    switch (d.op[1]) {
    case 0x01:
        if (d.op[2] == 0xf8 && cpl == 0) record(SwapgsEvent{address}, steps_ - 1);
        return;
    case 0x05:
    case 0x34:
        fail(std::string("a real ") + (d.op[1] == 0x05 ? "SYSCALL" : "SYSENTER") + " at " + where(address) +
             ", which the emulator cannot run: enter the layer through Machine::" +
             (d.op[1] == 0x05 ? "enter_syscall64 or enter_syscall32" : "enter_sysenter"));
        return;
    case 0x07: {  // SYSRET: the way out ends the run here, unless a single-step trap follows it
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
        if (tf) {
            FullState s = full_state();
            s.regs = u;
            set_reg(UC_X86_REG_DR6, reg(UC_X86_REG_DR6) | kDr6SingleStep);
            deliver({kVectorDb, std::nullopt, EventClass::trap}, s, address, false);
            return;
        }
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
            return done();
        }
        // The emulator runs the others; the harness keeps its copy.
        if (auto it = msrs_[cpu_].find(ecx); it != msrs_[cpu_].end()) it->second = value;
        return;
    }
    case 0x32:  // RDMSR
        if (static_cast<std::uint32_t>(reg(UC_X86_REG_RCX)) != entry::kMsrSpecCtrl) return;
        if (cpl != 0) return raise(kVectorGp, 0);
        set_reg(UC_X86_REG_RAX, spec_ctrl_ & 0xffffffff);
        set_reg(UC_X86_REG_RDX, spec_ctrl_ >> 32);
        return done();
    case 0x22: {  // MOV to a control register; the processor takes ModRM as a register form
        if (d.modrm_reg() != 3) return;
        if (cpl != 0) return raise(kVectorGp, 0);
        const std::uint64_t value = registers()[static_cast<Gpr>(d.modrm_rm())];
        record(Cr3Write{address, value}, steps_ - 1);
        set_cr3(value);
        return done();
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
        return done();
    }
    default: return;
    }
}

// The single-step trap after an instruction the harness carried out: DR6.BS
// set, vector 1 with the saved RIP at the next instruction.
void Machine::single_step(std::uint64_t instruction) {
    set_reg(UC_X86_REG_DR6, reg(UC_X86_REG_DR6) | kDr6SingleStep);
    deliver({kVectorDb, std::nullopt, EventClass::trap}, full_state(), instruction, false);
}

// INT n, INT3 and INTO check the gate's DPL against the privilege level
// (#GP with the gate's error code, vector * 8 + 2: the IDT bit set); INT1
// does not.  None pushes an error code, whatever the vector; the saved RIP
// is the next instruction.
void Machine::model_software_interrupt(std::uint64_t address, std::uint64_t next, std::uint8_t vector, bool icebp) {
    const unsigned cpl = reg(UC_X86_REG_CS) & 3;
    const std::optional<Gate>& gate = gates_[vector];
    if (!icebp && gate && gate->dpl < cpl) return raise(kVectorGp, std::uint64_t{vector} * 8 + 2);
    FullState s = full_state();
    s.regs.rip = next;
    deliver({vector, std::nullopt, EventClass::software}, s, address, false);
}

// IRETQ's checks, in the order of the architecture's IRET, before the
// emulator runs it (it skips some and reports the others without their
// code): NT set, then the code selector (null, beyond its table, not code,
// RPL below CPL, DPL against RPL, not present), then the RIP (canonical for
// a 64-bit target, within the code segment's limit for a compatibility-mode
// one), then the stack selector (null only for a 64-bit target below level
// 3; RPL, table, type and DPL; present).  Every fault is taken at the IRETQ
// with nothing popped, and ends the NMI hold as MachineConfig says.
//
// A not-present stack segment raises #SS with the selector, not #NP: the
// exception chapters of both processor manuals name a not-present stack
// segment met by an IRET to another privilege level as a stack fault, and
// so does the rule for every other load of SS; the instruction page's
// #NP entry is the odd one out, and QEMU follows it (QEMU gives #NP).
bool Machine::model_iretq(std::uint64_t address) {
    const Registers r = registers();
    std::array<std::uint64_t, 5> w{};
    if (uc_mem_read(engine_.get(), r.rsp, w.data(), sizeof w) != UC_ERR_OK) {
        iret_in_flight_ = true;  // the emulator meets the unmapped frame
        iret_address_ = address;
        return true;
    }
    const auto cs = static_cast<std::uint16_t>(w[1]), ss = static_cast<std::uint16_t>(w[4]);
    const std::uint64_t rip = w[0];
    const unsigned cpl = r.cs & 3, rpl = cs & 3;
    auto code = [](std::uint16_t selector) { return std::uint64_t{selector & 0xfffcu}; };
    auto fault = [&](std::uint8_t vector, std::uint64_t error) {
        if (config_.iret_fault_ends_nmi_hold) nmi_blocked_ = false;
        raise(vector, error);
        return false;
    };

    if (r.rflags & kFlagNt) return fault(kVectorGp, 0);
    if (code(cs) == 0) return fault(kVectorGp, 0);
    const auto cs_d = descriptor(cs);
    if (!cs_d) return fault(kVectorGp, code(cs));
    const std::uint8_t a = descriptor_access(*cs_d);
    const unsigned dpl = (a >> 5) & 3;
    if (!(a & kAccessCodeData) || !(a & kAccessCode) || rpl < cpl) return fault(kVectorGp, code(cs));
    if ((a & kAccessConforming) ? dpl > rpl : dpl != rpl) return fault(kVectorGp, code(cs));
    if (!(a & kAccessPresent)) return fault(kVectorNp, code(cs));
    const bool long_target = descriptor_long(*cs_d);
    if (long_target ? !canonical(rip) : rip > descriptor_limit(*cs_d)) return fault(kVectorGp, 0);

    std::optional<std::uint64_t> ss_d;
    if (code(ss) == 0) {
        if (!long_target || rpl == 3) return fault(kVectorGp, 0);
    } else {
        if ((ss & 3u) != rpl) return fault(kVectorGp, code(ss));
        ss_d = descriptor(ss);
        if (!ss_d) return fault(kVectorGp, code(ss));
        const std::uint8_t b = descriptor_access(*ss_d);
        if (!(b & kAccessCodeData) || (b & kAccessCode) || !(b & kAccessWritable) || ((b >> 5) & 3u) != rpl)
            return fault(kVectorGp, code(ss));
        if (!(b & kAccessPresent)) return fault(kVectorSs, code(ss));
    }
    iret_in_flight_ = true;
    iret_address_ = address;
    rsp_at_iret_ = r.rsp;
    iret_stack_descriptor_ = long_target ? std::nullopt : ss_d;
    return true;
}

// The IRET completed: NMIs are unblocked.  On a return to compatibility
// mode onto a 16-bit stack segment the processor loads only bits 0-15 of
// RSP and keeps bits 16-63 of the RSP it had at the IRET; onto a 32-bit one
// it loads ESP, zero-extended.
void Machine::iret_completed() {
    iret_in_flight_ = false;
    nmi_blocked_ = false;
    if (!iret_stack_descriptor_) return;
    const std::uint64_t popped = read<std::uint64_t>(rsp_at_iret_ + 24);
    const std::uint64_t rsp = descriptor_big(*iret_stack_descriptor_)
                                  ? popped & 0xffffffff
                                  : (rsp_at_iret_ & ~std::uint64_t{0xffff}) | (popped & 0xffff);
    set_reg(UC_X86_REG_RSP, rsp);
    iret_stack_descriptor_.reset();
}

// ---- Model-specific registers ------------------------------------------------

void Machine::set_msr_value(std::uint32_t id, std::uint64_t value) {
    if (id == entry::kMsrSpecCtrl) {
        spec_ctrl_ = value;
        return;
    }
    if (id == entry::kMsrGsBase) return set_reg(UC_X86_REG_GS_BASE, value);
    if (auto it = msrs_[cpu_].find(id); it != msrs_[cpu_].end()) it->second = value;
    set_msr(id, value);
}

std::uint64_t Machine::msr_value(std::uint32_t id) const {
    if (id == entry::kMsrSpecCtrl) return spec_ctrl_;
    if (id == entry::kMsrGsBase) return reg(UC_X86_REG_GS_BASE);
    if (auto it = msrs_[cpu_].find(id); it != msrs_[cpu_].end()) return it->second;
    return msr(id);
}

void Machine::default_msrs(unsigned index) {
    auto symbol_or = [&](std::string_view name, std::uint64_t fallback) {
        const tools::Symbol* s = image_->symbol(name);
        return s ? s->address : fallback;
    };
    msrs_[index] = {{kMsrStar, kStar},
                    {kMsrLstar, symbol_or("syscall64_entry", 0)},
                    {kMsrCstar, symbol_or("syscall32_entry", 0)},
                    {kMsrFmask, kFmask},
                    {kMsrSysenterCs, entry::kKernelCs},
                    {kMsrSysenterEsp, cpus_[index].sysenter_stack_top},
                    {kMsrSysenterEip, symbol_or("sysenter32_entry", 0)}};
}

void Machine::load_msrs() {
    for (const auto& [id, value] : msrs_[cpu_]) set_msr(id, value);
}

// ---- Entries by the system-call instructions ------------------------------------
// The emulator does neither instruction as the processor does (it steps
// over a SYSCALL and raises #UD for a SYSENTER): the entry helpers leave
// the state each leaves, and a run that meets a real one stops.

void Machine::enter_syscall64(const Registers& user) {
    clear_events();
    FullState s = full_state();
    s.regs = user;
    s.regs.rcx = user.rip;
    s.regs.r11 = user.rflags;
    s.regs.rip = symbol("syscall64_entry");
    s.regs.rflags = (user.rflags & ~msr_value(kMsrFmask)) | kFlagReserved1;
    s.regs.kernel_gs_base = cpu().gs_base;
    set_cr3(config_.features.has(entry::Feature::table_isolation) ? user_cr3() : kernel_cr3());
    restore_cpl0(s, entry::kKernelDs);
}

void Machine::enter_syscall32(const Registers& user) {
    clear_events();
    FullState s = full_state();
    s.regs = user;
    s.regs.rcx = user.rip & 0xffffffff;
    s.regs.r11 = user.rflags;
    s.regs.rip = msr_value(kMsrCstar);
    s.regs.rflags = (user.rflags & ~msr_value(kMsrFmask)) | kFlagReserved1;
    s.regs.kernel_gs_base = cpu().gs_base;
    set_cr3(config_.features.has(entry::Feature::table_isolation) ? user_cr3() : kernel_cr3());
    const auto star_cs = static_cast<std::uint16_t>(msr_value(kMsrStar) >> 32);
    if ((star_cs & 0xfffc) != entry::kKernelCs)
        throw MachineError("IA32_STAR names code selector " + hex(star_cs) + ", and the harness enters at " +
                           hex(entry::kKernelCs) + " only");
    restore_cpl0(s, (star_cs & 0xfffc) + 8);
}

void Machine::enter_sysenter(const Registers& user) {
    clear_events();
    FullState s = full_state();
    s.regs = user;
    s.regs.rip = msr_value(kMsrSysenterEip);
    s.regs.rsp = msr_value(kMsrSysenterEsp);
    s.regs.rflags = (user.rflags & ~(kFlagIf | kFlagRf | (1u << 17))) | kFlagReserved1;  // bit 17: VM
    s.regs.kernel_gs_base = cpu().gs_base;
    set_cr3(config_.features.has(entry::Feature::table_isolation) ? user_cr3() : kernel_cr3());
    const auto cs = static_cast<std::uint16_t>(msr_value(kMsrSysenterCs) & 0xfffc);
    if (cs != entry::kKernelCs)
        throw MachineError("IA32_SYSENTER_CS is " + hex(cs) + ", and the harness enters at " +
                           hex(entry::kKernelCs) + " only");
    restore_cpl0(s, cs + 8);
    if (s.regs.rflags & kFlagTf) {
        set_reg(UC_X86_REG_DR6, reg(UC_X86_REG_DR6) | kDr6SingleStep);
        single_step_pending_ = true;
    }
}

}  // namespace harness
