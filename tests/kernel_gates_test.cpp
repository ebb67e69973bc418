// The reference kernel's vector table (kernel/gates.cpp), built for the host
// against stand-in stubs, held to the rules that decide it: error-code stubs
// only at vectors that push one, the events that can strike the layer's
// stretches on user state at preserving stubs on stacks of their own, the
// faults of the GS selector load at stubs of the common entry, and every
// vector from 0x20 up at its own vector stub.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gates.h"

// Stand-ins for the layer's stubs and nmi_entry, at addresses of their own.
extern "C" {
alignas(16) char device_vector_stubs[203 * 8], high_vector_stubs[21 * 8], nmi_entry[64];
#define STUB(name) alignas(16) char name[64];
STUB(exception_stub_e01) STUB(exception_stub_e02) STUB(exception_stub_e03) STUB(exception_stub_e04)
STUB(exception_stub_e05) STUB(exception_stub_e06) STUB(exception_stub_e07) STUB(exception_stub_e08)
STUB(exception_stub_e09) STUB(exception_stub_e10) STUB(exception_stub_e11) STUB(exception_stub_e12)
STUB(exception_stub_e13) STUB(exception_stub_e14) STUB(exception_stub_e15) STUB(exception_stub_e16)
STUB(exception_stub_e17) STUB(exception_stub_e18) STUB(exception_stub_e19) STUB(exception_stub_e20)
STUB(exception_stub_e21) STUB(system_vector_stub_s01) STUB(system_vector_stub_s02) STUB(system_vector_stub_s03)
STUB(system_vector_stub_s04) STUB(system_vector_stub_s05) STUB(system_vector_stub_s06) STUB(system_vector_stub_s07)
#undef STUB
}

namespace {

using kernel::gates::gate_of;

struct StubForm {
    const char* name;
    const char* stub;
    bool takes_code;
    bool preserving_from_kernel;  // split_stub and preserving_code_stub
};

const StubForm kForms[] = {
    {"e01", exception_stub_e01, false, false}, {"e02", exception_stub_e02, false, false},
    {"e03", exception_stub_e03, false, false}, {"e04", exception_stub_e04, false, false},
    {"e05", exception_stub_e05, false, false}, {"e06", exception_stub_e06, false, false},
    {"e07", exception_stub_e07, false, false}, {"e08", exception_stub_e08, false, false},
    {"e09", exception_stub_e09, true, false},  {"e10", exception_stub_e10, true, false},
    {"e11", exception_stub_e11, true, false},  {"e12", exception_stub_e12, true, false},
    {"e13", exception_stub_e13, true, false},  {"e14", exception_stub_e14, false, false},
    {"e15", exception_stub_e15, false, false}, {"e16", exception_stub_e16, true, false},
    {"e17", exception_stub_e17, false, false}, {"e18", exception_stub_e18, false, true},
    {"e19", exception_stub_e19, false, false}, {"e20", exception_stub_e20, false, true},
    {"e21", exception_stub_e21, true, true},   {"s01", system_vector_stub_s01, false, false},
    {"s02", system_vector_stub_s02, false, false}, {"s03", system_vector_stub_s03, false, false},
    {"s04", system_vector_stub_s04, false, false}, {"s05", system_vector_stub_s05, false, false},
    {"s06", system_vector_stub_s06, false, false}, {"s07", system_vector_stub_s07, false, false},
};

const StubForm* form_at(std::uint64_t target) {
    for (const StubForm& f : kForms)
        if (reinterpret_cast<std::uint64_t>(f.stub) == target) return &f;
    return nullptr;
}

// The architecture's vectors that push an error code, written out here.
bool pushes_code(unsigned v) {
    for (unsigned c : {8u, 10u, 11u, 12u, 13u, 14u, 17u, 21u, 29u, 30u})
        if (v == c) return true;
    return false;
}

constexpr unsigned kDb = 1, kNmi = 2, kBp = 3, kOf = 4, kDf = 8, kNp = 11, kSs = 12, kGp = 13, kMc = 18;

TEST(KernelGates, ProcessorVectorsReachAStubOfTheRightForm) {
    for (unsigned v = 0; v < 32; ++v) {
        SCOPED_TRACE("vector " + std::to_string(v));
        const auto g = gate_of(v);
        if (v == kNmi) continue;  // nmi_entry's, not a stub's
        const StubForm* f = form_at(g.target);
        ASSERT_NE(f, nullptr) << "no exception or system-vector stub";
        EXPECT_EQ(f->takes_code, pushes_code(v)) << f->name;
        EXPECT_EQ(kernel::gates::pushes_error_code(v), pushes_code(v));
        const bool strikes_user_state = v == kDb || v == kDf || v == kMc;
        EXPECT_EQ(f->preserving_from_kernel, strikes_user_state) << f->name;
        if (v == kGp || v == kNp) {
            EXPECT_FALSE(f->preserving_from_kernel) << "gs_selector_load's faults";
        }
        EXPECT_EQ(g.dpl, v == kBp || v == kOf ? 3u : 0u);
    }
}

// The IRET's faults (#NP, #SS, #GP) with them: the IRET of the return to an
// LDT stack segment runs with RSP in a read-only view.
TEST(KernelGates, EventsOnAUserOrReadOnlyStackPointerHaveStacksOfTheirOwn) {
    const unsigned own[] = {kDb, kNmi, kDf, kMc, kNp, kSs, kGp};
    for (unsigned i = 0; i < std::size(own); ++i) {
        EXPECT_NE(gate_of(own[i]).ist, 0u) << "vector " << own[i];
        for (unsigned j = 0; j < i; ++j) EXPECT_NE(gate_of(own[i]).ist, gate_of(own[j]).ist);
    }
}

TEST(KernelGates, TheNmiReachesNmiEntry) {
    EXPECT_EQ(gate_of(kNmi).target, reinterpret_cast<std::uint64_t>(nmi_entry));
    EXPECT_EQ(gate_of(kNmi).dpl, 0u);
}

TEST(KernelGates, EveryVectorFrom0x20ReachesItsOwnVectorStub) {
    for (unsigned v = 0x20; v < 0x100; ++v) {
        const std::uint64_t want = v <= 0xea ? reinterpret_cast<std::uint64_t>(device_vector_stubs) + 8 * (v - 0x20)
                                             : reinterpret_cast<std::uint64_t>(high_vector_stubs) + 8 * (v - 0xeb);
        EXPECT_EQ(gate_of(v).target, want) << "vector " << v;
        EXPECT_EQ(gate_of(v).ist, 0u);
        EXPECT_EQ(gate_of(v).dpl, 0u);
    }
}

}  // namespace
