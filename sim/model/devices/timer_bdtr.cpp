// TIM1's complementary outputs and break (RM0008 14.3.11 to 14.3.13, table 83), and the notes
// for what no timer models.
//
// A channel whose outputs need more than OCxREF and CCxP (CCxNE set, or an off-state that
// OSSR or OSSI gives) is made here, step by step: its compare matches and wraps are events.
//  - MOE = 1, CCxE and CCxNE set: the dead-time generator. When OCxREF rises, OCxN goes
//    inactive at once and OCx active a dead time later; when it falls, OCx goes inactive at
//    once and OCxN active a dead time later. A pulse shorter than the dead time is not made.
//    The dead time is BDTR.DTG in units of tDTS (CR1.CKD: 1, 2 or 4 CK_INT periods):
//    DTG[7:5] = 0xx: DTG; 10x: (64 + DTG[5:0]) * 2; 110: (32 + DTG[4:0]) * 8; 111:
//    (32 + DTG[4:0]) * 16.
//  - MOE = 1, one of CCxE, CCxNE: that output is OCxREF (OCxN too, not inverted) with its
//    polarity; the other is inactive with OSSR = 1, not driven with OSSR = 0.
//  - MOE = 0 and OSSI = 1, the channel enabled: both outputs go inactive at once, and to
//    their idle levels OISx, OISxN a dead time later. OSSI = 0: not driven.
// The break input BKIN (BDTR.BKE, active level BKP) clears MOE while it is active and sets
// BIF; with AOE, MOE sets again at the next update event once the break input is inactive.
// With CR2.CCPC, CCxE, CCxNE and OCxM of channels 1-3 take their written values at a COM
// event (EGR.COMG) only.
#include <fmt/format.h>

#include "timer.h"

