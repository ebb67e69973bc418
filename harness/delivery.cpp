// Event delivery as the processor does it through a 64-bit gate, and the
// error codes of the faults the emulator raises without one.
#include <algorithm>

#include "harness/decode.h"
#include "harness/descriptors.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {

using namespace detail;

// Before each instruction, in the processor's order: a trap of the
// previous instruction (single-step), then an NMI unless one is being
// handled, then a maskable interrupt while IF is set, the highest vector
// first.
bool Machine::deliver_pending() {
    if (single_step_pending_) {
        single_step_pending_ = false;
        const FullState s = full_state();
        return deliver({kVectorDb, std::nullopt, EventClass::trap}, s, s.regs.rip, false);
    }
    if (nmi_pending_ && !nmi_blocked_) {
        injections_[*nmi_pending_].state = Injection::State::delivered;
        nmi_pending_.reset();
        const FullState s = full_state();
        deliver({kVectorNmi, std::nullopt, EventClass::external, true}, s, s.regs.rip, false);
        return true;
    }
    if (!interrupts_pending_.empty() && (reg(UC_X86_REG_RFLAGS) & kFlagIf)) {
        auto it = std::max_element(interrupts_pending_.begin(), interrupts_pending_.end(), [&](auto a, auto b) {
            return injections_[a].vector < injections_[b].vector;
        });
        Injection& i = injections_[*it];
        interrupts_pending_.erase(it);
        i.state = Injection::State::delivered;
        const FullState s = full_state();
        deliver({i.vector, std::nullopt, EventClass::external}, s, s.regs.rip, false);
        return true;
    }
    return false;
}

void Machine::raise(std::uint8_t vector, std::optional<std::uint64_t> error_code) {
    FullState s = full_state();
    s.regs.rip = last_instruction_;
    deliver({vector, error_code, fault_class(vector) ? EventClass::fault : EventClass::trap}, s, last_instruction_,
            false);
}

// A delivery that cannot push its frame raises the fault that stopped it,
// and that fault is delivered in turn with the same saved state, as the
// processor combines them: a contributory fault during a contributory one,
// or a page fault or contributory fault during a page fault's, is a double
// fault (error code 0); a fault during a double fault's shuts the processor
// down, which ends the run.  Any other pair is delivered one after the
// other: the second in place of the first.
bool Machine::deliver(Event e, const FullState& state, std::uint64_t at, bool from_emulator) {
    FullState s = state;
    if (e.nmi) nmi_blocked_ = true;  // from the NMI's acceptance, even if its delivery faults
    for (;;) {
        const std::optional<Gate>& gate = gates_[e.vector];
        if (!gate) {
            finish({ExitKind::trap, at, s.regs, e.vector, 0, 0, Access::read,
                    "vector " + hex(e.vector) + (e.error_code ? " (code " + hex(*e.error_code) + ")" : "") +
                        ", for which no gate is set"});
            return false;
        }
        const std::optional<Event> second = push_frame(e, *gate, s, from_emulator);
        if (exit_) return false;
        if (!second) return true;
        if (e.cls == EventClass::abort) {
            fail("triple fault: delivering the double fault raised vector " + hex(second->vector) +
                 (second->error_code ? " (code " + hex(*second->error_code) + ")" : "") +
                 "; the processor shuts down");
            return false;
        }
        const bool first_pf = e.cls == EventClass::fault && e.vector == kVectorPf;
        const bool first_contributory = e.cls == EventClass::fault && contributory(e.vector);
        const bool second_pf = second->vector == kVectorPf;
        // A fault on the way of a software interrupt restarts its instruction.
        if (e.cls == EventClass::software) s.regs.rip = at;
        if ((first_contributory && contributory(second->vector)) ||
            (first_pf && (second_pf || contributory(second->vector))))
            e = {kVectorDf, 0, EventClass::abort};
        else
            e = *second;
    }
}

