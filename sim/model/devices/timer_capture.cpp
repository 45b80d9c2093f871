// Input capture on TIM1 to TIM4, channels 1 to 4.
//
// The inputs TI1..TI4 are the channels' pins (the pin-routing table); the timer hears each
// change of a pin's level that a channel uses, driven inputs included. Channel x captures
// from TIx with CCxS = 01, from its neighbour's input with CCxS = 10 (IC1 and IC2 from TI2 and
// TI1, IC3 and IC4 from TI4 and TI3); CCxS = 11 takes TRC, the slave-mode trigger: no capture
// (the write of CCxS = 11 is reported). CCxP selects
// the edge (0 rising, 1 falling) and is read at each edge, so a write of TIMx_CCER takes effect
// at once. With CCxE set, each selected edge (every 2nd, 4th or 8th with ICxPSC = 01, 10, 11)
// latches the counter value of that cycle into CCRx and sets CCxIF; CCxOF sets too when CCxIF
// already was. The prescaler's count restarts while CCxE is 0. A read of CCRx clears CCxIF.
// The input filter (ICxF) is not modelled: the write that makes a capture use a filtered
// input is reported. The encoder and slave modes, which take the same inputs, end the file.
#include <fmt/format.h>

#include "timer.h"

namespace chip {

namespace {

constexpr std::uint32_t kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20;  // register offsets

constexpr std::uint16_t ccif(unsigned ch) {
    return static_cast<std::uint16_t>(2u << ch);  // TIMx_SR CCxIF, bits 4:1
}
constexpr std::uint16_t ccof(unsigned ch) {
    return static_cast<std::uint16_t>(0x200u << ch);  // TIMx_SR CCxOF, bits 12:9
}

// The channel's half of TIMx_CCMRx: CCxS in bits 1:0, ICxPSC in 3:2, ICxF in 7:4.
unsigned half(const std::array<std::uint16_t, 2>& ccmr, unsigned ch) {
    return (ccmr[ch / 2] >> (8 * (ch % 2))) & 0xFFu;
}

// The input (0..3: TI1..TI4) that channel ch captures from, -1 for none.
int input_of(const std::array<std::uint16_t, 2>& ccmr, unsigned ch) {
    const unsigned ccs = half(ccmr, ch) & 3u;
    if (ccs == 1) return static_cast<int>(ch);
    if (ccs == 2) return static_cast<int>(ch ^ 1u);
    return -1;
}

// Channels whose capture is on (CCxE) from an input with its filter set (ICxF of that input).
unsigned filtered(const std::array<std::uint16_t, 2>& ccmr, std::uint16_t ccer) {
    unsigned mask = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const int ti = input_of(ccmr, ch);
        if (ti >= 0 && ((ccer >> (4 * ch)) & 1u) && (half(ccmr, unsigned(ti)) >> 4) != 0) {
            mask |= 1u << ch;
        }
    }
    return mask;
}

// A level as the input's Schmitt trigger takes it: a floating pin reads 0, as in GPIOx_IDR.
constexpr bool high(Level l) {
    return l == Level::High;
}

}  // namespace

void Timer::capture_config() {
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (chan_[ch].output || !((ccer_ >> (4 * ch)) & 1u)) ic_edges_[ch] = 0;
    }
}

// The timer listens to the pins of the inputs its channels use, and takes their levels then.
// A channel in input mode samples its own input in any case (Chip::timer_input).
void Timer::listen_inputs() {
    unsigned want = ~output_mask_ & 0xFu;
    if (encoder()) want |= 3u;  // TI1 and TI2
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (const int ti = input_of(ccmr_, ch); ti >= 0) want |= 1u << ti;
    }
    for (unsigned ti = 0; ti < 4; ++ti) {
        const auto bit = static_cast<std::uint8_t>(1u << ti);
        if (route_[ti] < 0 || ((want ^ listening_) & bit) == 0) continue;
        const Pin p = links().pins.route_pin(static_cast<unsigned>(route_[ti]));
        if (want & bit) {
            links().pins.listen(p, *this);
            tix_[ti] = links().pins.input(static_cast<unsigned>(route_[ti]));
        } else {
            links().pins.unlisten(p, *this);
        }
    }
    listening_ = static_cast<std::uint8_t>(want);
    if (const unsigned tr = trgi_input(); tr == 4 || tr == 5) want |= 1u;  // TRGI from TI1
    if (trgi_input() == 6) want |= 2u;                                     // from TI2
    const bool etr_wanted = etr_mask_ != 0 || trgi_input() == 7 || (smcr_ & 0x4000u);
    if (route_etr_ >= 0 && etr_wanted != etr_heard_) {  // ETRF: OCxCE, TRGI, external clock 2
        etr_heard_ = etr_wanted;
        const Pin p = links().pins.route_pin(static_cast<unsigned>(route_etr_));
        if (etr_heard_) {
            links().pins.listen(p, *this);
            etr_was_ = etrf();
            if (etr_was_ && etr_mask_ != 0) cleared_ = etr_mask_;
        } else {
            links().pins.unlisten(p, *this);
        }
    }
    if (route_bkin_ >= 0) {  // TIM1's break input, while BKE is set
        const Pin p = links().pins.route_pin(static_cast<unsigned>(route_bkin_));
        const bool want_bkin = bdtr_ & (1u << 12);
        if (want_bkin != bkin_heard_) {
            bkin_heard_ = want_bkin;
            if (want_bkin) {
                links().pins.listen(p, *this);
            } else {
                links().pins.unlisten(p, *this);
            }
        }
    }
}

