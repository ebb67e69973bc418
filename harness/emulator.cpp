/*
 * Turns emulator status codes into MachineError exceptions and ties the engine, its hooks and
 * saved contexts to C++ object lifetimes.
 */
#include "harness/emulator.h"

namespace harness {

void check(uc_err err, const std::string& what) {
    if (err != UC_ERR_OK) throw MachineError(what + ": " + uc_strerror(err));
}

Engine::Engine() {
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), "opening the x86-64 emulator");
    uc_.reset(uc);
}

Hook::Hook(uc_engine* uc, int type, void* callback, void* user_data, std::uint64_t begin, std::uint64_t end)
    : uc_(uc) {
    // If this throws, the destructor does not run, so no unregistered hook is deleted.
    check(uc_hook_add(uc, &hook_, type, callback, user_data, begin, end), "adding an emulator hook");
}

Hook& Hook::operator=(Hook&& o) noexcept {
    if (this != &o) {
        if (uc_) uc_hook_del(uc_, hook_);
        uc_ = o.uc_;
        hook_ = o.hook_;
        // A null engine marks the source empty, so its destructor leaves the moved hook installed.
        o.uc_ = nullptr;
    }
    return *this;
}

Hook::~Hook() {
    if (uc_) uc_hook_del(uc_, hook_);
}

Context::Context(uc_engine* uc) {
    uc_context* c = nullptr;
    check(uc_context_alloc(uc, &c), "allocating a processor context");
    // Owned only after the check, so a failed allocation frees nothing.
    context_.reset(c);
}

void Context::save(uc_engine* uc) const { check(uc_context_save(uc, context_.get()), "saving the processor context"); }

void Context::restore(uc_engine* uc) const {
    check(uc_context_restore(uc, context_.get()), "restoring the processor context");
}

}  // namespace harness
