// The machine harness: the linked block on an emulated x86-64 processor.
//
// The emulator runs every instruction on its own semantics except the few
// it lacks or gets wrong, which the harness models as the processor defines
// them (models.cpp): RDGSBASE/WRGSBASE, SYSRET, IA32_SPEC_CTRL (MSR 0x48),
// CR3 writes (bit 63 and the user/kernel tables), IRETQ's frame checks,
// INT n/INT3/INTO/INT1 with the gate's DPL, the refusal of a real SYSCALL
// or SYSENTER, and the single-step trap after each of these; and event
// delivery (delivery.cpp: stack choice, interrupt frame, error code, RF for
// faults, pushes checked against the page protections with the page,
// double and triple faults that follow, NMI held back until the next IRET).
// The emulator ignores page tables, so while the user tables are in force
// the harness checks every access against what the core maps under them,
// and logs the layer's data accesses in the trace (UserTableAccess).
//
// The stand-in core's routines are C++ callbacks: a call into one stops at
// its address, hands the test a snapshot, and returns as the routine would,
// with the caller-saved registers poisoned.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/features.h"
#include "entry/frame.h"
#include "entry/percpu.h"
#include "harness/emulator.h"
#include "harness/layout.h"
#include "harness/trace.h"
#include "tools/block_image.h"
#include "tools/disassembler.h"

namespace harness {

class Machine;

// Reads the ELF at `path` (by default the block the build links for the
// harness); throws MachineError when it cannot.
tools::BlockImage load_image(const std::string& path = tools::default_block_path());

struct MachineConfig {
    entry::FeatureSet features{};
    bool fill_runs = false;  // the patcher fills the no-op runs
    // The processor ends the NMI hold when it begins an IRET, even when that
    // IRET then faults: the fault is delivered with NMIs unblocked, so an NMI
    // can arrive on top of its handler.  false keeps the hold across an IRET
    // that faults, as a processor that unblocks only on a completed IRET would.
    bool iret_fault_ends_nmi_hold = true;
    bool log_instructions = false;  // RunResult::executed lists every instruction begun
};

// Where one processor's state lies.
struct CpuArea {
    unsigned index = 0;
    std::uint64_t percpu = 0;   // its copy of the per-CPU template
    std::uint64_t gs_base = 0;  // its kernel GS base: percpu - the template's link address
    std::uint64_t gdt = 0, ldt = 0;
    std::uint64_t rsp0 = 0;  // top of the trampoline stack
    std::uint64_t kernel_stack_top = 0;
    std::array<std::uint64_t, kIstCount> ist_top{};  // IST 1, 2, 3; IST 1 is the NMI stack
    std::uint64_t nmi_stack_top() const { return ist_top[kNmiIst - 1]; }
    std::uint64_t ldt_write_view = 0;  // ldt_fix_write_ptr
    std::uint64_t ldt_alias_base = 0;  // ldt_fix_alias_base
    std::uint64_t sysenter_stack_top = 0;  // IA32_SYSENTER_ESP: mapped under both tables
    std::uint64_t variable(std::size_t offset) const { return percpu + offset; }
    std::uint64_t tss() const { return variable(PERCPU_TASK_STATE_SEGMENT); }
    // The second view of the LdtReturnArea for bits 16-31 = x.
    std::uint64_t ldt_alias(std::uint16_t x) const { return ldt_alias_base | (std::uint64_t{x} << 16); }
};

// An entry of the gate table: code segment 0x10 and the target.
struct Gate {
    std::uint64_t target = 0;
    unsigned ist = 0;        // 0: no interrupt-stack-table entry
    bool trap_gate = false;  // a trap gate leaves IF alone
    unsigned dpl = 0;        // int $n, int3 and into from a higher level get #GP(vector * 8 + 2)
};

// What a stand-in core routine's callback gets.
struct CoreCall {
    std::string_view routine;
    const Snapshot& at_call;
    entry::EntryFrame frame;              // the frame at RDI; changes are written back
    std::optional<std::uint64_t> result;  // RAX on return: required where the routine returns one
    Machine& machine;
};
using CoreCallback = std::function<void(CoreCall&)>;

// The values the harness leaves in caller-saved registers after a core call.
constexpr std::uint64_t poison_value(Gpr r) {
    return 0xbad0c0de00000000ull | (std::uint64_t{static_cast<std::uint8_t>(r)} << 8) | 0x5a;
}

class Machine {
public:
    // Loads the image's sections, patches the block for `config`, and sets up
    // every processor.  `image` must outlive the machine.  Throws MachineError
    // when a step fails, the patcher's refusal among them.
    explicit Machine(const tools::BlockImage& image, MachineConfig config = {});
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    ~Machine();

    const tools::BlockImage& image() const { return *image_; }
    const MachineConfig& config() const { return config_; }
    std::uint64_t symbol(std::string_view name) const;  // throws when missing

