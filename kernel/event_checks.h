// The kernel's checks of its own, made at boot before the user program runs.
#pragma once

namespace kernel {

// The APIC timer interrupts kernel code and every register survives; each
// check is reported on the serial port.  False if one failed.
bool check_kernel_timer();
// A single-step trap of kernel code reaches the preserving road of #DB's
// stub and every register survives; reported the same way.
bool check_kernel_single_step();
// An NMI that the kernel sends itself through the local APIC interrupts
// kernel code through nmi_entry; with `nested`, a second one arrives during
// the first one's handler.  nmi_handler runs once per NMI not ignored, every
// register survives and the NMI stack is idle afterwards.
bool check_kernel_nmi(bool nested);

}  // namespace kernel
