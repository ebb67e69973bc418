// Owning handles for the emulator.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace harness {

// A setup step of the machine that could not be done.
class MachineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws MachineError naming `what` when the emulator refuses.
void check(uc_err err, const std::string& what);

class Engine {
public:
    Engine();
    uc_engine* get() const { return uc_.get(); }

private:
    struct Close {
        void operator()(uc_engine* uc) const { uc_close(uc); }
    };
    std::unique_ptr<uc_engine, Close> uc_;
};

// A hook, removed when the handle goes.  It must not outlive its engine.
class Hook {
public:
    Hook() = default;
    Hook(uc_engine* uc, int type, void* callback, void* user_data, std::uint64_t begin = 1, std::uint64_t end = 0);
    Hook(Hook&& o) noexcept : uc_(o.uc_), hook_(o.hook_) { o.uc_ = nullptr; }
    Hook& operator=(Hook&& o) noexcept;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook();

private:
    uc_engine* uc_ = nullptr;
    uc_hook hook_ = 0;
};

// A saved processor state.
class Context {
public:
    explicit Context(uc_engine* uc);
    void save(uc_engine* uc) const;
    void restore(uc_engine* uc) const;

private:
    struct Free {
        void operator()(uc_context* c) const { uc_context_free(c); }
    };
    std::unique_ptr<uc_context, Free> context_;
};

}  // namespace harness
