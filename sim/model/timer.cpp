// TIM1 to TIM4: time base (prescaler, counter, auto-reload with their shadows), update and
// compare events, status flags, interrupt request lines and the four channel outputs.
//
// Nothing here steps cycle by cycle. A running timer keeps an anchor: the cycle edge0 of the
// last counter-clock (CK_INT) edge accounted for, with the prescaler count pc and the counter
// value cnt at that edge. CK_INT edges fall on edge0 + k*j (k = HCLK cycles per timer-clock
// cycle); the counter steps on every (PSC+1)-th edge. Between two events the counter moves
// linearly, so any cycle's value is computed; the model schedules only the steps where
// something happens (update, compare match) and processes them in cycle order.
#include <algorithm>

#include "chip_impl.h"

namespace chip {

namespace {

// TIMx_CR1
constexpr std::uint16_t CEN = 1u << 0;
constexpr std::uint16_t UDIS = 1u << 1;
constexpr std::uint16_t URS = 1u << 2;
constexpr std::uint16_t OPM = 1u << 3;
constexpr std::uint16_t DIR = 1u << 4;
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

// Interrupt request lines
constexpr unsigned kTim1Brk = 24, kTim1Up = 25, kTim1TrgCom = 26, kTim1Cc = 27;

bool counting_down(const Timer& t) {
    return t.cr1 & DIR;
}

// Counter value after which counting up wraps to 0: ARR, or 0xFFFF when the counter already
// lies above ARR (it then runs to the end of its range).
unsigned top(const Timer& t) {
    return t.cnt <= t.arr_act ? t.arr_act : 0xFFFFu;
}

// Counter steps from the anchor to the next overflow or underflow.
std::uint64_t steps_to_wrap(const Timer& t) {
    return counting_down(t) ? (std::uint64_t{t.cnt} + 1) : (std::uint64_t{top(t)} - t.cnt + 1);
}

// Cycle of the counter step `steps` steps after the anchor.
std::uint64_t step_cycle(const Timer& t, std::uint64_t steps) {
    return t.edge0 + t.k * ((std::uint64_t{t.psc_act} + 1) * steps - t.pc);
}

// Counter value `steps` plain steps (no wrap) after the anchor.
std::uint16_t moved(const Timer& t, std::uint64_t steps) {
    const auto s = static_cast<std::uint16_t>(steps);
    return static_cast<std::uint16_t>(counting_down(t) ? t.cnt - s : t.cnt + s);
}

void load_shadows(Timer& t) {
    t.psc_act = t.psc;
    t.arr_act = t.arr;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (t.chan[ch].preload) t.ccr_act[ch] = t.ccr[ch];
    }
}

// No shadow register waits for the next update to take a new value, so every period runs
// with the registers in force now.
bool shadows_loaded(const Timer& t) {
    if (t.cr1 & UDIS) return true;
    if (t.psc != t.psc_act || t.arr != t.arr_act) return false;
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (t.chan[ch].preload && t.ccr[ch] != t.ccr_act[ch]) return false;
    }
    return true;
}

// Pins the channels reach when nothing remaps them.
constexpr Pin kChannelPin[4][4] = {
    {{Port::A, 8}, {Port::A, 9}, {Port::A, 10}, {Port::A, 11}},
    {{Port::A, 0}, {Port::A, 1}, {Port::A, 2}, {Port::A, 3}},
    {{Port::A, 6}, {Port::A, 7}, {Port::B, 0}, {Port::B, 1}},
    {{Port::B, 6}, {Port::B, 7}, {Port::B, 8}, {Port::B, 9}},
};

}  // namespace

std::uint16_t Chip::Impl::tim_count_at(const Timer& t, std::uint64_t cycle) const {
    if (!t.running || cycle <= t.edge0) return t.cnt;
    return moved(t, (t.pc + (cycle - t.edge0) / t.k) / (std::uint64_t{t.psc_act} + 1));
}

// Bring the anchor to cycle (no event lies in between: the caller processed them).
void Chip::Impl::tim_sync(Timer& t, std::uint64_t cycle) {
    if (!t.running || cycle <= t.edge0) return;
    const std::uint64_t ticks = (cycle - t.edge0) / t.k;
    if (ticks == 0) return;
    const std::uint64_t total = t.pc + ticks;
    const std::uint64_t div = std::uint64_t{t.psc_act} + 1;
    const std::uint64_t steps = total / div;
    t.edge0 += ticks * t.k;
    t.pc = static_cast<std::uint32_t>(total % div);
    t.cnt = moved(t, steps);
}