bool Timer::etrf() const {
    if (route_etr_ < 0) return false;
    const bool etp = smcr_ & 0x8000u;  // TIMx_SMCR.ETP: ETR inverted
    return high(links().pins.input(static_cast<unsigned>(route_etr_))) != etp;
}

void Timer::pin_changed(Pin p, Level /*level*/) {
    if (etr_heard_ && links().pins.route_pin(static_cast<unsigned>(route_etr_)) == p &&
        etrf() != etr_was_) {
        etr_was_ = !etr_was_;
        if (etr_was_ && (etr_mask_ & ~cleared_) != 0) {
            sync(now());
            cleared_ = etr_mask_;  // OCxREF low until the next update event
            after_change();
        }
        if (trgi_input() == 7) trgi_edge(etr_was_);
        if ((smcr_ & 0x4000u) && etr_was_) external_step();  // external clock 2
    }
    if (route_bkin_ >= 0 && links().pins.route_pin(static_cast<unsigned>(route_bkin_)) == p) {
        sync(now());
        check_break();
        after_change();
    }
    for (unsigned ti = 0; ti < 4; ++ti) {
        if (route_[ti] < 0 || links().pins.route_pin(static_cast<unsigned>(route_[ti])) != p)
            continue;
        const bool was = high(tix_[ti]);
        tix_[ti] = links().pins.input(static_cast<unsigned>(route_[ti]));
        if (was == high(tix_[ti])) continue;
        // the captures of this edge first, then what it does to the counter: in PWM input
        // mode (reset mode from TI1FP1) CCR1 takes the period before the counter restarts
        for (unsigned ch = 0; ch < 4; ++ch) {
            if (input_of(ccmr_, ch) == static_cast<int>(ti)) input_edge(ch, !was);
        }
        if (ti < 2 && encoder()) encoder_edge(ti, !was);
        if (const unsigned tr = trgi_input(); tr != 0 && ti < 2) {
            const bool rising = !was;
            if (tr == 4 && ti == 0) trgi_edge(true);                           // TI1F_ED: each edge
            if (tr == 5 && ti == 0) trgi_edge(rising != bool(ccer_ & 0x2u));   // TI1FP1
            if (tr == 6 && ti == 1) trgi_edge(rising != bool(ccer_ & 0x20u));  // TI2FP2
        }
    }
}

void Timer::input_edge(unsigned ch, bool rising) {
    const unsigned ccer = ccer_ >> (4 * ch);
    if (!(ccer & 1u)) return;               // CCxE clear: no capture
    if (rising == bool(ccer & 2u)) return;  // not the edge CCxP selects
    const unsigned psc = (half(ccmr_, ch) >> 2) & 3u;
    if (++ic_edges_[ch] < (1u << psc)) return;  // ICxPSC: every 1, 2, 4 or 8 edges
    ic_edges_[ch] = 0;
    sync(now());  // the counter as it stands at this cycle
    if (sr_ & ccif(ch)) sr_ |= ccof(ch);
    sr_ |= ccif(ch);
    ccr_[ch] = ccr_act_[ch] = cnt_;
    after_change();
    if (ch == 0 && trgo_on_ && mms() == 3) trgo_pulse();  // TRGO: the compare pulse
}

std::uint16_t Timer::read_ccr(unsigned ch) {
    const std::uint16_t v = ccr_[ch];
    if (!chan_[ch].output && (sr_ & ccif(ch))) {
        sr_ &= static_cast<std::uint16_t>(~ccif(ch));
        lines();
    }
    return v;
}

