// Running the layer: the emulator's hooks, run control, the stand-in core
// and the checks that end a run.  The processor models are in models.cpp,
// event delivery in delivery.cpp.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "harness/decode.h"
#include "harness/machine.h"
#include "harness/text.h"

namespace harness {
using namespace detail;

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
        const auto v = static_cast<std::uint8_t>(vector);
        if (m->iret_in_flight_) {
            // The models checked the frame: what is left is a fault on its pops.
            m->iret_in_flight_ = false;
            if (v != kVectorPf && v != kVectorSs)
                return m->fail("the emulator refused the IRETQ at " + m->where(m->last_instruction_) +
                               " with vector " + hex(v) + ", which the model accepts");
            if (m->config_.iret_fault_ends_nmi_hold) m->nmi_blocked_ = false;
        }
        FullState s = m->full_state();
        if (v == kVectorDb) {  // the emulator's single-step trap, after the instruction
            m->deliver({v, std::nullopt, EventClass::trap}, s, m->last_instruction_, true);
            return;
        }
        s.regs.rip = m->last_instruction_;
        const EventClass cls = v == kVectorDf || v == 18 ? EventClass::abort
                               : fault_class(v)          ? EventClass::fault
                                                         : EventClass::trap;
        m->deliver({v, m->derived_error_code(v), cls}, s, m->last_instruction_, true);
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
        FullState s = m->full_state();
        s.regs.rip = m->last_instruction_;
        m->resume_ = m->deliver({kVectorUd, std::nullopt, EventClass::fault}, s, m->last_instruction_, true);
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
        iret_completed();
        after_iret_ = true;
    }
    for (std::size_t i = 0; i < injections_.size(); ++i) {
        Injection& in = injections_[i];
        if (in.state != Injection::State::waiting || in.step != steps_) continue;
        if (!in.nmi) {
            in.state = Injection::State::pending;
            interrupts_pending_.push_back(i);
        } else if (nmi_pending_) {
            in.state = Injection::State::dropped;  // the processor holds back one NMI at most
        } else {
            in.state = Injection::State::pending;
            nmi_pending_ = i;
        }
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
        iret_completed();
        if (on_path(address) || nmi_pending_ || !interrupts_pending_.empty() || single_step_pending_)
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
    RunResult result{std::move(*exit_), steps_, std::move(trace_), {}, false, std::move(executed_)};
    exit_.reset();
    trace_ = {};
    executed_ = {};
    finish_injections(result);
    return result;
}

// Every injection the run did not deliver is reported; one the test did not
// allow to stay unfired fails the run.  Then the next run starts with no
// event pending and no NMI held back.
void Machine::finish_injections(RunResult& result) {
    std::string unexpected;
    for (const Injection& in : injections_) {
        if (in.state == Injection::State::delivered) continue;
        std::string why;
        switch (in.state) {
        case Injection::State::waiting:
            why = "the run ended after " + std::to_string(result.instructions) + " instructions, before step " +
                  std::to_string(in.step);
            break;
        case Injection::State::pending:
            why = in.nmi ? "held back: no IRET ended the NMI hold" : "IF stayed clear";
            break;
        default: why = "dropped: another NMI was already held back, and the processor holds one at most"; break;
        }
        const std::string what = in.nmi ? "NMI" : "interrupt " + hex(in.vector);
        result.unfired.push_back({in.step, in.nmi, in.vector, in.may_stay_unfired, why});
        if (!in.may_stay_unfired)
            unexpected += "\n  " + what + " injected at step " + std::to_string(in.step) + " never fired: " + why;
    }
    result.nmi_held = nmi_blocked_;
    if (!unexpected.empty() && result.exit.kind != ExitKind::failure) {
        result.exit.detail = std::string("an injection never fired (say may_stay_unfired if expected):") +
                             unexpected + "\n  the run had ended by " + exit_kind_name(result.exit.kind) + ": " +
                             result.exit.detail;
        result.exit.kind = ExitKind::failure;
    } else if (!unexpected.empty()) {
        result.exit.detail += unexpected;
    }
    injections_.clear();
    clear_events();
}

void Machine::clear_events() {
    nmi_pending_.reset();
    interrupts_pending_.clear();
    nmi_blocked_ = false;
    single_step_pending_ = false;
}

}  // namespace harness
