// The pins: one pad per pin of GPIOA..GPIOE, and what meets there. The GPIO ports say how each
// pad is set (Pad, from CNF, MODE and ODR); the peripherals drive and sample their signals
// (timer channels, serial TX), named by their entry in the one alternate-function route table,
// which the board sets (set_routes); the outside world drives input levels at given cycles. The net
// resolves each pad's level, records every change as a PinEdge and tells those that listen to a
// pin.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "chip.h"
#include "events.h"
#include "scheduler.h"

namespace chip {

// A pad as its port's CNF, MODE and ODR bits set it.
enum class Pad : std::uint8_t {
    Analog,       // input, CNF 00: the input buffer is off, the input data reads 0
    Floating,     // input, CNF 01 (and the reserved CNF 11)
    PullDown,     // input, CNF 10, ODR 0
    PullUp,       // input, CNF 10, ODR 1
    PushLow,      // general-purpose output, push-pull, ODR 0
    PushHigh,     // general-purpose output, push-pull, ODR 1
    OpenLow,      // general-purpose output, open drain, ODR 0: pulls low
    OpenRelease,  // general-purpose output, open drain, ODR 1: lets go
    AfPush,       // alternate function, push-pull: the routed channel's output
    AfOpen,       // alternate function, open drain
};
constexpr bool is_output(Pad p) {
    return p >= Pad::PushLow;  // MODE != 00
}
constexpr bool is_af(Pad p) {
    return p == Pad::AfPush || p == Pad::AfOpen;
}

// An entry of the alternate-function route table: a peripheral signal at its pin, its level
// after reset, and whether it yields the pin while it does not drive (PinSignal).
struct RouteSpec {
    Pin pin;
    Level reset = Level::Low;
    bool yields = false;
};

// A source whose pin changes follow from its state by arithmetic, without events: a timer's
// PWM outputs. It posts the cycle of its next change (PinNet::set_lazy); the net asks it to
// make its changes whenever they are due to be seen: before any other pin change, and when
// the model is brought to a cycle (flush).
class LazySource {
public:
    virtual ~LazySource() = default;
    // Make the changes due up to `upto`: while the net records edges, those at the posted
    // cycle and the later ones before `bound` (the next change of any other lazy source, so
    // that the edges come in cycle order); otherwise the state at upto. Post the next one.
    virtual void lazy_emit(std::uint64_t upto, std::uint64_t bound) = 0;
    // Someone began or stopped listening to a pin: a change heard must come as an event.
    virtual void listening_changed() = 0;
};

class PinListener {
public:
    virtual ~PinListener() = default;
    // The pin's level changed, at the scheduler's now().
    virtual void pin_changed(Pin p, Level level) = 0;
};

class PinNet : public EventSource {
public:
    PinNet(Scheduler& sched, const ChipEvents& events) : sched_(sched), events_(events) {
        pin_route_.fill(-1);
    }
    void set_slot(Scheduler::Slot s) { slot_ = s; }
    // The route table, before any device uses it; returns the new entry's index.
    unsigned add_route(const RouteSpec& r);
    // Every pad a floating input, nothing driven, the channel outputs low (TIM1's not driven),
    // no edge recorded.
    // keep_edges: record the edges in edges() (room for many reserved up front).
    void reset(bool keep_edges);
    // A system reset at now(): every pad a floating input again, the channel outputs low, the
    // listeners gone. The edges it makes are recorded; the record, the pins ever configured
    // as outputs and the levels driven from outside (now and to come) stay.
    void system_reset();

    // ---- GPIO side
    void configure(Pin p, Pad pad) {
        const unsigned i = index(p);
        wanted_[i] = pad;
        if (held_[i] || pads_[i] == pad) return;
        settle_lazy();  // the changes before now, with the pad as it was
        pads_[i] = pad;
        if (is_output(pad) && !ever_output_[i]) {
            ever_output_[i] = true;
            outputs_.push_back(p);
        }
        update(i);
        events_.pin_configured(p, pad);
    }
    // The debug port holds a pin (AFIO_MAPR.SWJ_CFG): its port's configuration does not reach
    // it until it is released, and then does.
    void hold(Pin p, bool held) {
        const unsigned i = index(p);
        if (held_[i] == held) return;
        held_[i] = held;
        if (!held) configure(p, wanted_[i]);
    }
    bool held(Pin p) const { return held_[index(p)]; }
    // The first time, for each pin, that this is asked: true (for a note made once).
    bool first_note(Pin p) { return !std::exchange(noted_[index(p)], true); }