// The write that turns on a capture from a filtered input is reported, once.
std::optional<std::string> Timer::unsupported(const Reg& r, std::uint32_t value) const {
    const std::uint32_t off = r.addr - block().base;
    // the registers with settings that may be named: CR1, CR2, SMCR, DIER, CCMR1-2, BDTR, DCR
    constexpr std::uint32_t kNoted = 0x0F | 0x30 << 2 | 0x3u << 17;
    std::optional<std::string> more;
    if (off < 0x80 && ((kNoted >> (off / 4)) & 1u)) more = notes(r, value);
    std::array<std::uint16_t, 2> ccmr = ccmr_;
    std::uint16_t ccer = ccer_;
    if (off == kCcmr1 || off == kCcmr2) {
        ccmr[off == kCcmr1 ? 0 : 1] = static_cast<std::uint16_t>(value);
    } else if (off == kCcer) {
        ccer = static_cast<std::uint16_t>(value);
    } else {
        return more;
    }
    const unsigned fresh = filtered(ccmr, ccer) & ~filtered(ccmr_, ccer_);
    std::string out;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (!((fresh >> ch) & 1u)) continue;
        const auto ti = static_cast<unsigned>(input_of(ccmr, ch));
        if (!out.empty()) out += "; ";
        out += fmt::format(
            "IC{}F = {} (TIMx_CCMR{} bits {}:{}): the input filter is not modelled, IC{} "
            "captures the unfiltered TI{}",
            ti + 1, half(ccmr, ti) >> 4, ti / 2 + 1, 8 * (ti % 2) + 7, 8 * (ti % 2) + 4, ch + 1,
            ti + 1);
    }
    if (more) out += (out.empty() ? "" : "; ") + *more;
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace chip

namespace chip {

// RM0008 table "Counting direction versus encoder signals": an edge of TI1FP1 (encoder modes
// 2, 3) counts down when it goes the way TI2FP2 stands (rising while TI2FP2 is high), up
// otherwise; an edge of TI2FP2 (modes 1, 3) counts up when it goes the way TI1FP1 stands. CCxP
// inverts TIx. The counter runs 0..ARR, wrapping with an update event each way; DIR shows the
// direction of the last count. The counter counts while CEN is set.
// One step of the counter that the encoder or an external clock made, up or down: the wrap
// with the repetition counter, the update event (unless UDIS; and with one_pulse, OPM stops the
// counter there), then the output channels whose CCRx the counter has reached: CCxIF set and
// OCxREF as the channel's mode gives (active, inactive, toggle). True when TRGO pulses at this
// step: the update (CR2.MMS = 010) or CC1's match (011).
bool Timer::count_step(bool up, bool one_pulse) {
    bool wrap = false;
    bool pulse = false;
    if (up) {
        wrap = cnt_ >= arr_act_;
        cnt_ = wrap ? 0 : static_cast<std::uint16_t>(cnt_ + 1);
    } else {
        wrap = cnt_ == 0;
        cnt_ = wrap ? arr_act_ : static_cast<std::uint16_t>(cnt_ - 1);
    }
    if (wrap && rep_ != 0) {
        --rep_;
    } else if (wrap) {
        rep_ = rcr_;
        if (!(cr1_ & 0x2u)) {  // UDIS
            load_shadows();
            sr_ |= 1u;  // UIF
            if (!up) cnt_ = arr_act_;
            pulse = trgo_on_ && mms() == 2;
        }
        if (one_pulse && (cr1_ & 0x8u)) cr1_ &= static_cast<std::uint16_t>(~1u);  // OPM
    }
    for (unsigned mask = output_mask_; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        if (cnt_ != ccr_act_[ch]) continue;
        sr_ |= ccif(ch);
        if (ch == 0 && trgo_on_ && mms() == 3) pulse = true;
        if (chan_[ch].mode == 1) ref_[ch] = true;
        if (chan_[ch].mode == 2) ref_[ch] = false;
        if (chan_[ch].mode == 3) ref_[ch] = !ref_[ch];
    }
    return pulse;
}

void Timer::encoder_edge(unsigned ti, bool rising) {
    const unsigned sms = smcr_ & 7u;
    if (!clocked_ || !(cr1_ & 1u) || !((sms >> (ti ^ 1u)) & 1u)) return;  // CEN
    const bool fp1 = high(tix_[0]) != bool(ccer_ & 0x2u);
    const bool fp2 = high(tix_[1]) != bool(ccer_ & 0x20u);
    const bool edge_up = rising != bool(ccer_ & (ti == 0 ? 0x2u : 0x20u));  // TIxFPx rising
    const bool up = ti == 0 ? edge_up != fp2 : edge_up == fp1;
    sync(now());
    if (up) {
        cr1_ &= static_cast<std::uint16_t>(~(1u << 4));  // DIR
    } else {
        cr1_ |= 1u << 4;
    }
    const bool pulse = count_step(up, false);  // TRGO pulses at this count
    after_change();
    if (pulse) trgo_pulse();
}

}  // namespace chip