    // Processors.
    const CpuArea& cpu(unsigned index) const { return cpus_.at(index); }
    const CpuArea& cpu() const { return cpus_[cpu_]; }
    // Makes `index` the running processor: its GDT, LDT and TSS.  GS bases
    // and CR3 are set by the entry helpers below.
    void select_cpu(unsigned index);

    // Memory, as the processor sees it (no hooks, no checks).
    void read(std::uint64_t address, void* out, std::size_t size) const;
    void write(std::uint64_t address, const void* in, std::size_t size);
    template <typename T>
    T read(std::uint64_t address) const {
        T v{};
        read(address, &v, sizeof v);
        return v;
    }
    template <typename T>
    void write(std::uint64_t address, const T& v) {
        write(address, &v, sizeof v);
    }
    entry::EntryFrame read_frame(std::uint64_t address) const { return read<entry::EntryFrame>(address); }
    void write_frame(std::uint64_t address, const entry::EntryFrame& f) { write(address, f); }

    // Registers.  CS and SS change only through the entry helpers and the
    // instructions that run.
    Registers registers() const;
    void set(Gpr r, std::uint64_t value);
    void set_rip(std::uint64_t value);
    void set_rflags(std::uint64_t value);
    void set_gs_bases(std::uint64_t gs_base, std::uint64_t kernel_gs_base);
    void set_cr3(std::uint64_t value);  // as if written: bit 63 is not kept
    std::uint64_t cr3() const { return cr3_; }
    bool user_tables() const { return (cr3_ & entry::kCr3UserTable) != 0; }
    std::uint64_t spec_ctrl() const { return spec_ctrl_; }
    void set_spec_ctrl(std::uint64_t value) { spec_ctrl_ = value; }
    // The CR3 values of this machine's address space.
    std::uint64_t kernel_cr3() const { return kKernelCr3; }
    std::uint64_t user_cr3() const;

    // Entry states.
    // As SYSCALL leaves the processor: RIP = syscall64_entry, RCX = user.rip,
    // R11 = user.rflags, RFLAGS = user.rflags & ~FMASK, CS 0x10, SS 0x18,
    // RSP = user.rsp, GS base = user.gs_base, kernel GS base = this
    // processor's, CR3 = the user CR3 with table_isolation.  The other general
    // registers come from `user`; its rcx, r11, cs, ss, kernel_gs_base and
    // cr3 are ignored.
    void enter_syscall64(const Registers& user);
    // Privilege level 0 at `rip` with RSP = `rsp`, CS 0x10, SS 0x18, IF
    // clear, the kernel GS base active (kUserGsBase in IA32_KERNEL_GS_BASE)
    // and the kernel CR3.  General registers are left as they are.
    void enter_kernel(std::uint64_t rip, std::uint64_t rsp);
    // Privilege level 3 through a real IRETQ: CS 0x33 (or `cs`), SS 0x2b,
    // the user GS base active, the user CR3 with table_isolation.
    void enter_user(std::uint64_t rip, std::uint64_t rsp, std::uint64_t rflags = 0x202,
                    std::uint16_t cs = entry::kUserCs);
    // As SYSCALL from compatibility mode (user code in CS 0x23) leaves the
    // processor: RIP = IA32_CSTAR, RCX = the return EIP (user.rip's low 32
    // bits, zero-extended), R11 = user.rflags, RFLAGS = user.rflags & ~FMASK,
    // CS = IA32_STAR[47:32] (0x10), SS = that + 8; RSP, the GS bases and CR3
    // as enter_syscall64 leaves them.  The other general registers come from
    // `user` as they are.
    void enter_syscall32(const Registers& user);
    // As SYSENTER from compatibility mode leaves the processor: RIP =
    // IA32_SYSENTER_EIP, RSP = IA32_SYSENTER_ESP, CS = IA32_SYSENTER_CS, SS =
    // that + 8, RFLAGS = user.rflags with IF, VM and RF cleared and TF kept.
    // With TF set the run begins with the single-step trap that SYSENTER
    // raises once it completes: vector 1, saved RIP = the entry's first
    // instruction.  Every general register, the GS bases and CR3 stay the
    // caller's (CR3 the user one with table_isolation).
    void enter_sysenter(const Registers& user);

    // Model-specific registers of the running processor, as the entry
    // helpers and the layer's RDMSR see them: IA32_SPEC_CTRL (0x48), IA32_STAR,
    // IA32_LSTAR, IA32_CSTAR (0xc0000083), IA32_FMASK, IA32_SYSENTER_CS, _ESP
    // and _EIP (0x174-0x176) and the GS-base pair.  Each processor has its own.
    // IA32_CSTAR starts at syscall32_entry and IA32_SYSENTER_EIP at
    // sysenter32_entry where the block has them, IA32_SYSENTER_ESP at the
    // processor's sysenter_stack_top.
    void set_msr_value(std::uint32_t id, std::uint64_t value);
    std::uint64_t msr_value(std::uint32_t id) const;

