// TIM1 to TIM4: time base, update and compare events, status flags, interrupt request lines,
// the channel outputs and the sampled channel inputs.
//
// Nothing here steps cycle by cycle. A running timer keeps an anchor: the cycle edge0 of the
// last counter-clock (CK_INT) edge accounted for, with the prescaler count pc and the counter
// value cnt at that edge. CK_INT edges fall on edge0 + k*j (k = HCLK cycles per timer-clock
// cycle); the counter steps on every (PSC+1)-th edge. Between two events the counter runs
// through its periods by arithmetic, so any cycle's value is computed. The timer schedules
// only the steps that change a register or a line (a flag that sets, a shadow that loads,
// one-pulse mode, a compare match in an active/inactive/toggle mode): the events.
//
// A PWM output is a function of the counter: its edges fall on the compare and the wrap
// steps. They are made by the same arithmetic, not as events (the timer is a lazy source of
// the pins): each at its cycle, when the pins need them (before any other pin change, and when
// the model is brought to a cycle), and only one by one while edges are recorded.
#include "timer.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace chip {

namespace {

enum RegId : std::uint16_t {
    CR1,
    DIER,
    SR,
    EGR,
    CCMR1,
    CCMR2,
    CCER,
    CNT,
    PSC,
    ARR,
    CCR,
    BDTR,
    CR2,
    SMCR,
    RCR,
    DCR,
    DMAR
};

// TIMx_CR1
constexpr std::uint16_t CEN = 1u << 0;
constexpr std::uint16_t UDIS = 1u << 1;
constexpr std::uint16_t URS = 1u << 2;
constexpr std::uint16_t OPM = 1u << 3;
constexpr std::uint16_t DIR = 1u << 4;
constexpr unsigned CMS_SHIFT = 5;  // bits 6:5
constexpr std::uint16_t ARPE = 1u << 7;
constexpr std::uint16_t CR1_RW = 0x03FF;

// TIMx_SR / TIMx_DIER / TIMx_EGR share bit positions for the events.
constexpr std::uint16_t UIF = 1u << 0;
constexpr std::uint16_t CCIF_ALL = 0x1Eu;  // CC1IF..CC4IF, bits 4:1
constexpr std::uint16_t COMIF = 1u << 5;   // TIM1 only
constexpr std::uint16_t TIF = 1u << 6;
constexpr std::uint16_t BIF = 1u << 7;  // TIM1 only
constexpr std::uint16_t SR_GP = 0x1E5F;
constexpr std::uint16_t SR_ADV = 0x1EFF;
constexpr std::uint16_t DIER_GP = 0x5F5F;
constexpr std::uint16_t DIER_ADV = 0x7FFF;
constexpr std::uint16_t CCER_GP = 0x3333;
constexpr std::uint16_t CCER_ADV = 0x3FFF;
constexpr std::uint16_t MOE = 1u << 15;
constexpr std::uint16_t AOE = 1u << 14;
constexpr std::uint16_t CR2_GP = 0x00F8, CR2_ADV = 0x7FFD;

// Interrupt outputs, in irq_outputs() order
enum Output : unsigned { BRK, UP, TRG_COM, CC };  // advanced; general-purpose: output 0

}  // namespace

std::vector<const char*> Timer::irq_outputs() const {
    if (advanced_) return {"BRK", "UP", "TRG_COM", "CC"};
    return {"IRQ"};
}

// The channels drive low after reset; TIM1's are not driven (Z) while MOE is clear. The
// inputs (BKIN, ETR) never take their pins.
std::vector<PinSignal> Timer::pin_signals() const {
    const Level idle = advanced_ ? Level::Z : Level::Low;
    std::vector<PinSignal> sig = {
        {"CH1", true, idle}, {"CH2", true, idle}, {"CH3", true, idle}, {"CH4", true, idle}};
    if (advanced_) {
        sig.push_back({"CH1N", true, Level::Z});
        sig.push_back({"CH2N", true, Level::Z});
        sig.push_back({"CH3N", true, Level::Z});
        sig.push_back({"BKIN", false, Level::Z, true});
    }
    sig.push_back({"ETR", false, Level::Z, true});
    return sig;
}

// 16-bit registers; the chip accepts half-word and word accesses to them (a word reads the
// upper half as 0, its write to the upper half is ignored), not bytes.
std::vector<RegDesc> Timer::registers() const {
    constexpr std::uint8_t w = kHalf | kWord;
    std::vector<RegDesc> regs = {
        {0x00, 2, CR1, 0, "CR1", w},     {0x0C, 2, DIER, 0, "DIER", w},
        {0x10, 2, SR, 0, "SR", w},       {0x14, 2, EGR, 0, "EGR", w},
        {0x18, 2, CCMR1, 0, "CCMR1", w}, {0x1C, 2, CCMR2, 0, "CCMR2", w},
        {0x20, 2, CCER, 0, "CCER", w},   {0x24, 2, CNT, 0, "CNT", w},
        {0x28, 2, PSC, 0, "PSC", w},     {0x2C, 2, ARR, 0, "ARR", w},
        {0x34, 2, CCR, 0, "CCR1", w},    {0x38, 2, CCR, 1, "CCR2", w},
        {0x3C, 2, CCR, 2, "CCR3", w},    {0x40, 2, CCR, 3, "CCR4", w},
    };
    regs.push_back({0x04, 2, CR2, 0, "CR2", w});
    regs.push_back({0x08, 2, SMCR, 0, "SMCR", w});
    regs.push_back({0x48, 2, DCR, 0, "DCR", w});
    regs.push_back({0x4C, 2, DMAR, 0, "DMAR", w});
    // TIM1's repetition and break registers
    if (advanced_) {
        regs.push_back({0x30, 2, RCR, 0, "RCR", w});
        regs.push_back({0x44, 2, BDTR, 0, "BDTR", w});
    }
    return regs;
}

