#include "fault_status.h"

#include <fmt/format.h>

#include <array>

namespace sim::fault {

std::vector<std::string> describe(const Status& s) {
    std::vector<std::string> out;
    struct Bit {
        std::uint32_t mask;
        const char* text;
    };
    static constexpr std::array<Bit, 3> kHfsr = {{
        {FORCED, "HardFault: forced, a configurable fault escalated (FORCED)"},
        {VECTTBL, "HardFault: bus error on a vector table read (VECTTBL)"},
        {DEBUGEVT, "HardFault: debug event with no debugger, such as BKPT (DEBUGEVT)"},
    }};
    for (const Bit& b : kHfsr) {
        if (s.hfsr & b.mask) out.emplace_back(b.text);
    }
    const std::string mm_at =
        (s.cfsr & MMARVALID) ? fmt::format(" at 0x{:08X}", s.mmfar) : std::string{};
    const std::string bf_at =
        (s.cfsr & BFARVALID) ? fmt::format(" at 0x{:08X}", s.bfar) : std::string{};
    static constexpr std::array<Bit, 15> kCfsr = {{
        {IACCVIOL, "MemManage: instruction fetch from an execute-never region (IACCVIOL)"},
        {DACCVIOL, "MemManage: data access violation{} (DACCVIOL)"},
        {MSTKERR, "MemManage: on stacking for an exception entry (MSTKERR)"},
        {MUNSTKERR, "MemManage: on unstacking for an exception return (MUNSTKERR)"},
        {IBUSERR, "BusFault: instruction fetch (IBUSERR)"},
        {PRECISERR, "BusFault: precise data access{} (PRECISERR)"},
        {IMPRECISERR, "BusFault: imprecise data access, a buffered store (IMPRECISERR)"},
        {STKERR, "BusFault: on stacking for an exception entry (STKERR)"},
        {UNSTKERR, "BusFault: on unstacking for an exception return (UNSTKERR)"},
        {UNDEFINSTR, "UsageFault: undefined instruction (UNDEFINSTR)"},
        {INVSTATE, "UsageFault: invalid state, Thumb bit clear (INVSTATE)"},
        {INVPC, "UsageFault: exception return refused: its EXC_RETURN or frame (INVPC)"},
        {NOCP, "UsageFault: coprocessor instruction, no coprocessor (NOCP)"},
        {UNALIGNED, "UsageFault: unaligned access (UNALIGNED)"},
        {DIVBYZERO, "UsageFault: divide by zero (DIVBYZERO)"},
    }};
    for (const Bit& b : kCfsr) {
        if (!(s.cfsr & b.mask)) continue;
        const std::string& at = b.mask == DACCVIOL ? mm_at : bf_at;
        out.push_back(fmt::format(fmt::runtime(b.text), at));
    }
    return out;
}

}  // namespace sim::fault
