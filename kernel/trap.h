// Stopping the machine with a report on the serial port.
#pragma once

namespace kernel {

[[noreturn]] void panic(const char* message);

}  // namespace kernel
