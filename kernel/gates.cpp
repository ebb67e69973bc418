// The interrupt descriptor table's vectors and the layer's stubs.
//
// Every vector from 0x20 up reaches its own vector stub.  Vectors 0-31 are the
// processor's; each reaches an exception or system-vector stub chosen by
// these rules:
//   - a stub that takes an error code (code_stub, preserving_code_stub) only
//     at a vector that pushes one, every other stub only at a vector that
//     does not;
//   - an event that can strike while the layer runs at privilege level 0
//     with user state in force reaches a stub that saves with
//     preserving_entry from kernel mode: #DB (the single-step trap of a
//     SYSENTER with TF set arrives at sysenter32_entry's first byte with the
//     user GS base in force), #MC and #DF; NMIs have nmi_entry;
//   - #GP and #NP, which gs_selector_load can raise, reach stubs that save
//     with common_exception_entry;
//   - an event that can arrive while the layer runs on a user stack pointer
//     (NMI, #DB, #MC, #DF) runs on a stack of its own; the gates of those and
//     of the preserving stubs clear IF, as every gate here is an interrupt
//     gate;
//   - #NP, #SS and #GP, the faults that the layer's IRET raises when the
//     processor refuses a frame, run on stacks of their own as well: the
//     IRET at the end of ldt_stack_return runs with RSP in the read-only
//     second view of the LdtReturnArea, where the processor could not push
//     the fault's frame;
//   - #BP, whose handler may have to make room below a kernel stack pointer,
//     reaches kernel_copy_stub; #BP and #OF may be raised from user mode.
//
//   vector          stub                     form                   stack
//   0x00 #DE        exception_stub_e01       plain_stub
//   0x01 #DB        exception_stub_e18       split_stub             debug
//   0x02 NMI        nmi_entry                (its own)              NMI
//   0x03 #BP        exception_stub_e15       kernel_copy_stub       DPL 3
//   0x04 #OF        exception_stub_e04       plain_stub             DPL 3
//   0x05 #BR        exception_stub_e05       plain_stub
//   0x06 #UD        exception_stub_e06       plain_stub
//   0x07 #NM        exception_stub_e07       plain_stub
//   0x08 #DF        exception_stub_e21       preserving_code_stub   double fault
//   0x09 (reserved) exception_stub_e08       plain_stub
//   0x0a #TS        exception_stub_e09       code_stub
//   0x0b #NP        exception_stub_e10       code_stub              not present
//   0x0c #SS        exception_stub_e11       code_stub              stack fault
//   0x0d #GP        exception_stub_e12       code_stub              protection
//   0x0e #PF        exception_stub_e13       code_stub
//   0x0f (reserved) exception_stub_e14       plain_stub
//   0x10 #MF        exception_stub_e17       plain_stub (shim_handler)
//   0x11 #AC        exception_stub_e16       code_stub
//   0x12 #MC        exception_stub_e20       split_stub             machine check
//   0x13 #XM        exception_stub_e19       plain_stub
//   0x14 #VE        exception_stub_e02       plain_stub
//   0x15 #CP        exception_stub_e16       code_stub (shared with #AC)
//   0x16-0x1b       system_vector_stub_s01-s06 plain_stub
//   0x1c #HV        exception_stub_e03       plain_stub
//   0x1d #VC        exception_stub_e16       code_stub (shared with #AC)
//   0x1e #SX        exception_stub_e16       code_stub (shared with #AC)
//   0x1f (reserved) system_vector_stub_s07   plain_stub
//   0x20-0xea       device_vector_stubs      vector stubs (0x30: the APIC timer)
//   0xeb-0xff       high_vector_stubs        vector stubs (0xff: APIC spurious)
//
// Ten vectors push an error code and seven stubs take one, so #AC's stub also
// serves #CP, #VC and #SX, which this kernel never enables (no shadow stacks,
// no encrypted guest state).  System-vector stubs s08-s15 have no vector.
#include "gates.h"

#include "layout.h"

extern "C" char device_vector_stubs[], high_vector_stubs[], nmi_entry[];
extern "C" char exception_stub_e01[], exception_stub_e02[], exception_stub_e03[], exception_stub_e04[],
    exception_stub_e05[], exception_stub_e06[], exception_stub_e07[], exception_stub_e08[], exception_stub_e09[],
    exception_stub_e10[], exception_stub_e11[], exception_stub_e12[], exception_stub_e13[], exception_stub_e14[],
    exception_stub_e15[], exception_stub_e16[], exception_stub_e17[], exception_stub_e18[], exception_stub_e19[],
    exception_stub_e20[], exception_stub_e21[];