void Timer::connected() {
    for (unsigned ch = 0; ch < 4; ++ch) route_[ch] = oroute_[ch] = route(ch);
    if (advanced_) {
        for (unsigned ch = 0; ch < 3; ++ch) oroute_[4 + ch] = route(4 + ch);
        route_bkin_ = route(7);
        route_etr_ = route(8);
    } else {
        route_etr_ = route(4);
    }
    links().clocks.listen(*this);
    lazy_id_ = links().pins.add_lazy(*this);
}

void Timer::reset() {
    cr1_ = dier_ = sr_ = ccer_ = cnt_ = psc_ = arr_ = bdtr_ = 0;
    cms_ = 0;
    encoder_ = no_ck_int_ = gate_ = etr_was_ = false;
    ext_pc_ = 0;
    cr2_ = smcr_ = dcr_ = ccer_act_ = 0;
    ccmr_act_ = {};
    rcr_ = rep_ = 0;
    olevel_.fill(Level::Z);  // OC1N-OC3N (OC1-OC4 are out_)
    pend_at_.fill(kNever);
    pend_lv_ = {};
    dt_ref_ = dt_on_ = {};
    pend_next_ = step_next_ = kNever;
    moe_off_at_ = 0;
    comp_mask_ = 0;
    bkin_was_ = bkin_heard_ = etr_heard_ = false;
    etr_mask_ = cleared_ = 0;
    ccmr_ = {};
    ccr_ = ccr_act_ = {};
    psc_act_ = 0;
    // TIMx_ARR resets to 0xFFFF. Programs that start a timer without ever writing ARR count on
    // boards of this family, which a reset value of 0 (the counter blocked while ARR is 0) would
    // forbid. The reference manuals of later parts print 0xFFFF for the same timer (RM0367,
    // TIM21/22); some older manuals print 0x0000 (RM0090 Rev 4), which the boards contradict.
    arr_ = arr_act_ = 0xFFFF;
    pc_ = 0;
    edge0_ = 0;
    k_ = 1;
    clocked_ = running_ = false;
    chan_ = {};
    output_mask_ = 0xF;
    pwm_mask_ = sticky_mask_ = lazy_mask_ = heard_mask_ = listening_ = 0;
    ref_ = {};
    out_.fill(Level::Low);
    tix_.fill(Level::Z);
    ic_edges_ = {};
    next_ = kNever;
    // TRGI no longer selects an ITR (the masters keep their own state; their reset leaves the
    // links to their slaves)
    if (itr_heard_ >= 0) itr_[static_cast<unsigned>(itr_heard_)]->trgo_listen(*this, false);
    itr_heard_ = -1;
    itr_level_ = {};
    trgo_ = false;
    schedule(kNever, kNever);
}

// RM0008 table "TIMx internal trigger connection" (the board's links): TRGO of the master to
// ITRx of the slave.
void Timer::link_trigger(Timer& master, std::string_view output, Timer& slave,
                         std::string_view input) {
    if (output != "TRGO" || input.size() != 4 || input.substr(0, 3) != "ITR" || input[3] < '0' ||
        input[3] > '3') {
        throw std::invalid_argument("a timer links TRGO to ITR0..ITR3, not " + std::string(output) +
                                    " to " + std::string(input));
    }
    const auto itr = static_cast<unsigned>(input[3] - '0');
    slave.itr_[itr] = &master;
    master.trgo_to_.push_back({&slave, itr, false});
}

// TRGO as a level: 001 CNT_EN (CEN, and the gate in gated mode), 100-111 OC1REF-OC4REF.
bool Timer::trgo_level() const {
    const unsigned m = mms();
    if (m == 1) return (cr1_ & CEN) != 0 && ((smcr_ & 7u) != 5 || trgi_input() == 0 || gate_);
    if (m >= 4) return ref_[m - 4];
    return false;
}

// A slave's TRGI takes (on) or leaves this TRGO: the master's wraps and matches that move it
// become events while one listens. The level now, for the slave's ITR input.
bool Timer::trgo_listen(const Timer& slave, bool on) {
    trgo_on_ = false;
    for (TrgoLink& l : trgo_to_) {
        if (l.slave == &slave) l.heard = on;
        trgo_on_ = trgo_on_ || l.heard;
    }
    trgo_ = trgo_level();
    return trgo_;
}

// A pulse of TRGO (UG, an update event, a compare pulse) at now(): the slaves see it rise and
// fall at this cycle.
void Timer::trgo_pulse() {
    for (const TrgoLink& l : trgo_to_) {
        if (!l.heard) continue;
        l.slave->itr_input(l.itr, true);
        l.slave->itr_input(l.itr, false);
    }
}

void Timer::trgo_check() {
    const unsigned m = mms();
    if (m != 1 && m < 4) return;
    const bool level = trgo_level();
    if (level == trgo_) return;
    trgo_ = level;
    for (const TrgoLink& l : trgo_to_) {
        if (l.heard) l.slave->itr_input(l.itr, level);
    }
}

bool Timer::down() const {
    return cr1_ & DIR;
}

// Counter value after which counting up wraps to 0: ARR, or 0xFFFF when the counter already
// lies above ARR (it then runs to the end of its range).
unsigned Timer::top() const {
    return cnt_ <= arr_act_ ? arr_act_ : 0xFFFFu;
}

// line_event() of a centre-aligned counter: the first flag-setting match or wrap.
std::uint64_t Timer::centre_line_event(unsigned waiting) const {
    const std::uint64_t wrap = centre_steps_to_wrap();
    std::uint64_t best = kNever;
    if ((waiting & UIF) && !(cr1_ & UDIS)) best = wrap;
    for (unsigned mask = (waiting >> 1) & output_mask_; mask != 0; mask &= mask - 1) {
        const unsigned v = ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))];
        std::uint64_t steps = wrap;  // at the latest, ask again after the update
        if (centre()) {
            steps = std::min(steps, centre_steps_to(v, flag_dirs()));
        } else if (!down() && v > cnt_) {  // beyond ARR, counting up to 0xFFFF
            steps = std::min<std::uint64_t>(steps, v - cnt_);
        } else if (down() && v < cnt_) {  // beyond ARR, counting down to 0
            steps = cnt_ - v;
        }
        best = std::min(best, steps);
    }
    return best == kNever ? kNever : step_cycle(best);
}