    // Events.
    void set_gate(std::uint8_t vector, Gate gate);
    // An NMI arrives just before instruction `step` of the next run (0 is
    // the first); it is held back while an earlier NMI is being handled, and
    // the processor keeps at most one held back.  An injection that has not
    // been delivered when the run ends is listed in RunResult::unfired and
    // fails the run, unless `may_stay_unfired`.
    void inject_nmi(std::uint64_t step, bool may_stay_unfired = false);
    // A maskable interrupt arrives then; it waits while IF is clear.
    void inject_interrupt(std::uint8_t vector, std::uint64_t step, bool may_stay_unfired = false);
    // The NMI hold: set when an NMI is delivered, ended by the next IRET
    // (see MachineConfig::iret_fault_ends_nmi_hold), or by end_nmi_hold() as
    // an exception taken and returned from inside the NMI handler would do;
    // both may be called from a core callback.  Every entry helper and every
    // run's end clear the hold and any event pending; hold_nmi() after an
    // entry helper starts the next run inside an NMI's hold.
    bool nmi_held() const { return nmi_blocked_; }
    void end_nmi_hold() { nmi_blocked_ = false; }
    void hold_nmi() { nmi_blocked_ = true; }

    // The stand-in core.  Throws when `routine` is not one of its routines.
    void on_core_call(std::string_view routine, CoreCallback callback);

    // A watch: `callback` sees the registers each time the instruction at
    // `address` is about to run.
    void on_instruction(std::uint64_t address, std::function<void(const Registers&)> callback);

    // Runs from the current state to the first way out of the layer.
    RunResult run(std::uint64_t max_instructions = 100000);

    // Text for failure messages.
    std::string describe(std::uint64_t address) const;               // symbol+offset, or the region
    std::string disassemble(std::uint64_t address, unsigned count = 1) const;  // one line each
    std::string report(const RunResult& result) const;               // exit, state, trace

private:
    // Access bits of a region under the user tables.
    static constexpr std::uint8_t kUserRead = 1, kUserWrite = 2, kUserFetch = 4;
    // The second-view pages one machine maps at most (the emulator slows
    // with every mapping and holds a few thousand).
    static constexpr std::size_t kMaxAliasPages = 512;
    struct Region {
        std::string name;
        std::uint64_t begin, end;
        std::uint8_t user_access;  // what the core maps under the user tables
        std::uint32_t perms;       // what the kernel tables allow (UC_PROT_*)
    };
    struct Routine {
        std::string name;
        bool returns_value;
    };
    struct Injection {
        enum class State : std::uint8_t { waiting, pending, delivered, dropped };
        std::uint64_t step;
        bool nmi;
        std::uint8_t vector;
        bool may_stay_unfired;
        State state = State::waiting;
    };
    // How an event is delivered: what the saved RFLAGS get and whether a
    // fault on the way combines into a double fault.
    enum class EventClass : std::uint8_t { external, fault, trap, software, abort };
    struct Event {
        std::uint8_t vector;
        std::optional<std::uint64_t> error_code;
        EventClass cls;
        bool nmi = false;
    };
    // What an event delivery keeps of the interrupted state.
    struct FullState {
        Registers regs;
        std::uint64_t ds, es, fs, gs, fs_base;
    };
    struct alignas(4096) AliasPage {
        std::array<std::uint8_t, kPageSize> bytes{};
    };

    // Construction.
    void map(std::uint64_t address, std::uint64_t size, std::uint32_t perms, std::string name,
             std::uint8_t user_access);
    void load_sections(const std::vector<std::uint8_t>& block);
    void setup_cpu(unsigned index);
    void capture_cpl0();

    // State moves.
    FullState full_state() const;
    void restore_cpl0(const FullState& s, std::uint64_t ss);
    void load_descriptor_tables();
    void run_stub(const std::array<std::uint64_t, 5>& iret_frame);
    std::uint64_t reg(int id) const;
    void set_reg(int id, std::uint64_t value);
    std::uint64_t msr(std::uint32_t id) const;
    void set_msr(std::uint32_t id, std::uint64_t value);
    void default_msrs(unsigned index);
    void load_msrs();