namespace chip {

// The slave modes (RM0008 14.3.14, 15.3.14): SMCR.SMS 100 reset, 101 gated, 110 trigger, 111
// external clock 1, from TRGI as SMCR.TS selects it (000-011 ITR0-3: the TRGO of the timer the
// board links there; 100 TI1F_ED: each edge of TI1; 101 TI1FP1, 110 TI2FP2: CCxP inverts; 111
// ETRF: ETP inverts). TRGI acts at the cycle of its edge, an ITR's at the cycle of its master's
// event (the input stage's resynchronisation delay is not modelled); each active edge sets TIF.
//  - reset: a rising edge restarts the counter as UG does (an update event, UIF unless URS);
//  - gated: the counter clock runs while TRGI is high (TIF at each start and stop);
//  - trigger: a rising edge sets CEN;
//  - external clock 1: the counter counts TRGI's rising edges, every (PSC + 1)-th one.
// SMCR.ECE (external clock mode 2) counts ETRF's rising edges the same way.
unsigned Timer::trgi_input() const {
    if ((smcr_ & 7u) < 4) return 0;
    const unsigned ts = (smcr_ >> 4) & 7u;
    if (ts >= 4) return ts;
    return itr_[ts] != nullptr ? 8 + ts : 0;  // an ITR no timer drives: nothing
}

// ITRx follows the master's TRGO (while TRGI selects it): at each of its changes, at now().
void Timer::itr_input(unsigned itr, bool level) {
    if (itr_level_[itr] == level) return;
    itr_level_[itr] = level;
    if (trgi_input() == 8 + itr) trgi_edge(level);
}

bool Timer::trgi_level() const {
    switch (trgi_input()) {
        case 5:
            return high(tix_[0]) != bool(ccer_ & 0x2u);
        case 6:
            return high(tix_[1]) != bool(ccer_ & 0x20u);
        case 7:
            return etrf();
        case 8:
        case 9:
        case 10:
        case 11:
            return itr_level_[trgi_input() - 8];
        default:
            return high(tix_[0]);
    }
}

void Timer::slave_config() {
    // TRGI from an ITR: the master's TRGO tells this timer its changes while it selects it
    const int want = trgi_input() >= 8 ? static_cast<int>(trgi_input() - 8) : -1;
    if (want != itr_heard_) {
        for (const int i : {itr_heard_, want}) {
            if (i < 0) continue;
            Timer& m = *itr_[static_cast<unsigned>(i)];
            m.sync(now());
            itr_level_[static_cast<unsigned>(i)] = m.trgo_listen(*this, i == want);
            m.masks();
            m.reschedule();
        }
        itr_heard_ = want;
    }
    const unsigned sms = smcr_ & 7u;
    const bool ext = (trgi_input() != 0 && sms == 7) || (smcr_ & 0x4000u);
    gate_ = trgi_input() != 0 && sms == 5 && trgi_level();
    no_ck_int_ = encoder() || ext || (trgi_input() != 0 && sms == 5 && !gate_);
    if (!ext) ext_pc_ = 0;
}

void Timer::trgi_edge(bool rising) {
    const unsigned sms = smcr_ & 7u;
    sync(now());
    if (sms == 5) {  // gated: the level counts
        const bool open = trgi_level();
        if (open == gate_) return;
        gate_ = open;
        no_ck_int_ = !open;
        sr_ |= 1u << 6;  // TIF
        after_change();
        return;
    }
    if (!rising) return;
    if (sms == 4) {
        update_event();
    } else if (sms == 6) {
        cr1_ |= 1u;  // CEN
    } else if (sms == 7) {
        sr_ |= 1u << 6;
        after_change();
        external_step();
        return;
    }
    sr_ |= 1u << 6;  // TIF
    after_change();
}

// One external clock edge: the prescaler counts it; every (PSC + 1)-th steps the counter as the
// internal clock would, up or down by DIR, with its update and compare events.
void Timer::external_step() {
    if (!clocked_ || !(cr1_ & 1u)) return;  // CEN
    if (++ext_pc_ <= psc_act_) return;
    ext_pc_ = 0;
    sync(now());
    const bool pulse = count_step(!(cr1_ & (1u << 4)), true);  // TRGO pulses at this count
    after_change();
    if (pulse) trgo_pulse();
}

}  // namespace chip
