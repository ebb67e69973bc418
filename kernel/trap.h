// Stopping the machine with a report on the serial port.
#pragma once

#include <cstdint>

namespace kernel {

[[noreturn]] void panic(const char* message);

// Where the user program resumes after a return that the processor refused
// (rebuild_iret_fault_frame); 0 for none.
std::int64_t set_recovery(std::uint64_t rip);

}  // namespace kernel
