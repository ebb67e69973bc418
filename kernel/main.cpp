// kernel_main: from the boot tables to the user program.
//
// Arrives from boot.S on the boot stack, interrupts disabled, the boot
// tables in force, with the multiboot information block's physical address.
// Reads the command line, patches the layer for the features it names, sets
// up what the layer needs (page tables, descriptor tables, per-CPU area,
// SYSCALL MSRs) and enters the user program through the layer's own exit.
// Never returns: the machine ends through a system call or a trap report.
#include <cstddef>
#include <cstdint>

#include "boot_options.h"
#include "core/patcher.h"
#include "apic.h"
#include "cpu.h"
#include "cpu_features.h"
#include "cpu_setup.h"
#include "descriptors.h"
#include "event_checks.h"
#include "gates.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/patch_site.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "layout.h"
#include "serial.h"
#include "user_abi.h"

extern "C" {
[[noreturn]] void enter_user(entry::EntryFrame* frame);
extern char task_kernel_stack_top[];
}

namespace kernel {

namespace {

// Bit 2 of the block's flags says that command_line holds a valid address.
constexpr std::uint32_t kMultibootHasCommandLine = 1 << 2;
// Counts the terminating NUL, so at most 255 characters are kept and a longer line is cut without
// notice.
constexpr std::size_t kCommandLineSize = 256;
// IF is set so that user code starts with interrupts enabled.
constexpr std::uint64_t kUserFlags = cpu::kFlagIf | 0x2;  // bit 1 is always set

// The leading fields of the Multiboot block. The unused ones stay because they put command_line at
// byte offset 16.
struct MultibootInfo {
    std::uint32_t flags, mem_lower, mem_upper, boot_device, command_line;
};

// Copies the command line out while the boot tables still map it.
void read_command_line(std::uint64_t info_phys, char (&line)[kCommandLineSize]) {
    // Set first, so that the early return below still leaves a valid empty string.
    line[0] = '\0';
    const auto* info = virt_of<const MultibootInfo>(info_phys);
    if (!(info->flags & kMultibootHasCommandLine)) return;
    const char* source = virt_of<const char>(info->command_line);
    std::size_t n = 0;
    // The bound keeps one byte back: on an overlong line n stops at 255 and the NUL goes into
    // line[255], the last element.
    while (source[n] && n + 1 < kCommandLineSize) {
        line[n] = source[n];
        ++n;
    }
    line[n] = '\0';
}

// An all-ones mask closes each controller's eight inputs. nmi.cpp later opens input 0 of the
// master alone, for the user program's NMI check.
void mask_legacy_interrupt_controllers() {
    cpu::outb(0x21, 0xff);
    cpu::outb(0xa1, 0xff);
}

// Returns the requested set unchanged or stops the machine. A feature the processor lacks is never
// dropped quietly, so the list printed here is what patch_layer and the later setup work from.
entry::FeatureSet choose_features(const BootOptions& options) {
    if (options.bad_word) {
        serial::write("boot refused: unknown word on the command line: ");
        serial::write(options.bad_word, options.bad_word_length);
        serial::put('\n');
        cpu::exit_machine(cpu::kStatusRefused);
    }
    // A feature goes only where the processor offers what it needs.
    for (entry::Feature f : entry::kAllFeatures) {
        // Null means either that the feature was not asked for or that nothing it needs is
        // missing.
        const char* missing = options.features.has(f) ? missing_for(f) : nullptr;
        if (!missing) continue;
        serial::write("boot refused: ");
        serial::write(entry::feature_name(f));
        serial::write(" needs ");
        serial::write(missing);
        serial::write(", which this processor lacks\n");
        cpu::exit_machine(cpu::kStatusRefused);
    }
    serial::write("features in force:");
    bool any = false;
    for (entry::Feature f : entry::kAllFeatures) {
        if (options.features.has(f)) {
            serial::put(' ');
            serial::write(entry::feature_name(f));
            any = true;
        }
    }
    serial::write(any ? "\n" : " none\n");
    return options.features;
}

void patch_layer(entry::FeatureSet features) {
    // The block is patched in place, so the pointer to its bytes and the address it runs at are
    // the same.
    core::BlockView block{reinterpret_cast<std::uint8_t*>(entry_block_start), addr(entry_block_start),
                          static_cast<std::size_t>(entry_block_end - entry_block_start)};
    const auto* sites = reinterpret_cast<const entry::PatchSiteRecord*>(entry_patch_sites_start);
    // The linker symbols bound a plain array of records; the byte distance divided by the record
    // size gives their number.
    std::size_t count = static_cast<std::size_t>(entry_patch_sites_end - entry_patch_sites_start) /
                        sizeof(entry::PatchSiteRecord);
    core::PatchOutcome outcome = core::apply_patches(block, sites, count, {features, true});
    // Any refusal ends the boot, so user code is never entered through a partly patched layer.
    if (!outcome.ok()) {
        serial::write("boot refused: the patcher refused site ");
        serial::dec(outcome.site_index);
        serial::write(": ");
        serial::write(core::patch_error_text(outcome.error));
        serial::put('\n');
        cpu::exit_machine(cpu::kStatusRefused);
    }
    serial::write("patcher: ");
    serial::dec(outcome.sites_rewritten());
    serial::write(" of ");
    serial::dec(count);
    serial::write(" sites rewritten (");
    serial::dec(outcome.skips_removed);
    serial::write(" skip-jumps removed, ");
    serial::dec(outcome.jumps_written);
    serial::write(" jumps written, ");
    serial::dec(outcome.runs_filled);
    serial::write(" runs filled)\n");
}

// The user program's first frame, directly below kernel_stack_top, as a
// system call would have left it.
entry::EntryFrame* first_user_frame(std::uint64_t start_word) {
    auto* frame = reinterpret_cast<entry::EntryFrame*>(addr(task_kernel_stack_top) - entry::kFrameSize);
    *frame = entry::EntryFrame{};
    // The frame was cleared just above, so registers not set here are 0 in it and carry no kernel
    // values to the program.
    frame->rdi = start_word;
    frame->entry_code = static_cast<std::uint64_t>(entry::kEntryCodeNone);
    frame->rip = abi::kImageBase;
    frame->cs = USER_CS;
    frame->rflags = kUserFlags;
    frame->rsp = abi::kStackTop;
    frame->ss = USER_DS;
    return frame;
}

}  // namespace

}  // namespace kernel