// Steps to the next overflow or underflow of a centre-aligned counter.
std::uint64_t Timer::centre_steps_to_wrap() const {
    if (centre()) {
        const std::uint32_t o = phase();
        return o < arr_act_ ? arr_act_ - o : 2 * std::uint64_t{arr_act_} - o;
    }
    if (cr1_ & DIR) return cnt_;  // beyond ARR counting down: to 0
    return std::uint64_t{top()} - cnt_ + 1;
}

// The first match among the channels of mask that is an event: any match of a sticky channel,
// the matches of the directions CMS gives for a flag.
std::uint64_t Timer::centre_matches(unsigned mask) const {
    std::uint64_t best = kNever;
    for (; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        const unsigned dirs = (sticky_mask_ >> ch) & 1u ? 3u : flag_dirs();
        best = std::min(best, centre_steps_to(ccr_act_[ch], dirs));
    }
    return best;
}

std::uint32_t Timer::phase() const {
    const std::uint32_t a = arr_act_;
    if (!(cr1_ & DIR)) return cnt_;
    return cnt_ == 0 ? 0 : 2 * a - cnt_;
}

// The counter at phase o: counting down from ARR (o = ARR) to 1, up from 0 to ARR - 1.
void Timer::set_phase(std::uint32_t o) {
    const std::uint32_t a = arr_act_;
    cnt_ = static_cast<std::uint16_t>(o <= a ? o : 2 * a - o);
    cr1_ = static_cast<std::uint16_t>(o >= a ? (cr1_ | DIR) : (cr1_ & ~DIR));
}

std::uint16_t Timer::centre_position(std::uint64_t steps) const {
    const std::uint64_t o = (phase() + steps) % (2 * std::uint64_t{arr_act_});
    return static_cast<std::uint16_t>(o <= arr_act_ ? o : 2 * std::uint64_t{arr_act_} - o);
}

void Timer::place(std::uint64_t steps) {
    if (cms_ == 0) [[likely]] {
        cnt_ = position(steps);
        return;
    }
    if (centre()) {
        const std::uint64_t n = 2 * std::uint64_t{arr_act_};
        set_phase(static_cast<std::uint32_t>((phase() + steps) % n));
        return;
    }
    cnt_ = position(steps);
    // centre-aligned beyond ARR, counting down: reaching 0 turns it up
    if (cms_ != 0 && cnt_ == 0) cr1_ &= static_cast<std::uint16_t>(~DIR);
}

// One step of a centre-aligned counter; true at an overflow (reaching ARR counting up) or an
// underflow (reaching 0 counting down). up: the step counted up. Beyond ARR (ARR lowered under
// the counter) it counts in its direction to 0, through 0xFFFF counting up.
bool Timer::centre_step(bool& up) {
    if (cnt_ > arr_act_) {
        if (cr1_ & DIR) {
            up = false;
            if (--cnt_ != 0) return false;
            cr1_ &= static_cast<std::uint16_t>(~DIR);
            return true;
        }
        up = true;
        return ++cnt_ == 0;
    }
    const std::uint32_t o = (phase() + 1) % (2 * std::uint32_t{arr_act_});
    set_phase(o);
    up = o != 0 && o <= arr_act_;
    return o == 0 || o == arr_act_;
}

// Steps from the anchor of a centre-aligned counter within 0..ARR to the first step that
// brings it to value counting up (dirs bit 0) or down (bit 1); kNever when none does.
std::uint64_t Timer::centre_steps_to(unsigned value, unsigned dirs) const {
    const std::uint32_t a = arr_act_;
    if (value > a) return kNever;
    const std::uint64_t n = 2 * std::uint64_t{a};
    const std::uint32_t o = phase();
    const auto dist = [&](std::uint64_t off) { return off > o ? off - o : off + n - o; };
    std::uint64_t best = kNever;
    if ((dirs & 1u) && value != 0) best = dist(value);  // counting up, at o = value
    if ((dirs & 2u) && value != a) best = std::min(best, dist((n - value) % n));  // down
    return best;
}

// Counter steps from the anchor to the next overflow or underflow.
inline std::uint64_t Timer::steps_to_wrap() const {
    if (cms_ != 0) [[unlikely]] {
        return centre_steps_to_wrap();
    }
    return down() ? (std::uint64_t{cnt_} + 1) : (std::uint64_t{top()} - cnt_ + 1);
}

// Cycle of the counter step `steps` steps after the anchor.
inline std::uint64_t Timer::step_cycle(std::uint64_t steps) const {
    return edge0_ + k_ * ((std::uint64_t{psc_act_} + 1) * steps - pc_);
}

// Counter steps from the anchor to the first step at which the counter holds value; kNever
// when it never does (above ARR, or behind a wrap at 0xFFFF, which is an event).
std::uint64_t Timer::steps_to(unsigned value) const {
    if (cms_ != 0 && centre()) [[unlikely]] {
        return centre_steps_to(value, 3);
    }
    const std::uint64_t n = std::uint64_t{arr_act_} + 1;
    if (!down()) {
        if (cnt_ > arr_act_) return value > cnt_ ? value - cnt_ : kNever;
        if (value > arr_act_) return kNever;
        return value > cnt_ ? value - cnt_ : n - cnt_ + value;
    }
    if (value < cnt_) return cnt_ - value;
    if (value > arr_act_) return kNever;
    return std::uint64_t{cnt_} + 1 + (arr_act_ - value);
}

// Whole counter steps from the anchor to cycle.
std::uint64_t Timer::steps_until(std::uint64_t cycle) const {
    if (cycle <= edge0_) return 0;
    return (pc_ + (cycle - edge0_) / k_) / (std::uint64_t{psc_act_} + 1);
}

