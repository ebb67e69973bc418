/*
 * Programs the port's registers once in init, then sends all output through put, one byte at a
 * time. The number printers need no memory beyond a small stack buffer.
 */
#include "serial.h"

#include "cpu.h"

namespace kernel::serial {

namespace {
constexpr std::uint16_t kData = COM1_PORT;
constexpr std::uint16_t kInterruptEnable = COM1_PORT + 1;
constexpr std::uint16_t kFifoControl = COM1_PORT + 2;
constexpr std::uint16_t kLineControl = COM1_PORT + 3;
constexpr std::uint16_t kModemControl = COM1_PORT + 4;
constexpr std::uint16_t kLineStatus = COM1_PORT + 5;
constexpr std::uint8_t kTransmitterEmpty = 0x20;
}  // namespace

void init() {
    cpu::outb(kInterruptEnable, 0x00);
    // While this bit is set, kData and kInterruptEnable hold the divisor's low and high bytes; the
    // 0x03 below clears it again.
    cpu::outb(kLineControl, 0x80);  // divisor latch
    cpu::outb(kData, 0x01);         // 115200 baud
    cpu::outb(kInterruptEnable, 0x00);
    cpu::outb(kLineControl, 0x03);  // 8N1
    cpu::outb(kFifoControl, 0xc7);
    cpu::outb(kModemControl, 0x03);
}

void put(char c) {
    if (c == '\n') put('\r');
    // Waits without a limit until the port can take a byte.
    while (!(cpu::inb(kLineStatus) & kTransmitterEmpty)) {
    }
    cpu::outb(kData, static_cast<std::uint8_t>(c));
}

void write(const char* text) {
    while (*text) put(*text++);
}

void write(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) put(text[i]);
}

void hex(std::uint64_t value) {
    write("0x");
    // Leading zero digits are skipped but the last stays: 0x2a starts at shift 4, and 0 prints
    // 0x0.
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 0xf]);
}

void dec(std::uint64_t value) {
    // The largest 64-bit value has 20 digits; they come out lowest first.
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (n) put(digits[--n]);
}

}  // namespace kernel::serial
