// System control block of the Cortex-M3 r1p1 in the STM32F103.
#include "scb.h"

#include <array>

#include "exception_numbers.h"

namespace chip {

namespace {

enum RegId : std::uint16_t {
    CPUID,
    ICSR,
    VTOR,
    AIRCR,
    SCR,
    CCR,
    SHPR,
    SHCSR,
    CFSR,
    HFSR,
    DFSR,
    MMFAR,
    BFAR,
    AFSR
};

// Cortex-M3 revision r1p1: implementer ARM (0x41), variant 1, part C23, revision 1.
constexpr std::uint32_t kCpuid = 0x411FC231u;

constexpr std::uint32_t kVectKey = 0x05FAu;
constexpr std::uint32_t kVectKeyStat = 0xFA05u;
constexpr unsigned PRIGROUP_SHIFT = 8;
constexpr std::uint32_t PRIGROUP = 7u << PRIGROUP_SHIFT;
constexpr std::uint32_t SYSRESETREQ = 1u << 2;
constexpr std::uint32_t VECTCLRACTIVE = 1u << 1;
constexpr std::uint32_t VECTRESET = 1u << 0;

constexpr std::uint32_t NMIPENDSET = 1u << 31;
constexpr std::uint32_t PENDSVSET = 1u << 28;
constexpr std::uint32_t PENDSVCLR = 1u << 27;
constexpr std::uint32_t PENDSTSET = 1u << 26;
constexpr std::uint32_t PENDSTCLR = 1u << 25;
constexpr std::uint32_t ISRPENDING = 1u << 22;
constexpr std::uint32_t RETTOBASE = 1u << 11;

// TBLOFF, bits 29:7 (bit 29 selects the code or the SRAM region).
constexpr std::uint32_t VTOR_RW = 0x3FFFFF80u;
// SLEEPONEXIT, SLEEPDEEP, SEVONPEND.
constexpr std::uint32_t SCR_RW = 0x16u;
// NONBASETHRDENA, USERSETMPEND, UNALIGN_TRP, DIV_0_TRP, BFHFNMIGN, STKALIGN. On r1p1 they all
// reset to 0: STKALIGN too, so frames are 4-byte aligned until the firmware sets it.
constexpr std::uint32_t CCR_RW = 0x31Bu;
// SHCSR fault enables; the active and pended bits follow the exceptions' state.
constexpr std::uint32_t SHCSR_ENA = 0x00070000u;
// CFSR: MMFSR 0x9B (IACCVIOL, DACCVIOL, MUNSTKERR, MSTKERR, MMARVALID), BFSR 0x9F << 8
// (IBUSERR, PRECISERR, IMPRECISERR, UNSTKERR, STKERR, BFARVALID), UFSR 0x030F << 16
// (UNDEFINSTR, INVSTATE, INVPC, NOCP, UNALIGNED, DIVBYZERO).
constexpr std::uint32_t CFSR_BITS = 0x030F9F9Bu;
constexpr std::uint32_t HFSR_BITS = 0xC0000002u;  // DEBUGEVT, FORCED, VECTTBL
// SHPR1: MemManage, BusFault, UsageFault; SHPR2: SVCall; SHPR3: DebugMonitor, PendSV, SysTick.
// Each priority byte implements bits 7:4; the bytes of reserved exceptions read 0.
constexpr std::array<std::uint32_t, 3> SHPR_RW = {0x00F0F0F0u, 0xF0000000u, 0xF0F000F0u};

// SHCSR bit of each system exception's active and pended state.
struct ShcsrBits {
    unsigned exception;
    int act, pended;  // -1: none
};
constexpr std::array<ShcsrBits, 7> kShcsr = {{{kMemManage, 0, 13},
                                              {kBusFault, 1, 14},
                                              {kUsageFault, 3, 12},
                                              {kSvc, 7, 15},
                                              {kDebugMon, 8, -1},
                                              {kPendSv, 10, -1},
                                              {kSysTick, 11, -1}}};

constexpr std::uint32_t bit(unsigned n) {
    return 1u << n;
}

}  // namespace

std::vector<RegDesc> Scb::registers() const {
    return {{0x00, 4, CPUID, 0, "CPUID"}, {0x04, 4, ICSR, 0, "ICSR"},   {0x08, 4, VTOR, 0, "VTOR"},
            {0x0C, 4, AIRCR, 0, "AIRCR"}, {0x10, 4, SCR, 0, "SCR"},     {0x14, 4, CCR, 0, "CCR"},
            {0x18, 4, SHPR, 0, "SHPR1"},  {0x1C, 4, SHPR, 1, "SHPR2"},  {0x20, 4, SHPR, 2, "SHPR3"},
            {0x24, 4, SHCSR, 0, "SHCSR"}, {0x28, 4, CFSR, 0, "CFSR"},   {0x2C, 4, HFSR, 0, "HFSR"},
            {0x30, 4, DFSR, 0, "DFSR"},   {0x34, 4, MMFAR, 0, "MMFAR"}, {0x38, 4, BFAR, 0, "BFAR"},
            {0x3C, 4, AFSR, 0, "AFSR"}};
}

void Scb::connected() {
    links().exceptions.connect(this);
}

void Scb::reset() {
    controller().reset_system();
    vtor_ = scr_ = ccr_ = 0;
    cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    reset_request_ = false;
}

std::uint32_t Scb::aircr() const {
    return (kVectKeyStat << 16) | (controller().prigroup() << PRIGROUP_SHIFT);
}

std::uint32_t Scb::shcsr() const {
    const ExceptionController& c = controller();
    std::uint32_t v = c.fault_enables();
    for (const ShcsrBits& b : kShcsr) {
        if (c.active(b.exception)) v |= bit(static_cast<unsigned>(b.act));
        if (b.pended >= 0 && (c.system_pending() & bit(b.exception))) {
            v |= bit(static_cast<unsigned>(b.pended));
        }
    }
    return v;
}

std::uint8_t Scb::system_priority(unsigned n) const {
    return n >= kMemManage && n < kIrq0 ? controller().priority_byte(n) : 0;
}

// SHPR1-3: the priority bytes of exceptions 4..15, four to a word.
std::uint32_t Scb::shpr(unsigned i) const {
    std::uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) v |= std::uint32_t{system_priority(4 + 4 * i + b)} << (8 * b);
    return v;
}