// Counter value `steps` steps after the anchor, wraps included. The registers in force stay
// as they are over those steps: a wrap that loads a shadow or stops the counter is an event,
// and the counter does not pass an event.
inline std::uint16_t Timer::position(std::uint64_t steps) const {
    const std::uint64_t n = std::uint64_t{arr_act_} + 1;
    if (cms_ != 0 && centre()) [[unlikely]] {
        return centre_position(steps);
    }
    if (!down()) {
        const std::uint64_t v = cnt_ + steps;
        if (cnt_ > arr_act_ || v <= arr_act_) return static_cast<std::uint16_t>(v);
        return static_cast<std::uint16_t>(v < 2 * n ? v - n : v % n);
    }
    if (steps <= cnt_) return static_cast<std::uint16_t>(cnt_ - steps);
    const std::uint64_t r = steps - cnt_ - 1;  // steps after the first reload
    return static_cast<std::uint16_t>(arr_act_ - (r < n ? r : r % n));
}

void Timer::load_shadows() {
    psc_act_ = psc_;
    arr_act_ = arr_;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (chan_[ch].preload) ccr_act_[ch] = ccr_[ch];
    }
}

// No shadow register waits for the next update to take a new value, so every period runs
// with the registers in force now.
bool Timer::shadows_loaded() const {
    if (cr1_ & UDIS) return true;
    if (psc_ != psc_act_ || arr_ != arr_act_) return false;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (chan_[ch].preload && ccr_[ch] != ccr_act_[ch]) return false;
    }
    return true;
}

std::uint16_t Timer::count_at(std::uint64_t cycle) const {
    if (!running_) return cnt_;
    return position(steps_until(cycle));
}

// The anchor brought to cycle (no event lies in between: the scheduler ran them).
inline void Timer::move_anchor(std::uint64_t cycle) {
    if (!running_ || cycle <= edge0_) return;
    const std::uint64_t ticks = (cycle - edge0_) / k_;
    if (ticks == 0) return;
    const std::uint64_t total = pc_ + ticks;
    const std::uint64_t div = std::uint64_t{psc_act_} + 1;
    if (cms_ == 0) {
        cnt_ = position(total / div);
    } else {
        place(total / div);
    }
    edge0_ += ticks * k_;
    pc_ = static_cast<std::uint32_t>(total % div);
}

// The timer brought to cycle, before a change from outside: the PWM edges up to then made.
inline void Timer::sync_here(std::uint64_t cycle) {
    links().pins.flush(cycle);
    move_anchor(cycle);
}

void Timer::sync(std::uint64_t cycle) {
    sync_here(cycle);
}

std::uint64_t Timer::next_update() const {
    if (!running_ || (cr1_ & UDIS)) return kNever;
    const std::uint64_t span0 = cms_ != 0 ? arr_act_ : std::uint64_t{arr_act_} + 1;
    const std::uint64_t at = step_cycle(steps_to_wrap() + rep_ * span0);
    if (at > now()) return at;
    // The anchor lies periods behind now (wraps that change nothing are no events).
    const std::uint64_t span = cms_ != 0 ? arr_act_ : std::uint64_t{arr_act_} + 1;
    const std::uint64_t period = span * (rcr_ + 1u) * (std::uint64_t{psc_act_} + 1) * k_;
    return at + ((now() - at) / period + 1) * period;
}

// Earliest cycle at which an event of the timer can raise its interrupt line: the next step
// that sets a flag whose interrupt is enabled and which is not set yet. Only updates and
// compare matches set flags by themselves. A match beyond the next update is answered with
// the update's cycle, from where the question is asked again.
std::uint64_t Timer::line_event() const {
    if (!running_) return kNever;
    const unsigned waiting = dier_ & ~sr_ & (UIF | CCIF_ALL);
    if (waiting == 0) return kNever;
    if (cms_ != 0) [[unlikely]] {
        return centre_line_event(waiting);
    }
    const std::uint64_t wrap = steps_to_wrap();
    std::uint64_t best = kNever;
    if ((waiting & UIF) && !(cr1_ & UDIS)) best = wrap;
    const bool dn = down();
    const unsigned hi = top();
    for (unsigned mask = (waiting >> 1) & output_mask_; mask != 0; mask &= mask - 1) {
        const unsigned v = ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))];
        std::uint64_t steps = wrap;  // at the latest, ask again after the update
        if (!dn && v > cnt_ && v <= hi) steps = v - cnt_;
        if (dn && v < cnt_) steps = cnt_ - v;
        best = std::min(best, steps);
    }
    return best == kNever ? kNever : step_cycle(best);
}

inline void Timer::after_change_here() {
    const bool was = running_;
    // the internal clock counts, unless the encoder's edges step the counter
    running_ = clocked_ && (cr1_ & CEN) && arr_act_ != 0 && !no_ck_int_;
    if (running_ && !was) edge0_ = now();  // first CK_INT edge at now + k
    outputs(output_mask_);
    lines();
    reschedule();
    if (trgo_on_) [[unlikely]] {
        trgo_check();
    }
}

void Timer::after_change() {
    after_change_here();
}

std::uint32_t Timer::read(const Reg& r) {
    if (r.id == CCR) return read_ccr(r.index);
    if (r.id == CR1 || r.id == SR || r.id == CNT) sync_here(now());
    return peek(r);
}

std::uint32_t Timer::peek(const Reg& r) const {
    switch (r.id) {
        case CR1:
            if (centre() && running_) {  // DIR as the counter runs now
                const std::uint64_t n = 2 * std::uint64_t{arr_act_};
                const bool dn = (phase() + steps_until(now())) % n >= arr_act_;
                return dn ? (cr1_ | DIR) : (cr1_ & ~DIR);
            }
            return cr1_;
        case DIER:
            return dier_;
        case SR:
            return sr_;
        case CCMR1:
            return ccmr_[0];
        case CCMR2:
            return ccmr_[1];
        case CCER:
            return ccer_;
        case CNT:
            return count_at(now());
        case PSC:
            return psc_;
        case ARR:
            return arr_;
        case CCR:
            return ccr_[r.index];
        case BDTR:
            return bdtr_;
        case CR2:
            return cr2_;
        case SMCR:
            return smcr_;
        case RCR:
            return rcr_;
        case DCR:
            return dcr_;
        case DMAR:
            return peek_dmar(r);
        default:
            return 0;  // TIMx_EGR reads 0
    }
}

