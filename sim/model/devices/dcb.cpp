// DHCSR and DEMCR.
#include "dcb.h"

namespace chip {

namespace {

enum RegId : std::uint16_t { DHCSR, DEMCR };

constexpr std::uint32_t TRCENA = 1u << 24;
// The debug monitor: MON_REQ, MON_STEP, MON_PEND, MON_EN.
constexpr std::uint32_t MON = 0x000F0000u;
// TRCENA and the vector catches (which act only under halting debug, with a debugger).
constexpr std::uint32_t DEMCR_RW = 0x010007F1u;

}  // namespace

std::vector<RegDesc> Dcb::registers() const {
    return {{0x0, 4, DHCSR, 0, "DHCSR"}, {0xC, 4, DEMCR, 0, "DEMCR"}};
}

void Dcb::reset() {
    demcr_ = 0;
}

std::uint32_t Dcb::peek(const Reg& r) const {
    return r.id == DEMCR ? demcr_ : 0;  // DHCSR: C_DEBUGEN clear, no debugger
}

void Dcb::write(const Reg& r, std::uint32_t v) {
    if (r.id != DEMCR) {
        if (links().refuse) links().refuse("DHCSR: halting debug needs a debugger: not simulated");
        return;
    }
    if ((v & MON) && links().refuse) {
        links().refuse("the debug monitor (MON_EN, MON_PEND, MON_STEP, MON_REQ) is not simulated");
    }
    demcr_ = v & DEMCR_RW;
    links().trace.set((demcr_ & TRCENA) != 0);
}

}  // namespace chip
