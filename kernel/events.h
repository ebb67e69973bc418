// The events of the descriptor table that the kernel resumes from, and what
// the user program learns of them (handlers.cpp).
#pragma once

#include <cstdint>

#include "entry/frame.h"
#include "user_abi.h"

namespace kernel::events {

using UserWritable = bool (*)(std::uint64_t start, std::uint64_t length);

// The system calls of user_abi.h's event group; each returns the result.
std::int64_t expect(const entry::EntryFrame& f);
std::int64_t copy_record(const entry::EntryFrame& f, UserWritable user_writable);
std::int64_t arm_timer(const entry::EntryFrame& f, UserWritable user_writable);

std::int64_t single_step_call(const entry::EntryFrame& f, UserWritable user_writable);

// A frame rebuilt from a fault of the layer's IRET, for its handler to
// complete: what the refused frame held and where it lay.
struct RefusedReturn {
    entry::EntryFrame* frame;
    std::uint64_t rip, cs, rsp, ss, road;
};
void rebuilt(const RefusedReturn& r);

// Faults resumed through the fault-fixup table so far.
std::uint64_t fixups();

// Arms the timer for code in [begin, end) that waits for `flag` to be set.
void arm_kernel_timer(volatile std::uint8_t* flag, std::uint64_t begin, std::uint64_t end);
const abi::EventRecord& last_event();
// Records an event that no stub handler took (an NMI) as the last one.
void record_event(unsigned vector, const entry::EntryFrame& f);
// The kernel's own expected event: from privilege level 0 (see kExpectEvent).
void expect_in_kernel(unsigned vector, std::uint64_t saved_rip, std::uint64_t resume);
// The handler that took the last expected event.
const char* last_handler_name();

}  // namespace kernel::events