void Timer::update_event() {
    // UG: counter and prescaler restart; unless UDIS, the shadows load and (unless URS) UIF sets.
    if (!(cr1_ & UDIS)) {
        load_shadows();
        if (!(cr1_ & URS)) sr_ |= UIF;
        cleared_ = etr_mask_ != 0 && etrf() ? etr_mask_ : 0;
    }
    rep_ = rcr_;
    // TRGO: 000 on UG (and a reset-mode trigger), 010 on the update event it makes
    if (trgo_on_ && (mms() == 0 || (mms() == 2 && !(cr1_ & UDIS)))) trgo_pulse();
    if (cms_ != 0) {
        cnt_ = 0;  // centre-aligned: cleared, counting up
        cr1_ &= static_cast<std::uint16_t>(~DIR);
    } else {
        cnt_ = down() ? arr_act_ : 0;
    }
    pc_ = 0;
    edge0_ = now();
}

void Timer::write(const Reg& r, std::uint32_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    if (r.id == DMAR) {
        write_dmar(r, v);
        return;
    }
    sync_here(now());
    switch (r.id) {
        case CR1: {
            // DIR is read-only in the centre-aligned modes: the counter sets it
            const std::uint16_t dir = cr1_ & DIR;
            cr1_ = v & CR1_RW;
            cms_ = static_cast<std::uint8_t>((cr1_ >> CMS_SHIFT) & 3u);
            // and in the encoder modes
            if (cms_ != 0 || encoder()) cr1_ = static_cast<std::uint16_t>((cr1_ & ~DIR) | dir);
            break;
        }
        case DIER:
            dier_ = v & (advanced_ ? DIER_ADV : DIER_GP);
            break;
        case SR:
            sr_ &= v;  // rc_w0: a 0 clears its flag, a 1 leaves it as it is
            break;
        case EGR:
            if (v & 1u) update_event();
            for (unsigned ch = 0; ch < 4; ++ch) {
                if (!(v & (2u << ch))) continue;
                const auto flag = static_cast<std::uint16_t>(2u << ch);
                if (!chan_[ch].output) {  // input capture: CNT into CCRx, overcapture
                    if (sr_ & flag) sr_ |= static_cast<std::uint16_t>(0x200u << ch);
                    ccr_[ch] = ccr_act_[ch] = cnt_;
                }
                sr_ |= flag;
                if (ch == 0 && trgo_on_ && mms() == 3) trgo_pulse();
            }
            if (v & TIF) sr_ |= TIF;
            if (advanced_ && (v & COMIF)) com_event();
            if (advanced_ && (v & BIF)) {
                sr_ |= BIF;
                if (bdtr_ & MOE) moe_off();  // a break disables the outputs
            }
            break;
        case CCMR1:
        case CCMR2:
            // A channel leaving PWM mode keeps OCxREF as it stands now: its level at this
            // counter value, whatever events came before.
            for (unsigned mask = pwm_mask_; mask != 0; mask &= mask - 1) {
                level_of(static_cast<unsigned>(__builtin_ctz(mask)));
            }
            ccmr_[r.id == CCMR1 ? 0 : 1] = v;
            break;
        case CCER:
            ccer_ = v & (advanced_ ? CCER_ADV : CCER_GP);
            break;
        case CNT:
            cnt_ = v;
            break;
        case PSC:
            psc_ = v;  // buffered: in force from the next update event
            break;
        case ARR:
            arr_ = v;
            if (!(cr1_ & ARPE)) arr_act_ = v;
            break;
        case CCR:
            if (!chan_[r.index].output) break;  // read-only in input capture
            ccr_[r.index] = v;
            if (!chan_[r.index].preload) ccr_act_[r.index] = v;
            break;
        case BDTR: {
            const bool was = bdtr_ & MOE;
            bdtr_ = v;
            if (break_active()) bdtr_ &= static_cast<std::uint16_t>(~MOE);  // held off
            if (was && !(bdtr_ & MOE)) moe_off_at_ = now();
            break;
        }
        case CR2:
            cr2_ = v & (advanced_ ? CR2_ADV : CR2_GP);
            break;
        case SMCR:
            smcr_ = v & 0xFFF7;
            encoder_ = encoder();
            break;
        case RCR:
            rcr_ = static_cast<std::uint8_t>(v);  // buffered: in force from the next update
            break;
        case DCR:
            dcr_ = v & 0x1F1F;
            break;
        default:
            break;
    }
    if (r.id == CCMR1 || r.id == CCMR2 || r.id == CCER || r.id == BDTR || r.id == EGR ||
        r.id == CR2 || r.id == SMCR) {
        ccer_act_ = ccer_in_force(ccer_);
        ccmr_act_ = {ccmr_in_force(0, ccmr_[0]), ccmr_in_force(1, ccmr_[1])};
        config();
    }
    if (r.id == BDTR) check_break();
    after_change_here();
}

void Timer::config() {
    const bool moe = !advanced_ || (bdtr_ & MOE);
    for (unsigned ch = 0; ch < 4; ++ch) {
        Channel& c = chan_[ch];
        const unsigned half = ccmr_act_[ch / 2] >> (8 * (ch % 2));
        c.output = (half & 3u) == 0;
        c.preload = (half >> 3) & 1u;
        c.mode = static_cast<std::uint8_t>((half >> 4) & 7u);
        c.visible = c.output && ((ccer_act_ >> (4 * ch)) & 1u) && moe;
        c.inverted = (ccer_act_ >> (4 * ch + 1)) & 1u;
    }
    etr_mask_ = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const unsigned half = ccmr_act_[ch / 2] >> (8 * (ch % 2));
        if (chan_[ch].output && (half & 0x80u)) etr_mask_ |= static_cast<std::uint8_t>(1u << ch);
    }
    cleared_ &= etr_mask_;
    comp_mask_ = 0;
    if (advanced_) {
        for (unsigned ch = 0; ch < 4; ++ch) {
            if (!comp_channel(ch)) {
                if (ch < 3) {
                    dt_on_[ch] = false;
                    pend(4 + ch, Level::Z, now());  // OCxN not driven
                }
                pend_at_[ch] = kNever;
                continue;
            }
            comp_mask_ |= static_cast<std::uint8_t>(1u << ch);
            chan_[ch].visible = false;  // not the plain path's
        }
    }
    masks();
    listen_inputs();
    capture_config();
    slave_config();
}

