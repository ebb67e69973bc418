// The kernel's checks of its own, made at boot before the user program runs.
#pragma once

namespace kernel {

// The APIC timer interrupts kernel code and every register survives; each
// check is reported on the serial port.  False if one failed.
bool check_kernel_timer();
// A single-step trap of kernel code reaches the preserving road of #DB's
// stub and every register survives; reported the same way.
bool check_kernel_single_step();

}  // namespace kernel