    // The input data register's bit: the pin reads high, and its input buffer is on.
    bool input_bit(Pin p) const {
        const unsigned i = index(p);
        return levels_[i] == Level::High && pads_[i] != Pad::Analog;
    }

    // ---- Peripheral side, by route entry
    // The signal's output, from now on; it reaches its pad in alternate-function mode. A signal
    // that yields (a serial transmitter's TX) has the pin while it drives, even if a signal
    // that holds it (a timer channel) shares it: the reference manual asks that only one of
    // them be enabled. Z: it lets go.
    void set_output(unsigned route, Level level) {
        if (yields_[route]) {
            const unsigned i = route_pin_[route];
            if (taken_[i] == level) return;
            taken_[i] = level;
            update(i);
            return;
        }
        if (af_[route] == level) return;
        settle_lazy();
        output_at(route, level, sched_.now());
    }
    // The same from a lazy source, at a cycle up to now, inside lazy_emit.
    void lazy_output(unsigned route, Level level, std::uint64_t cycle) {
        if (af_[route] != level) output_at(route, level, cycle);
    }
    // The signal moves to pin `to` at now() (AFIO_MAPR): it leaves its pin, which goes to the
    // next signal routed there or to none, and takes the new one as the table's order gives.
    // `owner` (the device of the signal, nullptr: none that listens) listened to the old pin:
    // it listens to the new one, keeps the old one when keep_old (another of its signals is
    // there), and hears the new pin's level at once, as its input now samples it.
    void move_route(unsigned route, Pin to, PinListener* owner, bool keep_old);
    // Somebody listens to the signal's pin.
    bool listened(unsigned route) const { return listened_[route_pin_[route]]; }
    Pin route_pin(unsigned route) const { return pin_at(route_pin_[route]); }
    Pad route_pad(unsigned route) const { return pads_[route_pin_[route]]; }
    Pad pad(Pin p) const { return pads_[index(p)]; }
    // Someone listens to p's changes (an input capture, an external interrupt line).
    bool listened(Pin p) const { return listened_[index(p)]; }
    // The level the channel samples: the pin's, Low while its input buffer is off (analog).
    Level input(unsigned route) const {
        const unsigned i = route_pin_[route];
        return pads_[i] == Pad::Analog ? Level::Low : levels_[i];
    }
    // l hears every later change of p's level (input capture, external interrupts), until
    // it stops listening or the net is reset.
    void listen(Pin p, PinListener& l);
    void unlisten(Pin p, PinListener& l);

    // ---- Outside: a level driven onto the pin from `cycle` on (>= now()), Z: let go. A drive
    // at now() acts at once; later ones are events of the scheduler, at their cycle.
    void drive(Pin p, Level level, std::uint64_t cycle);
    // p driven by the source from now on, one pending drive queued at a time (Chip::drive_pin).
    void drive(Pin p, std::unique_ptr<DriveSource> source);
    void requeue();  // every source's pending drive queued again
    Level driven(Pin p) const { return drives_[index(p)]; }
    void run_event(std::uint64_t until) override;

    // ---- Lazy sources
    unsigned add_lazy(LazySource& src) {
        lazy_.push_back({kNever, &src});
        return static_cast<unsigned>(lazy_.size() - 1);
    }
    void set_lazy(unsigned id, std::uint64_t at) {
        if (lazy_[id].at == at) return;
        lazy_[id].at = at;
        if (at < lazy_min_) {
            lazy_min_ = at;
        } else if (at > lazy_min_) {
            lazy_min_ = kNever;
            for (const Lazy& l : lazy_) lazy_min_ = std::min(lazy_min_, l.at);
        }
    }
    // Every lazy change up to upto made, in cycle order (sources in the order added): the one
    // way a lazy source's edges reach the edge observers.
    void flush(std::uint64_t upto) {
        while (lazy_min_ <= upto) flush_one(upto);
    }
    bool lazy_pending() const { return lazy_min_ != kNever; }
    // Edges are recorded or heard: lazy sources make each one at its cycle.
    bool recording() const { return keep_edges_ || events_.heard(kPinEdges); }