std::uint64_t Chip::Impl::tim_update_cycle(const Timer& t) const {
    if (!t.running || (t.cr1 & UDIS)) return kNever;
    return step_cycle(t, steps_to_wrap(t));
}

// Earliest cycle at which an event of the timer can raise its interrupt line: the next step
// that sets a flag whose interrupt is enabled and which is not set yet. Only updates and
// compare matches set flags by themselves. A match beyond the next update is answered with
// the update's cycle, from where the question is asked again.
std::uint64_t Chip::Impl::tim_line_event(const Timer& t) const {
    if (!t.running) return kNever;
    const unsigned waiting = t.dier & ~t.sr & (UIF | CCIF_ALL);
    if (waiting == 0) return kNever;
    const std::uint64_t wrap = steps_to_wrap(t);
    std::uint64_t best = kNever;
    if ((waiting & UIF) && !(t.cr1 & UDIS)) best = wrap;
    const bool down = counting_down(t);
    const unsigned hi = top(t);
    for (unsigned mask = (waiting >> 1) & t.output_mask; mask != 0; mask &= mask - 1) {
        const unsigned v = t.ccr_act[static_cast<unsigned>(__builtin_ctz(mask))];
        std::uint64_t steps = wrap;  // at the latest, ask again after the update
        if (!down && v > t.cnt && v <= hi) steps = v - t.cnt;
        if (down && v < t.cnt) steps = t.cnt - v;
        best = std::min(best, steps);
    }
    return best == kNever ? kNever : step_cycle(t, best);
}

std::uint32_t Chip::Impl::tim_peek(const Reg& r) const {
    const Timer& t = tim[r.unit];
    switch (r.kind) {
        case Kind::TimCr1:
            return t.cr1;
        case Kind::TimDier:
            return t.dier;
        case Kind::TimSr:
            return t.sr;
        case Kind::TimCcmr1:
            return t.ccmr[0];
        case Kind::TimCcmr2:
            return t.ccmr[1];
        case Kind::TimCcer:
            return t.ccer;
        case Kind::TimCnt:
            return tim_count_at(t, now);
        case Kind::TimPsc:
            return t.psc;
        case Kind::TimArr:
            return t.arr;
        case Kind::TimCcr:
            return t.ccr[r.sub];
        case Kind::TimBdtr:
            return t.bdtr;
        default:
            return 0;  // TIMx_EGR reads 0
    }
}

void Chip::Impl::tim_update_event(Timer& t) {
    // UG: counter and prescaler restart; unless UDIS, the shadows load and (unless URS) UIF sets.
    if (!(t.cr1 & UDIS)) {
        load_shadows(t);
        if (!(t.cr1 & URS)) t.sr |= UIF;
    }
    t.cnt = counting_down(t) ? t.arr_act : 0;
    t.pc = 0;
    t.edge0 = now;
}

