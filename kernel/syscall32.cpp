// syscall32_dispatch and sysenter32_dispatch: the core's side of the 32-bit
// system calls.
//
// Called by syscall32_entry and sysenter32_entry with the frame only (the
// number is entry_code, EAX zero-extended), interrupts disabled, the kernel
// GS base and page tables in force.  The result goes into the rax slot; a
// number not known here leaves the -38 that the layer put there.  The verdict:
// nonzero for the SYSRETL fast return, zero for return_to_user.
//
// SYSENTER leaves no resume address and no stack pointer: the layer puts 0
// in the rip and rsp slots, and the flags with IF clear in the rflags slot.
// sysenter32_dispatch fills all three from the caller's EDX and ECX, and
// sets IF, on every call, whatever its verdict.
#include <cstdint>

#include "cpu.h"
#include "entry/frame.h"
#include "entry/rflags.h"
#include "user_abi.h"

namespace {

using entry::EntryFrame;
using namespace kernel;

constexpr std::uint8_t kFastReturn = 1;
constexpr std::uint8_t kIretReturn = 0;

constexpr std::uint64_t low32(std::uint64_t v) { return v & 0xffffffff; }

std::uint8_t dispatch32(EntryFrame& f) {
    const std::uint64_t sum = low32(f.rbx + f.rsi + f.rdi);
    switch (f.entry_code) {
    case abi::kSum:
        f.rax = sum;
        return kFastReturn;
    case abi::kSumByIret:
        f.rax = sum;
        return kIretReturn;
    case abi::kLdtStackCall:  // the frame's ss is 0x2b whatever SS the caller had
        f.rax = sum;
        f.ss = abi::kLdtStackSelector;
        return kIretReturn;
    case abi::kCallInfo32:
        f.rax = f.entry_code;
        f.rdx = f.entry_code >> 32;
        return kFastReturn;
    case abi::kKernelFlags:
        f.rax = cpu::read_rflags();
        return kFastReturn;
    default:
        return kFastReturn;
    }
}

}  // namespace

extern "C" std::uint8_t syscall32_dispatch(EntryFrame* frame) { return dispatch32(*frame); }

extern "C" std::uint8_t sysenter32_dispatch(EntryFrame* frame) {
    frame->rip = low32(frame->rdx);
    frame->rsp = low32(frame->rcx);
    frame->rflags |= RFLAGS_IF;
    return dispatch32(*frame);
}