    // ---- Results
    Level level(Pin p) const { return levels_[index(p)]; }
    const std::vector<PinEdge>& edges() const { return edges_; }
    // Pins set as outputs at any time since reset, in the order they first were.
    const std::vector<Pin>& outputs() const { return outputs_; }

private:
    static constexpr unsigned index(Pin p) { return pin_index(p); }
    Level resolve(unsigned i) const;
    // Before a change at now, the lazy changes before it, so that edges stay in cycle order.
    void settle_lazy() {
        if (lazy_min_ < sched_.now()) flush(sched_.now() - 1);
    }
    void update(unsigned i) {
        settle_lazy();
        change(i, resolve(i), sched_.now());
    }
    void output_at(unsigned route, Level level, std::uint64_t cycle) {
        af_[route] = level;
        const unsigned i = route_pin_[route];
        if (taken_[i] != Level::Z) return;  // a yielding signal has the pin (set_output)
        // resolve() for the two alternate-function pads, in line: this is the path of every
        // PWM edge
        if (pads_[i] == Pad::AfPush) {
            change(i, level == Level::Z ? drives_[i] : level, cycle);
        } else if (pads_[i] == Pad::AfOpen) {
            change(i, level == Level::Low ? Level::Low : drives_[i], cycle);
        }
    }
    // Pin i's level becomes `level` at `cycle`: on a change, its edge is recorded and heard.
    void change(unsigned i, Level level, std::uint64_t cycle) {
        if (level == levels_[i]) return;
        levels_[i] = level;
        if (keep_edges_) edges_.push_back({cycle, pin_at(i), level});
        if (events_.heard(kPinEdges) || listened_[i]) tell(i, cycle);
    }
    void rehold(unsigned i);                     // pin_route_[i]: the first holding route at pin i
    void tell(unsigned i, std::uint64_t cycle);  // the edge observers, those that listen to pin i
    void flush_one(std::uint64_t upto);
    void apply_drive(unsigned i, Level level);
    void post();
    void queue_source(std::size_t s);

    Scheduler& sched_;
    const ChipEvents& events_;
    Scheduler::Slot slot_ = 0;
    bool keep_edges_ = true;
    std::array<Pad, kPinCount> pads_{};
    std::array<Level, kPinCount> drives_{};
    std::array<Level, kPinCount> levels_{};
    std::array<bool, kPinCount> ever_output_{};
    std::array<bool, kPinCount> listened_{};
    std::array<bool, kPinCount> held_{};              // by the debug port
    std::array<bool, kPinCount> noted_{};             // a write to it while held was noted
    std::array<Pad, kPinCount> wanted_{};             // the pad its port asks for
    std::array<std::int8_t, kPinCount> pin_route_{};  // the route that holds each pin, -1: none
    std::vector<Level> af_;                           // by route: the output of a holding one
    std::vector<Level> reset_;                        // by route
    std::vector<std::uint8_t> yields_;                // by route
    std::array<Level, kPinCount> taken_{};            // the level of a yielding route, Z: none
    std::vector<std::uint8_t> route_pin_;             // by route
    std::vector<std::pair<unsigned, PinListener*>> listeners_;
    struct Lazy {
        std::uint64_t at;
        LazySource* src;
    };
    std::vector<Lazy> lazy_;
    std::uint64_t lazy_min_ = kNever;
    struct Queued {
        unsigned pin;
        Level level;
        std::size_t source;  // index into sources_, kNoSource for a drive_pin of one level
    };
    static constexpr std::size_t kNoSource = ~std::size_t{0};
    std::multimap<std::uint64_t, Queued> queue_;                              // by cycle
    std::vector<std::pair<unsigned, std::unique_ptr<DriveSource>>> sources_;  // pin, source
    std::vector<PinEdge> edges_;
    std::vector<Pin> outputs_;
};

}  // namespace chip