void Chip::Impl::tim_write(const Reg& r, std::uint32_t value) {
    Timer& t = tim[r.unit];
    const auto v = static_cast<std::uint16_t>(value);
    ++t.epoch;
    tim_sync(t, now);
    switch (r.kind) {
        case Kind::TimCr1:
            t.cr1 = v & CR1_RW;
            break;
        case Kind::TimDier:
            t.dier = v & (t.advanced ? DIER_ADV : DIER_GP);
            break;
        case Kind::TimSr:
            t.sr &= v;  // rc_w0: a 0 clears its flag, a 1 leaves it as it is
            break;
        case Kind::TimEgr:
            if (v & 1u) tim_update_event(t);
            for (unsigned ch = 0; ch < 4; ++ch) {
                if (!(v & (2u << ch))) continue;
                const auto flag = static_cast<std::uint16_t>(2u << ch);
                if (!t.chan[ch].output) {  // input capture: CNT into CCRx, overcapture
                    if (t.sr & flag) t.sr |= static_cast<std::uint16_t>(0x200u << ch);
                    t.ccr[ch] = t.ccr_act[ch] = t.cnt;
                }
                t.sr |= flag;
            }
            if (v & TIF) t.sr |= TIF;
            if (t.advanced && (v & COMIF)) t.sr |= COMIF;
            if (t.advanced && (v & BIF)) {
                t.sr |= BIF;
                t.bdtr &= ~MOE;  // a break disables the outputs
            }
            break;
        case Kind::TimCcmr1:
            t.ccmr[0] = v;
            break;
        case Kind::TimCcmr2:
            t.ccmr[1] = v;
            break;
        case Kind::TimCcer:
            t.ccer = v & (t.advanced ? CCER_ADV : CCER_GP);
            break;
        case Kind::TimCnt:
            t.cnt = v;
            break;
        case Kind::TimPsc:
            t.psc = v;  // buffered: in force from the next update event
            break;
        case Kind::TimArr:
            t.arr = v;
            if (!(t.cr1 & ARPE)) t.arr_act = v;
            break;
        case Kind::TimCcr:
            if (!t.chan[r.sub].output) break;  // read-only in input capture
            t.ccr[r.sub] = v;
            if (!t.chan[r.sub].preload) t.ccr_act[r.sub] = v;
            break;
        case Kind::TimBdtr:
            t.bdtr = v;
            break;
        default:
            break;
    }
    if (r.kind == Kind::TimCcmr1 || r.kind == Kind::TimCcmr2 || r.kind == Kind::TimCcer ||
        r.kind == Kind::TimBdtr || r.kind == Kind::TimEgr) {
        tim_config(t);
    }
    tim_after_change(t);
}

void Chip::Impl::tim_config(Timer& t) {
    const bool moe = !t.advanced || (t.bdtr & MOE);
    t.output_mask = t.pwm_mask = t.sticky_mask = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        Channel& c = t.chan[ch];
        const unsigned half = t.ccmr[ch / 2] >> (8 * (ch % 2));
        c.output = (half & 3u) == 0;
        c.preload = (half >> 3) & 1u;
        c.mode = static_cast<std::uint8_t>((half >> 4) & 7u);
        c.visible = c.output && ((t.ccer >> (4 * ch)) & 1u) && moe;
        c.inverted = (t.ccer >> (4 * ch + 1)) & 1u;
        if (!c.output) continue;
        const auto bit = static_cast<std::uint8_t>(1u << ch);
        t.output_mask |= bit;
        if (c.mode >= 6) t.pwm_mask |= bit;
        // Active, inactive or toggle on match move OCxREF; a PWM edge matters when driven.
        if ((c.mode >= 1 && c.mode <= 3) || (c.mode >= 6 && c.visible)) t.sticky_mask |= bit;
    }
}

void Chip::Impl::tim_after_change(Timer& t) {
    const bool was = t.running;
    t.running = t.clocked && (t.cr1 & CEN) && t.arr_act != 0;
    if (t.running && !was) t.edge0 = now;  // first CK_INT edge at now + k
    tim_outputs(t, t.output_mask);
    tim_lines(t);
    tim_schedule(t);
}

void Chip::Impl::tim_outputs(Timer& t, unsigned mask) {
    const bool down = counting_down(t);
    const Level idle = t.advanced ? Level::Z : Level::Low;  // output not driven by the timer
    for (; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        const Channel& c = t.chan[ch];
        if (c.mode >= 6) {
            // PWM mode 1: active while CNT < CCRx counting up, while CNT <= CCRx counting
            // down (inactive while CNT > CCRx). Mode 2 is the inverse.
            const bool on = down ? t.cnt <= t.ccr_act[ch] : t.cnt < t.ccr_act[ch];
            t.ref[ch] = (c.mode == 6) == on;
        } else if (c.mode == 4) {
            t.ref[ch] = false;  // forced inactive
        } else if (c.mode == 5) {
            t.ref[ch] = true;  // forced active
        }
        const Level level =
            c.visible ? ((t.ref[ch] != c.inverted) ? Level::High : Level::Low) : idle;
        if (level != t.out[ch]) {
            t.out[ch] = level;
            const Pin p = kChannelPin[t.index][ch];
            refresh_pin(static_cast<unsigned>(p.port), p.n);
        }
    }
}