// Every field from the exception controller: the pending bits of NMI, PendSV and SysTick, and
// what the core showed it last of IPSR and its masks for VECTACTIVE and VECTPENDING.
std::uint32_t Scb::icsr() const {
    const ExceptionController& c = controller();
    const std::uint32_t pend = c.system_pending();
    std::uint32_t v = 0;
    if (pend & bit(kNmi)) v |= NMIPENDSET;
    if (pend & bit(kPendSv)) v |= PENDSVSET;
    if (pend & bit(kSysTick)) v |= PENDSTSET;
    if (c.isrpending()) v |= ISRPENDING;
    v |= (c.vectpending() & 0x1FFu) << 12;
    if (c.rettobase()) v |= RETTOBASE;
    return v | (c.vectactive() & 0x1FFu);
}

std::uint32_t Scb::peek(const Reg& r) const {
    switch (r.id) {
        case CPUID:
            return kCpuid;
        case ICSR:
            return icsr();
        case VTOR:
            return vtor_;
        case AIRCR:
            return aircr();
        case SCR:
            return scr_;
        case CCR:
            return ccr_;
        case SHPR:
            return shpr(r.index);
        case SHCSR:
            return shcsr();
        case CFSR:
            return cfsr_;
        case HFSR:
            return hfsr_;
        case MMFAR:
            return mmfar_;
        case BFAR:
            return bfar_;
        default:
            return 0;  // DFSR: no debug event; AFSR: none on this core
    }
}

// SHPR1-3 take byte accesses (one priority each, as NVIC_SetPriority writes them), CFSR its
// byte and halfword parts (MMFSR, BFSR, UFSR).
bool Scb::narrow(const Reg& r) const {
    return r.id == SHPR || r.id == CFSR || r.id == HFSR;
}