using namespace kernel;

// The order matters: serial output comes first because the later steps report through it, the
// features are settled before the patcher and page tables use them, and the per-CPU area is set up
// before the task register, the SYSCALL setup and the checks.
extern "C" [[noreturn]] void kernel_main(std::uint64_t multiboot_info) {
    serial::init();
    mask_legacy_interrupt_controllers();
    serial::write("\nreference kernel: layer block ");
    serial::hex(addr(entry_block_start));
    serial::write("-");
    serial::hex(addr(entry_block_end));
    serial::put('\n');

    // Passes on only the address of the task state segment; the task register is loaded further
    // down, after setup_per_cpu.
    load_descriptor_tables(per_cpu_area(0) + PERCPU_TASK_STATE_SEGMENT, 0);

    char line[kCommandLineSize];
    read_command_line(multiboot_info, line);
    serial::write("command line: ");
    serial::write(line);
    serial::put('\n');
    BootOptions options = parse_boot_options(line);
    entry::FeatureSet features = choose_features(options);

    patch_layer(features);

    bool isolated = features.has(entry::Feature::table_isolation);
    std::uint64_t kernel_cr3 = build_address_space(isolated);
    // The boot tables go out of force here. From now on use the copy in line, not the multiboot
    // block.
    cpu::write_cr3(kernel_cr3);
    serial::write("kernel tables in force: CR3 ");
    serial::hex(kernel_cr3);
    // The OR reaches the next page only if bit 12 of kernel_cr3 is clear: 0x200000 gives 0x201000.
    serial::write(isolated ? ", user copy at CR3 | 0x1000\n" : ", no user copy\n");

    // The base is the area's address minus the template's, modulo 2^64. With a template at
    // 0xffffffff80000000, the window's 0xffff900000000000 gives 0xffff900080000000, which has bit
    // 63 set.
    std::uint64_t gs_base = setup_per_cpu(0, options.ldt_alias_skewed);
    if (options.ldt_alias_skewed) serial::write("ldt_fix_alias_base skewed: bit 16 set\n");
    // Needed before user mode: an interrupt or exception from level 3 takes its kernel stack from
    // the task state segment.
    load_task_register();
    enable_for(features);
    setup_syscall(gs_base, options.syscall32_refuse, !options.no_sysenter);
    // The register starts out equal to its per-CPU shadow, so this must follow setup_per_cpu. The
    // test matters because writing an MSR the processor does not have raises #GP.
    if (features.has(entry::Feature::kernel_spec_ctrl))
        cpu::wrmsr(MSR_SPEC_CTRL, *reinterpret_cast<const std::uint64_t*>(per_cpu_area(0) + PERCPU_SPEC_CTRL_SHADOW));
    serial::write("kernel GS base ");
    serial::hex(gs_base);
    serial::write(", kernel_stack_top ");
    serial::hex(addr(task_kernel_stack_top));
    serial::put('\n');

    // Must precede the checks, whose timer strikes and self-sent NMIs come from the local APIC.
    apic::init(gates::kSpuriousVector);
    check_kernel_timer();
    check_kernel_single_step();
    check_kernel_nmi(false);
    check_kernel_nmi(true);

    serial::write("entering user mode through return_to_user\n");

    serial::write(options.syscall32_refuse ? "IA32_CSTAR: syscall32_refuse_entry\n"
                                           : "IA32_CSTAR: syscall32_entry\n");
    // With IA32_SYSENTER_CS at 0, SYSENTER raises #GP; from 32-bit user code the handler skips its
    // two bytes and returns abi::kEntryNotOffered in EAX.
    serial::write(options.no_sysenter ? "IA32_SYSENTER_CS: 0 (SYSENTER left off)\n"
                                      : "IA32_SYSENTER_EIP: sysenter32_entry\n");
    // Feature bits and start flags share one word, so the abi flags must not overlap any feature's
    // bit. no_sysenter is not passed on here.
    std::uint64_t start_word = features.bits() | (options.user_fault ? abi::kStartUserFault : 0) |
                               (options.syscall32_refuse ? abi::kStartSyscall32Refuse : 0);
    // kernel_main runs on the boot stack, so building the frame at the top of the task's stack
    // overwrites nothing in use.
    enter_user(first_user_frame(start_word));
}