void Chip::Impl::tim_lines(const Timer& t) {
    const unsigned f = t.sr & t.dier;
    if (t.advanced) {
        std::uint64_t v = 0;
        if (f & BIF) v |= 1ull << kTim1Brk;
        if (f & UIF) v |= 1ull << kTim1Up;
        if (f & (COMIF | TIF)) v |= 1ull << kTim1TrgCom;
        if (f & CCIF_ALL) v |= 1ull << kTim1Cc;
        set_lines(
            (1ull << kTim1Brk) | (1ull << kTim1Up) | (1ull << kTim1TrgCom) | (1ull << kTim1Cc), v);
    } else {
        const std::uint64_t bit = 1ull << (27 + t.index);  // TIM2 28, TIM3 29, TIM4 30
        set_lines(bit, (f & (UIF | CCIF_ALL | TIF)) ? bit : 0);
    }
}

void Chip::Impl::tim_schedule(Timer& t) {
    t.next = kNever;
    if (t.running) {
        const bool down = counting_down(t);
        const unsigned hi = top(t);
        std::uint64_t best = steps_to_wrap(t);
        // A match matters when it sets CCxIF or can move OCxREF on a driven output.
        unsigned mask = t.sticky_mask | (t.output_mask & ~(t.sr >> 1) & 0xFu);
        for (; mask != 0; mask &= mask - 1) {
            const unsigned v = t.ccr_act[static_cast<unsigned>(__builtin_ctz(mask))];
            if (!down && v > t.cnt && v <= hi) best = std::min<std::uint64_t>(best, v - t.cnt);
            if (down && v < t.cnt) best = std::min<std::uint64_t>(best, t.cnt - v);
        }
        t.next = step_cycle(t, best);
        t.next_steps = best;
    }
    refresh_next_event();
}

// The counter step at t.next: the counter moves, and on the wrap the update event happens.
void Chip::Impl::tim_event(Timer& t) {
    const std::uint64_t cycle = t.next;
    const std::uint64_t steps = t.next_steps;
    const std::uint16_t sr_before = t.sr;
    const std::size_t pin_mark = t.plan.pins.size();
    if (t.plan.recording) recording = &t;
    t.cnt = moved(t, t.next_steps - 1);  // the plain steps before
    t.edge0 = cycle;                     // the edge at `cycle` completes a prescaler period
    t.pc = 0;
    const bool down = counting_down(t);
    bool wrap = false;
    if (!down) {
        wrap = t.cnt == t.arr_act || t.cnt == 0xFFFF;
        t.cnt = wrap ? 0 : static_cast<std::uint16_t>(t.cnt + 1);
    } else {
        wrap = t.cnt == 0;
        if (!wrap) --t.cnt;
    }
    if (wrap) {
        if (!(t.cr1 & UDIS)) {
            load_shadows(t);
            t.sr |= UIF;
        }
        if (down) t.cnt = t.arr_act;  // underflow reloads the counter
        if (t.cr1 & OPM) t.cr1 &= ~CEN;
    }
    unsigned changed = t.pwm_mask;  // outputs to look at after this step
    for (unsigned mask = t.output_mask; mask != 0; mask &= mask - 1) {
        const auto ch = static_cast<unsigned>(__builtin_ctz(mask));
        if (t.cnt != t.ccr_act[ch]) continue;
        t.sr |= static_cast<std::uint16_t>(2u << ch);  // CCxIF
        changed |= 1u << ch;
        switch (t.chan[ch].mode) {
            case 1:
                t.ref[ch] = true;
                break;
            case 2:
                t.ref[ch] = false;
                break;
            case 3:
                t.ref[ch] = !t.ref[ch];
                break;
            default:
                break;
        }
    }
    if (wrap) {
        tim_after_change(t);  // OPM or a zero reload may have stopped it; shadows changed
    } else {
        tim_outputs(t, changed);
        if (t.sr != sr_before) tim_lines(t);
        tim_schedule(t);
    }
    recording = nullptr;
    tim_record(t, cycle, steps, wrap, t.sr == sr_before, pin_mark);
}

