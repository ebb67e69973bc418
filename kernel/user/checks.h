// What the user program's checks share: the system call, the exit, a check's
// name and the report of each check to the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace user
