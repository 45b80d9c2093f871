// System control block of the Cortex-M3 r1p1 in the STM32F103.
#include "scb.h"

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

constexpr unsigned kNmi = 2, kMemManage = 4, kBusFault = 5, kUsageFault = 6, kSvc = 11,
                   kDebugMon = 12, kPendSv = 14, kSysTick = 15;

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
    prigroup_ = 0;
    enables_ = pend_ = act_ = 0;
    shpr_.fill(0);
    vtor_ = scr_ = ccr_ = 0;
    cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
    reset_request_ = false;
}

std::uint32_t Scb::aircr() const {
    return (kVectKeyStat << 16) | (prigroup_ << PRIGROUP_SHIFT);
}

std::uint32_t Scb::shcsr() const {
    std::uint32_t v = enables_;
    for (const ShcsrBits& b : kShcsr) {
        if (act_ & bit(b.exception)) v |= bit(static_cast<unsigned>(b.act));
        if (b.pended >= 0 && (pend_ & bit(b.exception))) v |= bit(static_cast<unsigned>(b.pended));
    }
    return v;
}

std::uint8_t Scb::system_priority(unsigned n) const {
    if (n < 4 || n > 15) return 0;
    return static_cast<std::uint8_t>(shpr_[(n - 4) / 4] >> (8 * ((n - 4) % 4)));
}

// The pending bits of NMI, PendSV and SysTick are the SCB's; the rest comes from the core.
std::uint32_t Scb::icsr() const {
    std::uint32_t v = 0;
    if (pend_ & bit(kNmi)) v |= NMIPENDSET;
    if (pend_ & bit(kPendSv)) v |= PENDSVSET;
    if (pend_ & bit(kSysTick)) v |= PENDSTSET;
    const CoreView* core = links().core;
    if (core == nullptr) return v | RETTOBASE;  // thread mode, nothing active
    if (core->isrpending()) v |= ISRPENDING;
    v |= (core->vectpending() & 0x1FFu) << 12;
    if (core->rettobase()) v |= RETTOBASE;
    return v | (core->vectactive() & 0x1FFu);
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
            return shpr_[r.index];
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
            if (v & PENDSVCLR) pend_ &= ~bit(kPendSv);
            if (v & PENDSTCLR) pend_ &= ~bit(kSysTick);
            break;
        case VTOR:
            vtor_ = v & VTOR_RW;
            break;
        case AIRCR:
            // Without the key in bits 31:16 the processor ignores the write.
            if ((v >> 16) != kVectKey) break;
            prigroup_ = (v & PRIGROUP) >> PRIGROUP_SHIFT;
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
        case SHPR:
            shpr_[r.index] = v & SHPR_RW[r.index];
            break;
        case SHCSR: {
            enables_ = v & SHCSR_ENA;
            // The pended bits set and clear the faults' and SVCall's pending state; the active
            // bits follow the core's entries and returns, and a write that would change them
            // is refused.
            bool act_changed = false;
            for (const ShcsrBits& b : kShcsr) {
                if (b.pended >= 0) {
                    if (v & bit(static_cast<unsigned>(b.pended))) {
                        pend(b.exception);
                    } else {
                        pend_ &= ~bit(b.exception);
                    }
                }
                const bool act = (v >> b.act) & 1u;
                act_changed |= act != ((act_ >> b.exception) & 1u);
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
    if (n < 32) pend_ |= bit(n);
}

void Scb::acknowledge(unsigned n) {
    if (n >= 32) return;
    pend_ &= ~bit(n);
    act_ |= bit(n);
}

void Scb::complete(unsigned n) {
    if (n < 32) act_ &= ~bit(n);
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