// Whether the kernel tables let `access` through at `address`: the harness's
// own mappings, the LdtReturnArea's second view read-only.
bool Machine::kernel_allows(std::uint64_t address, Access access) const {
    for (const CpuArea& c : cpus_) {
        const std::uint64_t off = address - c.ldt_alias_base;
        if (off < kLdtAliasStride && (off & (kLdtAliasStep - 1)) < kPageSize) return access == Access::read;
    }
    const std::uint32_t want = access == Access::read ? UC_PROT_READ : access == Access::write ? UC_PROT_WRITE
                                                                                               : UC_PROT_EXEC;
    return std::any_of(regions_.begin(), regions_.end(),
                       [&](const Region& r) { return address >= r.begin && address < r.end && (r.perms & want); });
}

// The stack: the IST one, else rsp0 on a change of privilege, else the
// current one; aligned down to 16.  Pushed, each word checked against the
// tables in force as the processor's supervisor writes are: SS, RSP,
// RFLAGS (RF set for a fault), CS, RIP and the error code.  Then RFLAGS
// loses TF, NT and RF, and IF through an interrupt gate; SS is null after a
// change of privilege.  Everything else of the processor stays.  Returns the
// fault that stopped the delivery, with nothing changed.
std::optional<Machine::Event> Machine::push_frame(const Event& e, const Gate& gate, const FullState& s,
                                                  bool from_emulator) {
    auto allowed = [&](std::uint64_t a, Access access) {
        return user_tables() ? user_mapped(a, 8, access) : kernel_allows(a, access) && kernel_allows(a + 7, access);
    };
    auto page_fault = [&](std::uint64_t a, bool write) {
        set_reg(UC_X86_REG_CR2, a);
        const std::uint64_t present = allowed(a, Access::read) ? 1 : 0;
        return Event{kVectorPf, present | (write ? 2u : 0u), EventClass::fault};
    };

    const unsigned cpl = s.regs.cs & 3;
    std::uint64_t stack = s.regs.rsp;
    if (gate.ist != 0 || cpl != 0) {
        const std::uint64_t field = cpu().tss() + (gate.ist ? TSS_IST1 + 8 * (gate.ist - 1) : TSS_RSP0);
        if (!allowed(field, Access::read)) return page_fault(field, false);
        stack = read<std::uint64_t>(field);
    }
    stack &= ~std::uint64_t{0xf};
    std::uint64_t rflags = s.regs.rflags;
    if (e.cls == EventClass::fault) rflags |= kFlagRf;
    std::vector<std::uint64_t> words{s.regs.ss, s.regs.rsp, rflags, s.regs.cs, s.regs.rip};  // push order
    if (e.error_code) words.push_back(*e.error_code);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint64_t a = stack - 8 * (i + 1);
        if (!canonical(a) || !canonical(a + 7)) return Event{kVectorSs, 0, EventClass::fault};
        if (!allowed(a, Access::write)) return page_fault(a, true);
    }
    std::reverse(words.begin(), words.end());
    const std::uint64_t frame = stack - 8 * words.size();
    write(frame, words.data(), 8 * words.size());

    FullState t = s;
    t.regs.rsp = frame;
    t.regs.rip = gate.target;
    t.regs.rflags = s.regs.rflags & ~(kFlagTf | kFlagNt | kFlagRf | (gate.trap_gate ? 0 : kFlagIf));
    if (from_emulator || cpl != 0) {
        restore_cpl0(t, cpl != 0 ? 0 : s.regs.ss);
    } else {
        set_reg(UC_X86_REG_RSP, t.regs.rsp);
        set_reg(UC_X86_REG_RFLAGS, t.regs.rflags);
        set_reg(UC_X86_REG_RIP, t.regs.rip);
    }
    if (s.regs.rip >= standin_range_.first && s.regs.rip < standin_range_.second)
        interrupted_core_.push_back(s.regs.rip);
    after_iret_ = false;
    iret_in_flight_ = false;
    record(EventDelivered{e.vector, e.error_code, frame, s.regs.rip, cpl}, steps_);
    return std::nullopt;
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
// faults with a selector code come from selector loads (IRETQ's are the
// models' own); for those the code is the selector; every other code is 0.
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
    return 0;
}

}  // namespace harness