namespace chip {

namespace {

constexpr std::uint16_t MOE = 1u << 15, BKP = 1u << 13, BKE = 1u << 12;
constexpr std::uint16_t OSSR = 1u << 11, OSSI = 1u << 10;
constexpr std::uint16_t CCPC = 1u << 0;
constexpr std::uint16_t COMIF = 1u << 5, BIF = 1u << 7;
constexpr std::uint16_t CCER_PRELOAD = 0x0555;               // CC1E, CC1NE .. CC3E, CC3NE
constexpr std::uint16_t CCMR_PRELOAD[2] = {0x7070, 0x0070};  // OC1M, OC2M; OC3M

constexpr Level level(bool active, bool polarity) {
    return active != polarity ? Level::High : Level::Low;
}

}  // namespace

std::uint16_t Timer::ccer_in_force(std::uint16_t written) const {
    if (!advanced_ || !(cr2_ & CCPC)) return written;
    return static_cast<std::uint16_t>((written & ~CCER_PRELOAD) | (ccer_act_ & CCER_PRELOAD));
}

std::uint16_t Timer::ccmr_in_force(unsigned i, std::uint16_t written) const {
    if (!advanced_ || !(cr2_ & CCPC)) return written;
    const std::uint16_t m = CCMR_PRELOAD[i];
    return static_cast<std::uint16_t>((written & ~m) | (ccmr_act_[i] & m));
}

void Timer::com_event() {
    sr_ |= COMIF;
    ccer_act_ = ccer_;
    ccmr_act_ = ccmr_;
}

bool Timer::comp_channel(unsigned ch) const {
    if (!chan_[ch].output) return false;
    const unsigned b = ccer_act_ >> (4 * ch);
    const bool e = b & 1u, ne = ch < 3 && (b & 4u);
    if (ne) return true;
    if (bdtr_ & MOE) return (bdtr_ & OSSR) && (ch < 3 || !e);
    return (bdtr_ & OSSI) && e;
}

std::uint64_t Timer::dead_cycles() const {
    const unsigned g = bdtr_ & 0xFFu;
    unsigned n = g;
    if ((g & 0xC0u) == 0x80u) {
        n = (64 + (g & 0x3Fu)) * 2;
    } else if ((g & 0xE0u) == 0xC0u) {
        n = (32 + (g & 0x1Fu)) * 8;
    } else if ((g & 0xE0u) == 0xE0u) {
        n = (32 + (g & 0x1Fu)) * 16;
    }
    const unsigned ckd = (cr1_ >> 8) & 3u;  // tDTS = 1, 2, 4 CK_INT periods (3: reserved, noted)
    return std::uint64_t{n} * (1u << std::min(ckd, 2u)) * k_;
}

void Timer::drive_out(unsigned out, Level l) {
    // the net keeps the route's level and ignores a write of the same one
    (out < 4 ? out_[out] : olevel_[out]) = l;
    if (oroute_[out] >= 0) links().pins.set_output(static_cast<unsigned>(oroute_[out]), l);
}

// Output `out` takes level l at cycle `at` (at once when that is now); kNever cancels.
void Timer::pend(unsigned out, Level l, std::uint64_t at) {
    if (at <= now()) {
        drive_out(out, l);
        at = kNever;
    }
    pend_at_[out] = at;
    pend_lv_[out] = l;
    pend_next_ = *std::min_element(pend_at_.begin(), pend_at_.end());
}

void Timer::run_pending(std::uint64_t cycle) {
    for (unsigned out = 0; out < 7; ++out) {
        if (pend_at_[out] > cycle) continue;
        pend_at_[out] = kNever;
        drive_out(out, pend_lv_[out]);
    }
    pend_next_ = *std::min_element(pend_at_.begin(), pend_at_.end());
}

void Timer::comp_outputs(unsigned ch) {
    level_of(ch);                                 // OCxREF
    if (cleared_ & (1u << ch)) ref_[ch] = false;  // held low by ETRF (OCxCE)
    const bool ref = ref_[ch];
    const unsigned b = ccer_act_ >> (4 * ch);
    const bool e = b & 1u, p = b & 2u, ne = ch < 3 && (b & 4u), np = b & 8u;
    const unsigned x = ch, n = 4 + ch;
    const bool has_n = ch < 3;
    if (bdtr_ & MOE) {
        if (e && ne) {
            if (!dt_on_[ch]) {  // the generator starts with both outputs inactive
                dt_on_[ch] = true;
                pend(x, level(false, p), now());
                pend(n, level(false, np), now());
                dt_ref_[ch] = false;
                if (ref) {
                    dt_ref_[ch] = true;
                    pend(x, level(true, p), now() + dead_cycles());
                } else {
                    pend(n, level(true, np), now() + dead_cycles());
                }
                return;
            }
            if (ref == dt_ref_[ch]) return;
            dt_ref_[ch] = ref;
            const unsigned on = ref ? x : n, off = ref ? n : x;
            pend(off, level(false, off == x ? p : np), now());
            pend(on, level(true, on == x ? p : np), now() + dead_cycles());
            return;
        }
        dt_on_[ch] = false;
        const bool ossr = bdtr_ & OSSR;
        pend(x, e ? level(ref, p) : (ossr ? level(false, p) : Level::Z), now());
        if (has_n) pend(n, ne ? level(ref, np) : (ossr ? level(false, np) : Level::Z), now());
        return;
    }
    if (ch < 3) dt_on_[ch] = false;
    if ((bdtr_ & OSSI) && (e || ne)) {
        const unsigned cr2 = cr2_ >> (8 + 2 * ch);  // OISx, OISxN
        const Level ix = (cr2 & 1u) ? Level::High : Level::Low;
        const Level in = (cr2 & 2u) ? Level::High : Level::Low;
        const std::uint64_t idle_at = moe_off_at_ + dead_cycles();
        const bool early = now() < idle_at;
        pend(x, early ? level(false, p) : ix, now());
        if (early) pend(x, ix, idle_at);
        if (has_n) {
            pend(n, early ? level(false, np) : in, now());
            if (early) pend(n, in, idle_at);
        }
        return;
    }
    pend(x, Level::Z, now());
    if (has_n) pend(n, Level::Z, now());
}

void Timer::special_outputs(unsigned mask) {
    for (; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        if (comp_mask_ & (1u << ch)) {
            comp_outputs(ch);
            continue;
        }
        Level l = level_of(ch);
        if (cleared_ & (1u << ch)) {  // OCxREF held low by ETRF (OCxCE)
            ref_[ch] = false;
            if (chan_[ch].visible) l = chan_[ch].inverted ? Level::High : Level::Low;
        }
        if (l != out_[ch]) {
            out_[ch] = l;
            if (route_[ch] >= 0) links().pins.set_output(static_cast<unsigned>(route_[ch]), l);
        }
    }
}

// The outputs of a channel that leaves this path are the plain path's again (outputs()).
bool Timer::break_active() const {
    if (!advanced_ || !(bdtr_ & BKE) || route_bkin_ < 0) return false;
    const bool high = links().pins.input(static_cast<unsigned>(route_bkin_)) == Level::High;
    return high == bool(bdtr_ & BKP);
}

void Timer::moe_off() {
    bdtr_ &= static_cast<std::uint16_t>(~MOE);
    moe_off_at_ = now();
    config();
}

// The break input seen again (a write of BDTR, a change of its pin).
void Timer::check_break() {
    const bool active = break_active();
    if (active && !bkin_was_) sr_ |= BIF;
    bkin_was_ = active;
    if (active && (bdtr_ & MOE)) moe_off();
}

}  // namespace chip