void Timer::masks() {
    output_mask_ = pwm_mask_ = sticky_mask_ = lazy_mask_ = heard_mask_ = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const Channel& c = chan_[ch];
        if (!c.output) continue;
        const auto bit = static_cast<std::uint8_t>(1u << ch);
        output_mask_ |= bit;
        if (c.mode >= 6) pwm_mask_ |= bit;
        if (comp_mask_ & bit) {  // its outputs follow OCxREF step by step: events
            if (c.mode >= 1) sticky_mask_ |= bit;
            if (c.mode >= 6) heard_mask_ |= bit;
            continue;
        }
        // Active, inactive or toggle on match move OCxREF at each match: events. A driven PWM
        // output's edges are arithmetic, unless somebody listens to its pin: then they are
        // events, so that what hears them comes at their cycle.
        const bool pwm_edges = c.mode >= 6 && c.visible && route_[ch] >= 0;
        // OCxCE: ETRF may clear OCxREF at any cycle, so its edges are events too
        // and so are those of the OCxREF that TRGO follows while a slave listens
        const bool trgo_ref = trgo_on_ && mms() == 4 + ch && c.mode >= 6;
        const bool heard =
            (pwm_edges &&
             ((etr_mask_ & bit) || links().pins.listened(static_cast<unsigned>(route_[ch])))) ||
            trgo_ref;
        if ((c.mode >= 1 && c.mode <= 3) || heard) sticky_mask_ |= bit;
        if (heard) heard_mask_ |= bit;
        if (pwm_edges && !heard) lazy_mask_ |= bit;
    }
}

void Timer::listening_changed() {
    sync(now());
    masks();
    reschedule();
}

Level Timer::level_of(unsigned ch) {
    const Channel& c = chan_[ch];
    if (c.mode >= 6) {
        // PWM mode 1: active while CNT < CCRx counting up, while CNT <= CCRx counting down
        // (inactive while CNT > CCRx). Mode 2 is the inverse.
        const bool on = down() ? cnt_ <= ccr_act_[ch] : cnt_ < ccr_act_[ch];
        ref_[ch] = (c.mode == 6) == on;
    } else if (c.mode == 4) {
        ref_[ch] = false;  // forced inactive
    } else if (c.mode == 5) {
        ref_[ch] = true;  // forced active
    }
    if (!c.visible) return advanced_ ? Level::Z : Level::Low;  // not driven by the timer
    return (ref_[ch] != c.inverted) ? Level::High : Level::Low;
}

void Timer::outputs(unsigned mask) {
    if ((mask & comp_mask_) != 0 || cleared_ != 0) [[unlikely]] {
        special_outputs(mask);
        return;
    }
    for (; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        const Level level = level_of(ch);
        if (level != out_[ch]) {
            out_[ch] = level;
            if (route_[ch] >= 0) links().pins.set_output(static_cast<unsigned>(route_[ch]), level);
        }
    }
}

void Timer::lines() {
    const unsigned f = sr_ & dier_;
    if (advanced_) {
        std::uint64_t v = 0;
        if (f & BIF) v |= irq_mask(BRK);
        if (f & UIF) v |= irq_mask(UP);
        if (f & (COMIF | TIF)) v |= irq_mask(TRG_COM);
        if (f & CCIF_ALL) v |= irq_mask(CC);
        links().irq.set(irq_mask(BRK) | irq_mask(UP) | irq_mask(TRG_COM) | irq_mask(CC), v);
    } else {
        raise(0, (f & (UIF | CCIF_ALL | TIF)) != 0);
    }
}

// The wrap is an event when it changes a register or a line, or when the question of the
// next line event is to be asked again there (see line_event).
bool Timer::wrap_matters() const {
    if (cr1_ & OPM) return true;  // stops the counter
    if (trgo_on_ && mms() == 2) [[unlikely]] {
        return true;  // TRGO on the update event
    }
    // TIM1: counts the repetitions, or sets MOE (AOE)
    if (advanced_ && ((rcr_ | rep_) != 0 || (bdtr_ & (AOE | MOE)) == AOE)) return true;
    if (heard_mask_ != 0) return true;                           // a heard PWM output changes there
    if (cnt_ > arr_act_ && (cms_ != 0 || !down())) return true;  // beyond ARR: runs out first
    if (dier_ & ~sr_ & (UIF | CCIF_ALL)) return true;
    return !(cr1_ & UDIS) && (!(sr_ & UIF) || !shadows_loaded());
}

void Timer::reschedule() {
    next_ = kNever;
    if (running_) {
        std::uint64_t best = wrap_matters() ? steps_to_wrap() : kNever;
        // A match is an event when it sets CCxIF or moves OCxREF in a mode that keeps it.
        unsigned mask = sticky_mask_ | (output_mask_ & ~(sr_ >> 1) & 0xFu);
        if (trgo_on_ && mms() == 3) [[unlikely]] {
            mask |= output_mask_ & 1u;  // every CC1 match pulses TRGO
        }
        if (cms_ != 0 && centre()) [[unlikely]] {
            best = std::min(best, centre_matches(mask));
            mask = 0;
        }
        for (; mask != 0; mask &= mask - 1) {
            best = std::min(best, steps_to(ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))]));
        }
        if (best != kNever) next_ = step_cycle(best);
    }
    step_next_ = next_;
    if (pend_next_ < next_) [[unlikely]] {
        next_ = pend_next_;
    }
    schedule(next_, line_event());
    post_lazy();
}

