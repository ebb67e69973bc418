// What the user program's checks share: the system call, the exit, a check's
// name and the report of each check to the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "registers.h"
#include "user_abi.h"

namespace user {

inline std::int64_t call3(std::int64_t number, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::int64_t result;
    asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
    return result;
}

[[noreturn]] inline void exit(std::uint64_t status) {
    call3(abi::kExit, status, 0, 0);
    for (;;) {
    }
}

// The kernel's record of the last event it handled.
inline abi::EventRecord last_event() {
    abi::EventRecord r{};
    call3(abi::kEventRecord, reinterpret_cast<std::uint64_t>(&r), 0, 0);
    return r;
}

class Name {
public:
    Name& operator<<(const char* s) {
        while (*s && length_ + 1 < sizeof(text_)) text_[length_++] = *s++;
        return *this;
    }
    const char* text() const { return text_; }
    std::size_t length() const { return length_; }

private:
    char text_[160];
    std::size_t length_ = 0;
};

class Checks {
public:
    void report(const Name& name, bool passed) {
        if (!passed) ++failures_;
        if (call3(abi::kReport, reinterpret_cast<std::uint64_t>(name.text()), name.length(), passed) != 0)
            ++failures_;  // the kernel refused the report itself
    }
    unsigned failures() const { return failures_; }

private:
    unsigned failures_ = 0;
};

// Exceptions raised in user code and the APIC timer's interrupt of it, each
// resumed by the kernel (event_checks.cpp).
void run_event_checks(Checks& checks);
// A register file of values of its own for event probe `index`, with the
// flags the event probes load (the arithmetic flags, DF, AC and IF).
RegisterFile probe_registers(unsigned index);

// The local descriptor table (ldt_checks.cpp): install_ldt gives the program
// its LDT and registers the recovery from a refused return; then events on
// its 16-bit stack segment, and set_user_gs_selector.
inline constexpr std::uint64_t kLdtStackPointer = 0x5a5aff80;  // SP 0xff80 of the stack segment
void install_ldt(Checks& checks);
void run_ldt_event_checks(Checks& checks);
void run_gs_checks(Checks& checks, bool gs_base_insns);

}  // namespace user