namespace chip {

namespace {

constexpr const char* kSlaveModes[8] = {
    "",           "encoder mode 1", "encoder mode 2", "encoder mode 3",
    "reset mode", "gated mode",     "trigger mode",   "external clock mode 1"};

}  // namespace

std::uint32_t Timer::peek_dmar(const Reg& r) const {
    for (const RegDesc& d : registers()) {
        if (d.offset == 4u * (dcr_ & 0x1Fu) && d.offset != 0x4C) {
            return peek(Reg{r.addr, 2, r.widths, d.index, d.id, r.dev, r.gate, ""});
        }
    }
    return 0;  // a reserved offset
}

void Timer::write_dmar(const Reg& r, std::uint16_t v) {
    for (const RegDesc& d : registers()) {
        if (d.offset == 4u * (dcr_ & 0x1Fu) && d.offset != 0x4C) {
            write(Reg{r.addr, 2, r.widths, d.index, d.id, r.dev, r.gate, ""}, v);
            return;
        }
    }
}

// What a write sets that no timer of the model does: named, so that it is never stored and
// ignored in silence.
std::optional<std::string> Timer::notes(const Reg& r, std::uint32_t value) const {
    const auto v = static_cast<std::uint16_t>(value);
    std::string out;
    const auto add = [&out](const std::string& s) {
        if (!out.empty()) out += "; ";
        out += s;
    };
    const std::string& n = name();
    switch (r.addr - block().base) {
        case 0x00:  // CR1
            if (((v >> 8) & 3u) == 3u) add(n + "_CR1.CKD = 3 is reserved: tDTS taken as 4 CK_INT");
            break;
        case 0x04:  // CR2
            if (v & 0x80u) add(n + "_CR2.TI1S = 1 (TI1 from CH1 xor CH2 xor CH3) is not modelled");
            if (v & 0x08u) add(n + "_CR2.CCDS = 1: DMA requests are not modelled");
            if (advanced_ && (v & 0x04u)) {
                add(n + "_CR2.CCUS = 1 (COM on a TRGI edge) is not modelled: only COMG makes one");
            }
            break;
        case 0x08:  // SMCR
            if ((v & 7u) >= 4 && ((v >> 4) & 7u) < 4 && itr_[(v >> 4) & 7u] == nullptr) {
                add(fmt::format(
                    "{}_SMCR.SMS = {} ({}) from TS = {} (ITR{}, another timer's TRGO): no timer "
                    "drives ITR{} of {} on this part, TRGI stays low",
                    n, v & 7u, kSlaveModes[v & 7u], (v >> 4) & 7u, (v >> 4) & 7u, (v >> 4) & 7u,
                    n));
            } else if ((v & 7u) != 0 && ((ccmr_[0] & 0xF0F0u) != 0)) {
                add(n +
                    "_SMCR.SMS: encoder mode with IC1F or IC2F set: the input filter is not "
                    "modelled, the encoder counts the unfiltered TI1 and TI2");
            }
            if (v & 0x3F00u) {
                add(n + "_SMCR.ETF/ETPS: the filter and prescaler of ETR are not modelled");
            }
            break;
        case 0x0C:  // DIER
            if (v & 0x7F00u) {
                add(
                    fmt::format("{}_DIER = {:#06x}: DMA requests (UDE, CCxDE, COMDE, TDE) are not "
                                "modelled",
                                n, v));
            }
            break;
        case 0x18:  // CCMR1, CCMR2: a capture from TRC (SMCR.TS's trigger) is not modelled
        case 0x1C:
            for (unsigned h = 0; h < 2; ++h) {
                if (((v >> (8 * h)) & 3u) == 3u) {
                    const unsigned ch = (r.addr - block().base == 0x18 ? 1 : 3) + h;
                    add(
                        fmt::format("{}_CCMR{}.CC{}S = 3 (input from TRC) is not modelled: no "
                                    "capture",
                                    n, ch < 3 ? 1 : 2, ch));
                }
            }
            break;
        case 0x44:  // BDTR
            if (v & 0x300u) {
                add(fmt::format("{}_BDTR.LOCK = {}: the write protection is not modelled", n,
                                (v >> 8) & 3u));
            }
            break;
        case 0x48:  // DCR
            if (v != 0) {
                add(n +
                    "_DCR: DMA bursts are not modelled; DMAR reaches the register at DBA alone");
            }
            break;
        default:
            break;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace chip