extern "C" char system_vector_stub_s01[], system_vector_stub_s02[], system_vector_stub_s03[],
    system_vector_stub_s04[], system_vector_stub_s05[], system_vector_stub_s06[], system_vector_stub_s07[];

namespace kernel::gates {

namespace {

struct Row {
    const char* stub;
    unsigned ist;
    unsigned dpl;
};

constexpr unsigned kVectorStubSize = 8;
constexpr unsigned kFirstDeviceVector = 0x20, kFirstHighVector = 0xeb;

const Row kProcessorVectors[32] = {
    {exception_stub_e01, 0, 0},                 // 0x00 #DE
    {exception_stub_e18, kIstDebug, 0},         // 0x01 #DB
    {nmi_entry, kIstNmi, 0},                    // 0x02 NMI
    {exception_stub_e15, 0, 3},                 // 0x03 #BP
    {exception_stub_e04, 0, 3},                 // 0x04 #OF
    {exception_stub_e05, 0, 0},                 // 0x05 #BR
    {exception_stub_e06, 0, 0},                 // 0x06 #UD
    {exception_stub_e07, 0, 0},                 // 0x07 #NM
    {exception_stub_e21, kIstDoubleFault, 0},   // 0x08 #DF
    {exception_stub_e08, 0, 0},                 // 0x09
    {exception_stub_e09, 0, 0},                 // 0x0a #TS
    {exception_stub_e10, kIstNotPresent, 0},    // 0x0b #NP
    {exception_stub_e11, kIstStackFault, 0},    // 0x0c #SS
    {exception_stub_e12, kIstProtection, 0},    // 0x0d #GP
    {exception_stub_e13, 0, 0},                 // 0x0e #PF
    {exception_stub_e14, 0, 0},                 // 0x0f
    {exception_stub_e17, 0, 0},                 // 0x10 #MF
    {exception_stub_e16, 0, 0},                 // 0x11 #AC
    {exception_stub_e20, kIstMachineCheck, 0},  // 0x12 #MC
    {exception_stub_e19, 0, 0},                 // 0x13 #XM
    {exception_stub_e02, 0, 0},                 // 0x14 #VE
    {exception_stub_e16, 0, 0},                 // 0x15 #CP
    {system_vector_stub_s01, 0, 0},             // 0x16
    {system_vector_stub_s02, 0, 0},             // 0x17
    {system_vector_stub_s03, 0, 0},             // 0x18
    {system_vector_stub_s04, 0, 0},             // 0x19
    {system_vector_stub_s05, 0, 0},             // 0x1a
    {system_vector_stub_s06, 0, 0},             // 0x1b
    {exception_stub_e03, 0, 0},                 // 0x1c #HV
    {exception_stub_e16, 0, 0},                 // 0x1d #VC
    {exception_stub_e16, 0, 0},                 // 0x1e #SX
    {system_vector_stub_s07, 0, 0},             // 0x1f
};

constexpr const char* kNames[32] = {
    "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", "coprocessor segment overrun",
    "#TS", "#NP", "#SS", "#GP", "#PF", "reserved", "#MF", "#AC", "#MC", "#XM", "#VE", "#CP",
    "reserved", "reserved", "reserved", "reserved", "reserved", "reserved", "#HV", "#VC", "#SX", "reserved",
};

}  // namespace

bool pushes_error_code(unsigned v) {
    return v == 8 || (v >= 10 && v <= 14) || v == 17 || v == 21 || v == 29 || v == 30;
}

const char* vector_name(unsigned v) { return v < 32 ? kNames[v] : "interrupt"; }

Gate gate_of(unsigned vector) {
    if (vector >= kFirstHighVector) return {addr(high_vector_stubs) + kVectorStubSize * (vector - kFirstHighVector), 0, 0};
    if (vector >= kFirstDeviceVector)
        return {addr(device_vector_stubs) + kVectorStubSize * (vector - kFirstDeviceVector), 0, 0};
    const Row& r = kProcessorVectors[vector];
    return {r.stub ? addr(r.stub) : 0, r.ist, r.dpl};
}

}  // namespace kernel::gates