// The PWM edge steps to come: the wrap and the compare steps of the lazy channels, before the
// next event (which does its own step). Once the counter lies within its period, they repeat
// every period: one table of their offsets from the wrap step, with the outputs after each.
void Timer::post_lazy() {
    lazy_plan_.count = 0;
    std::uint64_t at = kNever;
    if (running_ && lazy_mask_ != 0) {
        if (cnt_ <= arr_act_) {
            plan_lazy();
            at = lazy_plan_.base + lazy_plan_.steps[lazy_plan_.pos].offset * lazy_plan_.unit;
        } else {  // a first stretch beyond ARR: the next edge step by itself
            at = step_cycle(next_lazy_step());
        }
        if (at >= next_) at = kNever;
    }
    lazy_at_ = at;
    links().pins.set_lazy(lazy_id_, at);
}

// Counter steps from the anchor to the next PWM edge step (a wrap or a lazy channel's
// compare step).
std::uint64_t Timer::next_lazy_step() const {
    std::uint64_t best = steps_to_wrap();
    for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
        best = std::min(best, steps_to(ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))]));
    }
    return best;
}

void Timer::plan_lazy() {
    if (cms_ != 0) {
        plan_lazy_centre();
        return;
    }
    LazyPlan& p = lazy_plan_;
    const bool dn = down();
    const unsigned arr = arr_act_;
    // Step offsets from the wrap step: counting up the counter holds v at offset v, counting
    // down at ARR - v.
    std::array<std::uint32_t, 5> offsets{};
    unsigned n = 0;
    offsets[n++] = 0;
    for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
        const unsigned v = ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))];
        if (v > arr) continue;  // never matched
        const std::uint32_t off = dn ? arr - v : v;
        unsigned i = n;
        while (i > 0 && offsets[i - 1] > off) --i;
        if (i > 0 && offsets[i - 1] == off) continue;
        for (unsigned j = n; j > i; --j) offsets[j] = offsets[j - 1];
        offsets[i] = off;
        ++n;
    }
    const std::uint16_t cnt = cnt_;
    const std::array<bool, 4> ref = ref_;
    for (unsigned i = 0; i < n; ++i) {
        LazyStep& st = p.steps[i];
        st.offset = offsets[i];
        st.cnt = static_cast<std::uint16_t>(dn ? arr - offsets[i] : offsets[i]);
        st.down = dn;
        cnt_ = st.cnt;
        for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
            const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
            st.out[ch] = level_of(ch);
        }
        st.ref = ref_;
    }
    cnt_ = cnt;
    ref_ = ref;
    p.count = n;
    plan_changes();
    p.unit = (std::uint64_t{psc_act_} + 1) * k_;
    p.period = (std::uint64_t{arr} + 1) * p.unit;
    // The period under way began at the wrap step before the next one (in modular arithmetic
    // when that lies before cycle 0); its edge steps after the counter's are to come.
    p.base = step_cycle(steps_to_wrap()) - p.period;
    plan_position(dn ? arr - cnt : cnt);
}

// Centre-aligned: the steps of a period of 2*ARR steps from the one at which the counter is 0
// (phase 0): ARR and 0, and each lazy channel's CCRx counting up and counting down.
void Timer::plan_lazy_centre() {
    LazyPlan& p = lazy_plan_;
    const std::uint32_t a = arr_act_;
    const std::uint32_t n2 = 2 * a;
    std::array<std::uint32_t, 10> offsets{};
    unsigned n = 0;
    const auto add = [&](std::uint32_t off) {
        unsigned i = n;
        while (i > 0 && offsets[i - 1] > off) --i;
        if (i > 0 && offsets[i - 1] == off) return;
        for (unsigned j = n; j > i; --j) offsets[j] = offsets[j - 1];
        offsets[i] = off;
        ++n;
    };
    add(0);
    add(a);
    for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
        const unsigned v = ccr_act_[static_cast<unsigned>(__builtin_ctz(mask))];
        if (v > a) continue;  // never matched
        add(v);
        add((n2 - v) % n2);
    }
    const std::uint16_t cnt = cnt_;
    const std::uint16_t cr1 = cr1_;
    const std::array<bool, 4> ref = ref_;
    const std::uint32_t here = phase();
    for (unsigned i = 0; i < n; ++i) {
        LazyStep& st = p.steps[i];
        st.offset = offsets[i];
        set_phase(offsets[i]);
        st.cnt = cnt_;
        st.down = (cr1_ & DIR) != 0;
        for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
            const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
            st.out[ch] = level_of(ch);
        }
        st.ref = ref_;
    }
    cnt_ = cnt;
    cr1_ = cr1;
    ref_ = ref;
    p.count = n;
    plan_changes();
    p.unit = (std::uint64_t{psc_act_} + 1) * k_;
    p.period = std::uint64_t{n2} * p.unit;
    p.base = step_cycle(n2 - here) - p.period;  // the next phase 0, one period back
    plan_position(here);
}

// The step to come after offset `here` of the period under way.
void Timer::plan_position(std::uint32_t here) {
    LazyPlan& p = lazy_plan_;
    p.pos = 0;
    while (p.pos < p.count && p.steps[p.pos].offset <= here) ++p.pos;
    if (p.pos == p.count) {
        p.pos = 0;
        p.base += p.period;
    }
}

void Timer::plan_changes() {
    LazyPlan& p = lazy_plan_;
    const unsigned n = p.count;
    for (unsigned i = 0; i < n; ++i) {  // what each step changes after the one before it
        const LazyStep& prev = p.steps[i == 0 ? n - 1 : i - 1];
        LazyStep& st = p.steps[i];
        st.changes = 0;
        for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
            const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
            if (st.out[ch] != prev.out[ch]) st.changes |= static_cast<std::uint8_t>(1u << ch);
        }
    }
}

