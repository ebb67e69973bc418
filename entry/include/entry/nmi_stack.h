/* The NMI stack, as nmi_entry uses it.
 *
 * T is the top of a processor's NMI stack, the value in the NMI gate's
 * interrupt-stack-table entry; the stack is the NMI_STACK_SIZE bytes below
 * it.  Every NMI arrives with the processor's frame in the five words below
 * T.  The offsets are from T, word by word downwards:
 *
 *   hardware frame   the most recent NMI's; a later NMI overwrites it
 *   saved rdx        the most recent NMI's first push
 *   busy flag        1 from the rerun point until the inline exit clears it;
 *                    only its low 32 bits are compared, it is written whole
 *   return frame     what the final IRETQ takes; rewritten from the kept
 *                    frame on every pass and by every nested NMI
 *   kept frame       the first NMI's copy of its hardware frame, which is the
 *                    top of the EntryFrame that nmi_handler gets
 *   entry_code       -1
 *   frame registers  the 15 register slots; the lowest word is the frame
 *
 * A nested NMI writes only from the return frame upwards.  The core gives
 * each processor's NMI stack a zero busy flag before its first NMI. */
#ifndef ENTRY_NMI_STACK_H
#define ENTRY_NMI_STACK_H

#include "entry/frame.h"

#define NMI_STACK_SIZE      0x2000

#define NMI_HARDWARE_SS     (-0x08)
#define NMI_HARDWARE_RSP    (-0x10)
#define NMI_HARDWARE_RFLAGS (-0x18)
#define NMI_HARDWARE_CS     (-0x20)
#define NMI_HARDWARE_RIP    (-0x28)
#define NMI_SAVED_RDX       (-0x30)
#define NMI_BUSY_FLAG       (-0x38)
#define NMI_RETURN_SS       (-0x40)
#define NMI_RETURN_RSP      (-0x48)
#define NMI_RETURN_RFLAGS   (-0x50)
#define NMI_RETURN_CS       (-0x58)
#define NMI_RETURN_RIP      (-0x60)
#define NMI_KEPT_SS         (-0x68)
#define NMI_KEPT_RSP        (-0x70)
#define NMI_KEPT_RFLAGS     (-0x78)
#define NMI_KEPT_CS         (-0x80)
#define NMI_KEPT_RIP        (-0x88)
#define NMI_ENTRY_CODE      (-0x90)
#define NMI_FRAME           (-0x108)  /* the EntryFrame of the kernel-mode path */

/* DF, bit 10 of RFLAGS: bit 2 of the saved rflags word's second byte. */
#define NMI_RFLAGS_DF       0x400

#ifndef __ASSEMBLER__
#include <cstddef>
#include <cstdint>

namespace entry {

/* The processor's 64-bit interrupt frame, lowest word first. */
struct InterruptFrame {
    std::uint64_t rip, cs, rflags, rsp, ss;
    bool operator==(const InterruptFrame&) const = default;
};
static_assert(sizeof(InterruptFrame) == 5 * 8);

/* The top NMI_FRAME bytes of an NMI stack, from T - 0x108 up to T. */
struct NmiStackLayout {
    EntryFrame frame;  /* its rip to ss slots are the kept frame */
    InterruptFrame return_frame;
    std::uint64_t busy_flag;
    std::uint64_t saved_rdx;
    InterruptFrame hardware;
};

inline constexpr std::size_t kNmiStackSize = NMI_STACK_SIZE;
inline constexpr std::uint64_t kNmiRflagsDf = NMI_RFLAGS_DF;

/* The offset from T of a word that lies `offset` bytes into the layout. */
constexpr std::ptrdiff_t nmi_offset(std::size_t offset) {
    return static_cast<std::ptrdiff_t>(offset) - static_cast<std::ptrdiff_t>(sizeof(NmiStackLayout));
}

static_assert(sizeof(NmiStackLayout) == -NMI_FRAME);
static_assert(nmi_offset(offsetof(NmiStackLayout, hardware) + offsetof(InterruptFrame, ss)) == NMI_HARDWARE_SS);
static_assert(nmi_offset(offsetof(NmiStackLayout, hardware) + offsetof(InterruptFrame, rsp)) == NMI_HARDWARE_RSP);
static_assert(nmi_offset(offsetof(NmiStackLayout, hardware) + offsetof(InterruptFrame, rflags)) ==
              NMI_HARDWARE_RFLAGS);
static_assert(nmi_offset(offsetof(NmiStackLayout, hardware) + offsetof(InterruptFrame, cs)) == NMI_HARDWARE_CS);
static_assert(nmi_offset(offsetof(NmiStackLayout, hardware) + offsetof(InterruptFrame, rip)) == NMI_HARDWARE_RIP);
static_assert(nmi_offset(offsetof(NmiStackLayout, saved_rdx)) == NMI_SAVED_RDX);
static_assert(nmi_offset(offsetof(NmiStackLayout, busy_flag)) == NMI_BUSY_FLAG);
static_assert(nmi_offset(offsetof(NmiStackLayout, return_frame) + offsetof(InterruptFrame, ss)) == NMI_RETURN_SS);
static_assert(nmi_offset(offsetof(NmiStackLayout, return_frame) + offsetof(InterruptFrame, rsp)) == NMI_RETURN_RSP);
static_assert(nmi_offset(offsetof(NmiStackLayout, return_frame) + offsetof(InterruptFrame, rflags)) ==
              NMI_RETURN_RFLAGS);
static_assert(nmi_offset(offsetof(NmiStackLayout, return_frame) + offsetof(InterruptFrame, cs)) == NMI_RETURN_CS);
static_assert(nmi_offset(offsetof(NmiStackLayout, return_frame) + offsetof(InterruptFrame, rip)) == NMI_RETURN_RIP);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, ss)) == NMI_KEPT_SS);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, rsp)) == NMI_KEPT_RSP);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, rflags)) == NMI_KEPT_RFLAGS);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, cs)) == NMI_KEPT_CS);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, rip)) == NMI_KEPT_RIP);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame) + offsetof(EntryFrame, entry_code)) == NMI_ENTRY_CODE);
static_assert(nmi_offset(offsetof(NmiStackLayout, frame)) == NMI_FRAME);
/* The frame's 21 slots end directly below the return frame. */
static_assert(offsetof(NmiStackLayout, return_frame) == sizeof(EntryFrame));
/* A nested NMI writes from the return frame up: nothing of the frame. */
static_assert(NMI_RETURN_RIP == NMI_FRAME + FRAME_SIZE);
static_assert(NMI_RFLAGS_DF == 1u << 10);

}  // namespace entry
#endif
#endif