// Record the period of a timer left alone, event by event; see Plan.
void Chip::Impl::tim_record(Timer& t, std::uint64_t cycle, std::uint64_t steps, bool wrap,
                            bool sr_same, std::size_t pin_mark) {
    Plan& p = t.plan;
    if (p.recording) {
        if (p.epoch != t.epoch || !sr_same || !t.running || p.steps.size() >= 16) {
            p.recording = false;
            return;
        }
        p.steps.push_back({cycle - p.base, steps, t.cnt, t.ref, t.out,
                           static_cast<std::uint8_t>(pin_mark),
                           static_cast<std::uint8_t>(p.pins.size() - pin_mark)});
        if (wrap) p.wrapped = true;
        // The counter takes each value once per period: the same value, the same outputs and
        // a wrap on the way mean one whole period has gone by.
        if (!p.wrapped || t.cnt != p.cnt0 || t.ref != p.ref0 || t.out != p.out0) return;
        p.recording = false;
        p.valid = true;
        p.period = cycle - p.base;
        p.base = cycle;
        p.pos = 0;
    } else if (t.running && (!p.valid || p.epoch != t.epoch) && shadows_loaded(t)) {
        p.valid = false;
        p.wrapped = false;
        p.recording = true;
        p.epoch = t.epoch;
        p.base = cycle;
        p.cnt0 = t.cnt;
        p.ref0 = t.ref;
        p.out0 = t.out;
        p.steps.clear();
        p.pins.clear();
    }
}

// Play the recorded events of a steady timer up to `cycle`, as long as no other timer has an
// event before them, then leave the timer in the state of the last one played.
void Chip::Impl::tim_replay(Timer& t, std::uint64_t cycle) {
    std::uint64_t other = kNever;
    for (const Timer& o : tim) {
        if (&o != &t) other = std::min(other, o.next);
    }
    Plan& p = t.plan;
    std::uint64_t at = t.next;
    const PlanStep* last = nullptr;
    do {
        const PlanStep& st = p.steps[p.pos];
        now = at;
        ++events;
        for (unsigned i = st.pin_first; i < st.pin_first + st.pin_count; ++i) {
            const PinChange& c = p.pins[i];
            gpio[c.port].level[c.n] = c.level;
            const PinEdge e{now, Pin{static_cast<Port>(c.port), c.n}, c.level};
            if (opt.keep_edges) edges.push_back(e);
            if (edge_listener) edge_listener(e);
        }
        last = &st;
        if (++p.pos == p.steps.size()) {
            p.pos = 0;
            p.base += p.period;
        }
        at = p.base + p.steps[p.pos].offset;
    } while (at <= cycle && at < other);
    t.cnt = last->cnt;
    t.ref = last->ref;
    t.out = last->out;
    t.edge0 = now;
    t.pc = 0;
    t.next = at;
    t.next_steps = p.steps[p.pos].steps;
    refresh_next_event();
}

void Chip::Impl::tim_clock_change() {
    for (Timer& t : tim) {
        const bool on_bus = t.advanced ? (apb2enr >> 11) & 1u : (apb1enr >> (t.index - 1)) & 1u;
        const unsigned k = apb_timer_k(t.advanced);
        if (on_bus == t.clocked && k == t.k) continue;
        ++t.epoch;
        tim_sync(t, now);
        if (k != t.k) {
            t.k = k;
            t.edge0 = now;  // the counter clock restarts its phase on the new divider
        }
        t.clocked = on_bus;
        tim_after_change(t);
    }
}

void Chip::Impl::refresh_next_event() {
    unsigned first = 0;
    for (unsigned i = 1; i < tim.size(); ++i) {
        if (tim[i].next < tim[first].next) first = i;
    }
    next_timer = first;
    next_event = tim[first].next;
}

void Chip::Impl::advance(std::uint64_t cycle) {
    while (next_event <= cycle) {
        Timer& t = tim[next_timer];
        if (t.plan.valid && t.plan.epoch == t.epoch) {
            tim_replay(t, cycle);
            continue;
        }
        now = next_event;
        ++events;
        tim_event(t);
    }
    if (cycle > now) now = cycle;
}

// ---- Chip: timers -----------------------------------------------------------------------------

std::uint64_t Chip::next_irq_event() const {
    std::uint64_t best = kNever;
    for (const Timer& t : impl_->tim) best = std::min(best, impl_->tim_line_event(t));
    return best;
}

std::uint64_t Chip::timer_next_update(unsigned n) const {
    if (n < 1 || n > 4) return kNever;
    return impl_->tim_update_cycle(impl_->tim[n - 1]);
}

void Chip::timer_raise_flags(unsigned n, std::uint16_t flags) {
    if (n < 1 || n > 4) return;
    Timer& t = impl_->tim[n - 1];
    ++t.epoch;
    impl_->tim_sync(t, impl_->now);
    t.sr |= flags & (t.advanced ? SR_ADV : SR_GP);
    impl_->tim_after_change(t);
}

}  // namespace chip