void Timer::lazy_emit(std::uint64_t upto, std::uint64_t bound) {
    PinNet& pins = links().pins;
    LazyPlan& p = lazy_plan_;
    if (pins.recording() && p.count != 0) {
        // The steps from the table, from the posted one on: the counter takes each value there.
        const std::uint64_t stop = std::min(bound, next_);
        std::uint64_t at = lazy_at_;
        unsigned pos = p.pos;
        std::uint64_t last = at;
        unsigned last_pos = pos;
        unsigned look = lazy_mask_;  // the first step looks at every lazy output
        do {
            const LazyStep& st = p.steps[pos];
            for (unsigned mask = look; mask != 0; mask &= mask - 1) {
                const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
                pins.lazy_output(static_cast<unsigned>(route_[ch]), st.out[ch], at);
            }
            last = at;
            last_pos = pos;
            if (++pos == p.count) {
                pos = 0;
                p.base += p.period;
            }
            at = p.base + p.steps[pos].offset * p.unit;
            look = p.steps[pos].changes;
        } while (at <= upto && at < stop);
        p.pos = pos;
        // the anchor at the last step made
        cnt_ = p.steps[last_pos].cnt;
        if (cms_ != 0) {
            cr1_ =
                static_cast<std::uint16_t>(p.steps[last_pos].down ? (cr1_ | DIR) : (cr1_ & ~DIR));
        }
        edge0_ = last;
        pc_ = 0;
        for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
            const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
            out_[ch] = p.steps[last_pos].out[ch];
            ref_[ch] = p.steps[last_pos].ref[ch];
        }
        if (at >= next_) at = kNever;
        lazy_at_ = at;
        pins.set_lazy(lazy_id_, at);
        return;
    }
    std::uint64_t cycle = upto;
    if (pins.recording()) {  // the one posted step, worked out
        const std::uint64_t steps = next_lazy_step();
        cycle = lazy_at_;
        place(steps);
        edge0_ = cycle;
        pc_ = 0;
    } else {
        move_anchor(upto);  // nothing records the edges: the outputs at upto will do
    }
    for (unsigned mask = lazy_mask_; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        out_[ch] = level_of(ch);
        pins.lazy_output(static_cast<unsigned>(route_[ch]), out_[ch], cycle);
    }
    post_lazy();
}

void Timer::run_event(std::uint64_t /*until*/) {
    const std::uint64_t cycle = next_;
    links().pins.flush(cycle - 1);           // the PWM edges before this step
    if (pend_next_ <= cycle) [[unlikely]] {  // TIM1's outputs a dead time after a change
        run_pending(cycle);
        if (cycle != step_next_) {  // that alone
            sync(cycle);
            reschedule();
            return;
        }
    }
    const std::uint64_t steps = steps_until(cycle);
    const std::uint16_t sr_before = sr_;
    if (cms_ == 0) {
        cnt_ = position(steps - 1);  // the steps before
    } else {
        place(steps - 1);
    }
    edge0_ = cycle;  // the edge at `cycle` completes a prescaler period
    pc_ = 0;
    const bool dn = down();
    bool wrap = false;
    bool pulse = false;  // TRGO pulses at this step
    bool up = !dn;       // the direction of this step
    if (cms_ != 0) {
        wrap = centre_step(up);
    } else if (!dn) {
        wrap = cnt_ == arr_act_ || cnt_ == 0xFFFF;
        cnt_ = wrap ? 0 : static_cast<std::uint16_t>(cnt_ + 1);
    } else {
        wrap = cnt_ == 0;
        if (!wrap) --cnt_;
    }
    if (wrap && rep_ != 0) [[unlikely]] {
        --rep_;  // TIM1: an update every RCR + 1 overflows and underflows
        if (dn && cms_ == 0) cnt_ = arr_act_;
    } else if (wrap) {
        rep_ = rcr_;
        if (!(cr1_ & UDIS)) {
            load_shadows();
            sr_ |= UIF;
            if (etr_mask_ != 0) cleared_ = etrf() ? etr_mask_ : 0;
            pulse = trgo_on_ && mms() == 2;
        }
        if (advanced_ && (bdtr_ & AOE) && !(bdtr_ & MOE) && !break_active()) {
            bdtr_ |= MOE;  // automatic output enable at the update
            config();
        }
        if (dn && cms_ == 0) cnt_ = arr_act_;  // underflow reloads the counter
        if (cr1_ & OPM) cr1_ &= ~CEN;
    }
    unsigned changed = pwm_mask_;  // outputs to look at after this step
    for (unsigned mask = output_mask_; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        if (cnt_ != ccr_act_[ch]) continue;
        if (cms_ == 0 || (flag_dirs() & (up ? 1u : 2u))) {
            sr_ |= static_cast<std::uint16_t>(2u << ch);  // CCxIF
            if (ch == 0 && trgo_on_ && mms() == 3) pulse = true;
        }
        changed |= 1u << ch;
        switch (chan_[ch].mode) {
            case 1:
                ref_[ch] = true;
                break;
            case 2:
                ref_[ch] = false;
                break;
            case 3:
                ref_[ch] = !ref_[ch];
                break;
            default:
                break;
        }
    }
    if (wrap) {
        after_change_here();  // OPM or a zero reload may have stopped it; shadows changed
    } else {
        outputs(changed);
        if (sr_ != sr_before) lines();
        reschedule();
        if (trgo_on_) [[unlikely]] {
            trgo_check();
        }
    }
    if (pulse) trgo_pulse();  // the slaves act at this cycle
}

void Timer::clock_changed() {
    const bool on_bus = links().clocks.on(block().gate);
    const unsigned k = links().clocks.timer_k(block().gate.bus);
    if (on_bus == clocked_ && k == k_) return;
    sync(now());
    if (k != k_) {
        k_ = k;
        edge0_ = now();  // the counter clock restarts its phase on the new divider
    }
    clocked_ = on_bus;
    after_change();
}

void Timer::raise_flags(std::uint16_t flags) {
    sync(now());
    sr_ |= flags & (advanced_ ? SR_ADV : SR_GP);
    after_change();
}

std::optional<Stuck> Timer::stuck(const Reg& /*r*/, bool /*events_pending*/) const {
    if (running_) return std::nullopt;
    if (!(cr1_ & CEN)) {
        return Stuck{"", fmt::format("nothing changes it: {} is not counting (CEN is 0)", name())};
    }
    return Stuck{"",
                 fmt::format("nothing changes it: {}_ARR is 0, the counter is blocked", name())};
}

}  // namespace chip