void Scb::write_narrow(const Reg& r, std::uint32_t value, std::uint32_t mask) {
    if (r.id == CFSR || r.id == HFSR) {
        write(r, value & mask);  // write-1-to-clear: the bytes not written clear nothing
        return;
    }
    Device::write_narrow(r, value, mask);
}

void Scb::write(const Reg& r, std::uint32_t v) {
    links().events.core_config_changed();
    switch (r.id) {
        case ICSR:
            if (v & NMIPENDSET) pend(kNmi);
            if (v & PENDSVSET) pend(kPendSv);
            if (v & PENDSTSET) pend(kSysTick);
            if (v & PENDSVCLR) controller().unpend(kPendSv);
            if (v & PENDSTCLR) controller().unpend(kSysTick);
            break;
        case VTOR:
            vtor_ = v & VTOR_RW;
            break;
        case AIRCR:
            // Without the key in bits 31:16 the processor ignores the write.
            if ((v >> 16) != kVectKey) break;
            controller().set_prigroup((v & PRIGROUP) >> PRIGROUP_SHIFT);
            if (v & SYSRESETREQ) reset_request_ = true;
            if ((v & (VECTRESET | VECTCLRACTIVE)) && links().refuse) {
                links().refuse(
                    "VECTRESET and VECTCLRACTIVE are for a debugger with the core halted: not "
                    "simulated");
            }
            break;
        case SCR:
            scr_ = v & SCR_RW;
            break;
        case CCR:
            ccr_ = v & CCR_RW;
            break;
        case SHPR: {
            const std::uint32_t w = v & SHPR_RW[r.index];
            for (unsigned b = 0; b < 4; ++b) {
                controller().set_priority_byte(4 + 4 * r.index + b,
                                               static_cast<std::uint8_t>(w >> (8 * b)));
            }
            break;
        }
        case SHCSR: {
            ExceptionController& c = controller();
            c.set_fault_enables(v & SHCSR_ENA);
            // The pended bits set and clear the faults' and SVCall's pending state; the active
            // bits follow the core's entries and returns, and a write that would change them
            // is refused.
            bool act_changed = false;
            for (const ShcsrBits& b : kShcsr) {
                if (b.pended >= 0) {
                    if (v & bit(static_cast<unsigned>(b.pended))) {
                        pend(b.exception);
                    } else {
                        c.unpend(b.exception);
                    }
                }
                const bool act = (v >> b.act) & 1u;
                act_changed |= act != c.active(b.exception);
            }
            if (act_changed && links().refuse) {
                links().refuse("SHCSR active bits written: the active state is the core's");
            }
            break;
        }
        case CFSR:
            cfsr_ &= ~v;
            break;
        case HFSR:
            hfsr_ &= ~v;
            break;
        case MMFAR:
            mmfar_ = v;
            break;
        case BFAR:
            bfar_ = v;
            break;
        default:
            break;  // CPUID read-only; DFSR and AFSR hold nothing to clear
    }
}

// ICSR follows the pending state, which the system timer and the interrupt lines change.
std::optional<Stuck> Scb::stuck(const Reg& r, bool events_pending) const {
    if (r.id == ICSR && events_pending) return std::nullopt;
    return Device::stuck(r, events_pending);
}

void Scb::exception_requested(unsigned exception) {
    pend(exception);
}

void Scb::pend(unsigned n) {
    if (n < kIrq0) controller().pend(n);
}

void Scb::acknowledge(unsigned n) {
    if (n < kIrq0) controller().acknowledge(n);
}

void Scb::complete(unsigned n) {
    if (n < kIrq0) controller().complete(n);
}

void Scb::record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::optional<std::uint32_t> mmfar,
                       std::optional<std::uint32_t> bfar) {
    cfsr_ |= cfsr & CFSR_BITS;
    hfsr_ |= hfsr & HFSR_BITS;
    if (mmfar) mmfar_ = *mmfar;
    if (bfar) bfar_ = *bfar;
}

bool Scb::take_reset_request() {
    const bool r = reset_request_;
    reset_request_ = false;
    return r;
}

}  // namespace chip