    // Hooks.
    static void code_hook(uc_engine*, std::uint64_t address, std::uint32_t size, void* self);
    static void memory_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                            void* self);
    static bool unmapped_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t value, void* self);
    static bool protection_hook(uc_engine*, uc_mem_type type, std::uint64_t address, int size,
                                std::int64_t value, void* self);
    static void interrupt_hook(uc_engine*, std::uint32_t vector, void* self);
    static bool invalid_hook(uc_engine*, void* self);
    template <typename F>
    static auto guarded(Machine* m, F&& body) -> decltype(body());
    void abort_run(std::string detail) noexcept;
    void on_code(std::uint64_t address, std::uint32_t size);
    bool on_unmapped(uc_mem_type type, std::uint64_t address, int size);
    void on_user_table_access(std::uint64_t address, unsigned size, Access access);

    // Processor models (models.cpp).
    void model_instruction(std::uint64_t address, std::uint32_t size);
    bool model_iretq(std::uint64_t address);
    void model_software_interrupt(std::uint64_t address, std::uint64_t next, std::uint8_t vector, bool icebp);
    void single_step(std::uint64_t instruction);
    void iret_completed();
    bool compat_mode() const;
    // Event delivery (delivery.cpp).  `s` is the state saved (its RIP the
    // one pushed); `at` the instruction the event is reported at, and the
    // RIP saved when delivery faults on the way.
    bool deliver(Event e, const FullState& s, std::uint64_t at, bool from_emulator);
    std::optional<Event> push_frame(const Event& e, const Gate& gate, const FullState& s, bool from_emulator);
    bool deliver_pending();
    void raise(std::uint8_t vector, std::optional<std::uint64_t> error_code);
    std::optional<std::uint64_t> derived_error_code(std::uint8_t vector) const;
    std::optional<std::uint64_t> descriptor(std::uint16_t selector) const;
    bool kernel_allows(std::uint64_t address, Access access) const;
    // The stand-in core (execution.cpp).
    void core_call(const Routine& routine);
    Snapshot snapshot() const;
    void clear_events();
    void finish_injections(RunResult& result);

    // Checks and exits.
    bool user_mapped(std::uint64_t address, std::uint64_t size, Access access) const;
    bool check_user_access(std::uint64_t address, std::uint64_t size, Access access);
    bool map_alias_page(std::uint64_t address);
    bool in_layer(std::uint64_t address) const;
    bool on_path(std::uint64_t address) const;  // the layer, or the core where an event interrupted it
    void finish(Exit exit);
    void fail(std::string detail);
    void record(TraceEvent event, std::uint64_t step);
    std::string where(std::uint64_t address) const;  // address <symbol>: instruction
    std::string disassemble_one(std::uint64_t address, std::size_t* length = nullptr) const;

    const tools::BlockImage* image_;
    MachineConfig config_;
    std::uint64_t template_start_ = 0;
    std::uint64_t per_cpu_base_table_ = 0;

    // Host memory shown by the emulator: declared before the engine, so it
    // outlives every mapping of it.
    std::vector<std::unique_ptr<AliasPage>> ldt_area_pages_;

    Engine engine_;
    tools::Disassembler disassembler_;
    std::unique_ptr<Context> cpl0_;
    std::vector<Hook> hooks_;

    std::vector<Region> regions_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layer_ranges_;
    std::pair<std::uint64_t, std::uint64_t> standin_range_{};
    std::map<std::uint64_t, Routine> routines_;
    std::map<std::string, CoreCallback, std::less<>> callbacks_;
    std::multimap<std::uint64_t, std::function<void(const Registers&)>> watches_;
    std::array<std::optional<Gate>, 256> gates_{};
    std::array<CpuArea, kCpuCount> cpus_{};
    unsigned cpu_ = 0;
    std::size_t alias_pages_mapped_ = 0;

    // Model registers.
    std::uint64_t spec_ctrl_ = 0;
    std::uint64_t cr3_ = kKernelCr3;
    // The MSRs each processor keeps through the harness's state moves.
    std::array<std::map<std::uint32_t, std::uint64_t>, kCpuCount> msrs_{};

    // Events.
    std::vector<Injection> injections_;
    std::optional<std::size_t> nmi_pending_;        // into injections_
    std::vector<std::size_t> interrupts_pending_;   // into injections_
    bool nmi_blocked_ = false;
    bool single_step_pending_ = false;  // a #DB trap before the next instruction

    // The run in progress.
    bool running_ = false;
    std::uint64_t limit_ = 0;
    std::uint64_t steps_ = 0;
    std::uint64_t last_instruction_ = 0;
    bool iret_in_flight_ = false;  // an IRET began and has not faulted yet
    std::uint64_t rsp_at_iret_ = 0;
    std::optional<std::uint64_t> iret_stack_descriptor_;  // the SS an IRETQ to compatibility mode loads
    bool after_iret_ = false;      // the previous instruction was an IRET that completed
    bool resume_ = false;          // the emulator stopped after a delivery: go on
    std::uint64_t iret_address_ = 0;
    std::vector<std::uint64_t> interrupted_core_;  // stand-in core addresses an event of this run interrupted
    std::optional<Exit> exit_;
    Trace trace_;
    std::vector<Executed> executed_;
};

}  // namespace harness
