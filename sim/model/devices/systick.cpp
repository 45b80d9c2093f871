// The system timer: SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB.
#include "systick.h"

namespace chip {

namespace {

enum RegId : std::uint16_t { CSR, RVR, CVR, CALIB };

constexpr std::uint32_t ENABLE = 1u << 0;
constexpr std::uint32_t TICKINT = 1u << 1;
constexpr std::uint32_t CLKSOURCE = 1u << 2;
constexpr std::uint32_t COUNTFLAG = 1u << 16;
constexpr std::uint32_t kCounterMask = 0x00FFFFFFu;
constexpr unsigned kRefDivider = 8;  // the external reference clock is HCLK/8
// TENMS 9000: the reload value for 1 ms on the 9 MHz reference clock of a 72 MHz HCLK, as the
// part's calibration register gives it; NOREF and SKEW clear.
constexpr std::uint32_t kCalib = 9000;
constexpr unsigned kSysTickException = 15;

}  // namespace

std::vector<RegDesc> SysTick::registers() const {
    return {{0x0, 4, CSR, 0, "CSR"},
            {0x4, 4, RVR, 0, "RVR"},
            {0x8, 4, CVR, 0, "CVR"},
            {0xC, 4, CALIB, 0, "CALIB"}};
}

void SysTick::reset() {
    csr_ = reload_ = value_ = 0;
    anchor_ = now();
    flag_ = false;
    flag_from_ = now();
    next_ = kNever;
    schedule(kNever, kNever);
}

unsigned SysTick::k() const {
    return (csr_ & CLKSOURCE) ? 1 : kRefDivider;
}

std::uint64_t SysTick::ticks(std::uint64_t cycle) const {
    if (!(csr_ & ENABLE) || cycle <= anchor_) return 0;
    const std::uint64_t step = k();
    return cycle / step - anchor_ / step;  // multiples of k in (anchor, cycle]
}

std::uint64_t SysTick::tick_cycle(std::uint64_t n) const {
    const std::uint64_t step = k();
    return (anchor_ / step + n) * step;
}

// From value v, n ticks later: v - n while that lasts; then 0 loads the reload value R, and
// the counter goes round R + 1 values. With R = 0 it stays at 0.
std::uint32_t SysTick::value_at(std::uint64_t cycle) const {
    const std::uint64_t n = ticks(cycle);
    if (n <= value_) return static_cast<std::uint32_t>(value_ - n);
    if (reload_ == 0) return 0;
    const std::uint64_t period = std::uint64_t{reload_} + 1;
    return static_cast<std::uint32_t>(reload_ - (n - value_ - 1) % period);
}

// The counts to 0 fall at ticks v, v + (R + 1), v + 2 (R + 1), ... from the anchor (the first
// only when v >= 1, the later ones only when R >= 1).
std::uint64_t SysTick::zero_after(std::uint64_t cycle) const {
    if (!(csr_ & ENABLE)) return kNever;
    const std::uint64_t n = ticks(cycle);  // ticks already made by cycle
    std::uint64_t z = 0;
    if (value_ >= 1 && n < value_) {
        z = value_;
    } else if (reload_ >= 1) {
        const std::uint64_t period = std::uint64_t{reload_} + 1;
        z = value_ + ((n - value_) / period + 1) * period;  // the first after tick n
    } else {
        return kNever;
    }
    return tick_cycle(z);
}

bool SysTick::flag_at(std::uint64_t cycle) const {
    return flag_ || zero_after(flag_from_) <= cycle;
}

void SysTick::anchor() {
    flag_ = flag_at(now());
    flag_from_ = now();
    value_ = value_at(now());
    anchor_ = now();
}

void SysTick::reschedule() {
    next_ = (csr_ & TICKINT) ? zero_after(now()) : kNever;
    schedule(next_, next_);
}

std::uint32_t SysTick::peek(const Reg& r) const {
    switch (r.id) {
        case CSR:
            return csr_ | (flag_at(now()) ? COUNTFLAG : 0u);
        case RVR:
            return reload_;
        case CVR:
            return value_at(now());
        case CALIB:
            return kCalib;
        default:
            return 0;
    }
}

// Reading CSR clears COUNTFLAG.
std::uint32_t SysTick::read(const Reg& r) {
    const std::uint32_t v = peek(r);
    if (r.id == CSR) {
        flag_ = false;
        flag_from_ = now();
    }
    return v;
}

void SysTick::write(const Reg& r, std::uint32_t v) {
    switch (r.id) {
        case CSR:
            anchor();
            csr_ = v & (ENABLE | TICKINT | CLKSOURCE);
            break;
        case RVR:
            anchor();  // the count in progress goes on; the new value loads at the next 0
            reload_ = v & kCounterMask;
            break;
        case CVR:
            // Any write clears the counter and COUNTFLAG; the next tick loads RELOAD. It does
            // not request the exception.
            anchor();
            value_ = 0;
            flag_ = false;
            break;
        default:
            return;  // CALIB is read-only
    }
    reschedule();
}

void SysTick::run_event(std::uint64_t /*until*/) {
    links().exceptions.request(kSysTickException);
    reschedule();
}

// COUNTFLAG and CVR change while the counter runs.
std::optional<Stuck> SysTick::stuck(const Reg& r, bool events_pending) const {
    if ((r.id == CSR || r.id == CVR) && (csr_ & ENABLE) && (reload_ != 0 || value_at(now()) != 0)) {
        return std::nullopt;
    }
    return Device::stuck(r, events_pending);
}

}  // namespace chip
