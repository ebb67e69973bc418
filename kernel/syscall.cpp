// syscall64_dispatch: the core's side of a 64-bit system call.
//
// Called by syscall64_entry with the frame and the call number (the low 32
// bits of the caller's RAX, sign-extended), with interrupts disabled and the
// kernel GS base and page tables in force.  The result goes into the rax
// slot; a number it does not know leaves the -38 that the layer put there.
// The verdict: nonzero for the SYSRETQ fast return, zero for return_to_user.
// No call here changes the rcx, r11 or rsp slots, so each may answer nonzero.
#include <cstdint>

#include "cpu.h"
#include "descriptors.h"
#include "entry/frame.h"
#include "entry/msr.h"
#include "entry/percpu.h"
#include "entry/selectors.h"
#include "events.h"
#include "nmi.h"
#include "serial.h"
#include "trap.h"
#include "user_abi.h"

extern "C" char user_image_start[], user_image_end[], user_stack_pages_bottom[], user_stack_pages_top[];

namespace {

using entry::EntryFrame;
using namespace kernel;

constexpr std::uint8_t kFastReturn = 1;
constexpr std::uint8_t kIretReturn = 0;

bool within(std::uint64_t start, std::uint64_t length, std::uint64_t low, std::uint64_t high) {
    return start >= low && start <= high && length <= high - start;
}

// The user program's image and stack: the only user memory there is.
bool user_readable(std::uint64_t start, std::uint64_t length) {
    std::uint64_t image_size = addr(user_image_end) - addr(user_image_start);
    std::uint64_t stack_size = addr(user_stack_pages_top) - addr(user_stack_pages_bottom);
    return within(start, length, abi::kImageBase, abi::kImageBase + image_size) ||
           within(start, length, abi::kStackTop - stack_size, abi::kStackTop);
}

std::int64_t report(const EntryFrame& f) {
    constexpr std::uint64_t kLongestName = 200;
    if (f.rsi > kLongestName || !user_readable(f.rdi, f.rsi)) return abi::kBadAddress;
    serial::write("check ");
    serial::write(reinterpret_cast<const char*>(f.rdi), f.rsi);
    serial::write(f.rdx ? ": pass\n" : ": FAIL\n");
    return 0;
}

[[noreturn]] void exit_user(const EntryFrame& f) {
    serial::write("user exit status ");
    serial::dec(f.rdi);
    serial::put('\n');
    cpu::exit_machine(f.rdi > cpu::kStatusUserLimit ? cpu::kStatusUserLimit : static_cast<std::uint32_t>(f.rdi));
}

std::uint64_t sum_of_arguments(const EntryFrame& f) { return f.rdi + f.rsi + f.rdx + f.r10 + f.r8 + f.r9; }

constexpr std::int64_t kInvalid = -22, kIoError = -5;
bool ldt_installed = false;

bool in_user_image(std::uint64_t p) { return within(p, 1, abi::kImageBase, abi::kImageBase + (addr(user_image_end) - addr(user_image_start))); }

std::int64_t install_ldt(const EntryFrame& f) {
    if (f.rdi >> 32 || f.rsi >> 32) return kInvalid;  // descriptor bases are 32 bits
    install_user_ldt(static_cast<std::uint32_t>(f.rdi), static_cast<std::uint32_t>(f.rsi));
    ldt_installed = true;
    return 0;
}

// Writes a cs or ss into the frame that the IRET will refuse.  Never a cs of
// privilege level 0: the frame still goes to return_to_user.
bool refused_frame(EntryFrame& f) {
    if (!ldt_installed) return false;
    switch (f.rdi) {
    case abi::kAbsentCode: f.cs = abi::kLdtAbsentCode; return true;
    case abi::kStackPrivilege: f.ss = USER_DS & ~SELECTOR_RPL_MASK; return true;
    case abi::kLdtAbsentCodeReturn:
        f.cs = abi::kLdtAbsentCode;
        f.ss = abi::kLdtStackSelector;
        return true;
    case abi::kLdtStackPrivilege: f.ss = abi::kLdtStackSelector & ~SELECTOR_RPL_MASK; return true;
    default: return false;
    }
}

// set_user_gs_selector with interrupts disabled, as it must run; the result is
// the number of fault-fixups it took, or kIoError if the kernel's own GS base
// changed.
std::int64_t set_gs(const EntryFrame& f) {
    const std::uint64_t before = events::fixups();
    asm volatile("call set_user_gs_selector" : : "D"(f.rdi) : "rax", "cc", "memory");
    if (cpu::rdmsr(MSR_GS_BASE) != per_cpu_base_table[0]) return kIoError;
    return static_cast<std::int64_t>(events::fixups() - before);
}

}  // namespace

extern "C" std::uint8_t syscall64_dispatch(EntryFrame* frame, std::int64_t number) {
    switch (number) {
    case abi::kExit:
        exit_user(*frame);
    case abi::kReport:
        frame->rax = static_cast<std::uint64_t>(report(*frame));
        return kFastReturn;
    case abi::kSum:
        frame->rax = sum_of_arguments(*frame);
        return kFastReturn;
    case abi::kSumByIret:
        frame->rax = sum_of_arguments(*frame);
        return kIretReturn;
    case abi::kCallInfo:
        frame->rax = frame->entry_code;
        frame->rdx = static_cast<std::uint64_t>(number);
        return kFastReturn;
    case abi::kKernelFlags:
        frame->rax = cpu::read_rflags();
        return kFastReturn;
    case abi::kExpectEvent:
        frame->rax = static_cast<std::uint64_t>(events::expect(*frame));
        return kFastReturn;
    case abi::kEventRecord:  // the image and the stack are the writable user memory too
        frame->rax = static_cast<std::uint64_t>(events::copy_record(*frame, user_readable));
        return kFastReturn;
    case abi::kArmTimer:
        frame->rax = static_cast<std::uint64_t>(events::arm_timer(*frame, user_readable));
        return kFastReturn;
    case abi::kSingleStep:
        frame->rax = static_cast<std::uint64_t>(events::single_step_call(*frame, user_readable));
        return kFastReturn;
    case abi::kInstallLdt:
        frame->rax = static_cast<std::uint64_t>(install_ldt(*frame));
        return kFastReturn;
    case abi::kSetRecovery:
        frame->rax = static_cast<std::uint64_t>(in_user_image(frame->rdi) ? set_recovery(frame->rdi) : abi::kBadAddress);
        return kFastReturn;
    case abi::kRefusedReturn:
        if (refused_frame(*frame)) return kIretReturn;
        frame->rax = static_cast<std::uint64_t>(kInvalid);
        return kFastReturn;
    case abi::kSetGs:
        frame->rax = static_cast<std::uint64_t>(set_gs(*frame));
        return kFastReturn;
    case abi::kArmNmi:
        frame->rax = static_cast<std::uint64_t>(nmi::arm_for_user(*frame, user_readable));
        return kFastReturn;
    default:
        return kFastReturn;
    }
}
