// The pins: pad levels from their configuration, the channel outputs and the outside drives;
// the edge record; the driven levels as scheduled events.
#include "pins.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace chip {

namespace {
// A PWM run makes edges by the hundred thousand: room for them up front spares the copies
// (and fresh pages) of each doubling. Untouched capacity costs no memory.
constexpr std::size_t kEdgeReserve = std::size_t{1} << 18;  // 4 MiB of PinEdge
}  // namespace

void PinNet::reset(bool keep_edges) {
    keep_edges_ = keep_edges;
    pads_.fill(Pad::Floating);
    wanted_.fill(Pad::Floating);
    held_.fill(false);
    noted_.fill(false);
    drives_.fill(Level::Z);
    levels_.fill(Level::Z);
    ever_output_.fill(false);
    af_ = reset_;  // TIM1's outputs, say, are not driven while MOE is clear, as after reset
    taken_.fill(Level::Z);
    queue_.clear();
    sources_.clear();
    edges_.clear();
    if (keep_edges_) edges_.reserve(kEdgeReserve);
    outputs_.clear();
    listeners_.clear();
    listened_.fill(false);
    for (Lazy& l : lazy_) l.at = kNever;
    lazy_min_ = kNever;
    sched_.post(slot_, kNever, kNever);
}

void PinNet::system_reset() {
    listeners_.clear();
    listened_.fill(false);
    std::fill(af_.begin(), af_.end(), Level::Low);
    pads_.fill(Pad::Floating);
    wanted_.fill(Pad::Floating);
    held_.fill(false);
    for (unsigned i = 0; i < kPinCount; ++i) update(i);
    post();
}

unsigned PinNet::add_route(const RouteSpec& r) {
    const auto n = static_cast<unsigned>(route_pin_.size());
    const unsigned i = index(r.pin);
    route_pin_.push_back(static_cast<std::uint8_t>(i));
    af_.push_back(r.reset);
    reset_.push_back(r.reset);
    yields_.push_back(r.yields);
    if (!r.yields && pin_route_[i] < 0) pin_route_[i] = static_cast<std::int8_t>(n);
    return n;
}

void PinNet::rehold(unsigned i) {
    pin_route_[i] = -1;
    for (std::size_t r = 0; r < route_pin_.size(); ++r) {
        if (route_pin_[r] == i && !yields_[r]) {
            pin_route_[i] = static_cast<std::int8_t>(r);
            return;
        }
    }
}

void PinNet::move_route(unsigned route, Pin to, PinListener* owner, bool keep_old) {
    const unsigned from = route_pin_[route];
    const unsigned i = index(to);
    if (from == i) return;
    settle_lazy();  // the changes before now on the old pin
    route_pin_[route] = static_cast<std::uint8_t>(i);
    if (yields_[route]) {
        // a driving serial transmitter's level goes with it
        if (taken_[from] != Level::Z) taken_[i] = std::exchange(taken_[from], Level::Z);
    } else {
        rehold(from);
        rehold(i);
    }
    update(from);
    update(i);
    bool heard = false;
    if (owner != nullptr) {
        for (const auto& [pin, who] : listeners_) heard |= pin == from && who == owner;
    }
    if (heard) {
        if (!keep_old) unlisten(pin_at(from), *owner);
        listen(to, *owner);
        owner->pin_changed(to, levels_[i]);
    } else {
        for (const Lazy& z : lazy_) z.src->listening_changed();
    }
}

void PinNet::listen(Pin p, PinListener& l) {
    const unsigned i = index(p);
    for (const auto& [pin, who] : listeners_) {
        if (pin == i && who == &l) return;
    }
    listeners_.emplace_back(i, &l);
    listened_[i] = true;
    for (const Lazy& z : lazy_) z.src->listening_changed();
}

void PinNet::unlisten(Pin p, PinListener& l) {
    const unsigned i = index(p);
    std::erase_if(listeners_, [&](const auto& e) { return e.first == i && e.second == &l; });
    listened_[i] = std::any_of(listeners_.begin(), listeners_.end(),
                               [i](const auto& e) { return e.first == i; });
    for (const Lazy& z : lazy_) z.src->listening_changed();
}

void PinNet::flush_one(std::uint64_t upto) {
    std::size_t first = lazy_.size();
    std::uint64_t bound = kNever;  // the earliest of the others
    for (std::size_t i = 0; i < lazy_.size(); ++i) {
        if (first == lazy_.size() && lazy_[i].at == lazy_min_) {
            first = i;
        } else {
            bound = std::min(bound, lazy_[i].at);
        }
    }
    lazy_[first].src->lazy_emit(upto, bound);
}

// An input reads what drives it from outside, its pull resistor while nothing does, and
// floats (Z) otherwise. An output stage that drives the pad wins over an outside drive; an
// open drain that lets go, and a peripheral output that is not driven (Z), leave the pad to it.
Level PinNet::resolve(unsigned i) const {
    const Level outside = drives_[i];
    switch (pads_[i]) {
        case Pad::Analog:
        case Pad::Floating:
        case Pad::OpenRelease:
            return outside;
        case Pad::PullDown:
            return outside == Level::Z ? Level::Low : outside;
        case Pad::PullUp:
            return outside == Level::Z ? Level::High : outside;
        case Pad::PushLow:
        case Pad::OpenLow:
            return Level::Low;
        case Pad::PushHigh:
            return Level::High;
        case Pad::AfPush:
        case Pad::AfOpen: {
            // a pin that no holding signal reaches: the alternate function drives it low
            const std::int8_t r = pin_route_[i];
            Level src = r < 0 ? Level::Low : af_[static_cast<std::uint8_t>(r)];
            if (taken_[i] != Level::Z) src = taken_[i];
            if (pads_[i] == Pad::AfOpen) return src == Level::Low ? Level::Low : outside;
            return src == Level::Z ? outside : src;
        }
    }
    return Level::Z;
}

void PinNet::tell(unsigned i, std::uint64_t cycle) {
    const Level level = levels_[i];
    const Pin p = pin_at(i);
    events_.pin_edge(PinEdge{cycle, p, level});
    if (listened_[i]) {
        for (const auto& [pin, who] : listeners_) {
            if (pin == i) who->pin_changed(p, level);
        }
    }
}

void PinNet::apply_drive(unsigned i, Level level) {
    settle_lazy();
    drives_[i] = level;
    update(i);
}

void PinNet::drive(Pin p, Level level, std::uint64_t cycle) {
    if (p.n > 15 || static_cast<unsigned>(p.port) > 4) {
        throw std::invalid_argument("drive of a pin the part does not have");
    }
    if (cycle < sched_.now()) {
        throw std::invalid_argument(fmt::format("drive of {} at cycle {}: the model is at cycle {}",
                                                p.name(), cycle, sched_.now()));
    }
    if (cycle == sched_.now()) {
        apply_drive(index(p), level);
        return;
    }
    queue_.emplace(cycle, Queued{index(p), level, kNoSource});
    post();
}

void PinNet::drive(Pin p, std::unique_ptr<DriveSource> source) {
    if (p.n > 15 || static_cast<unsigned>(p.port) > 4) {
        throw std::invalid_argument("drive of a pin the part does not have");
    }
    sources_.emplace_back(index(p), std::move(source));
    queue_source(sources_.size() - 1);
    post();
}

// The source's pending drive: applied at once when it is due now, else queued at its cycle.
void PinNet::queue_source(std::size_t s) {
    auto& [i, src] = sources_[s];
    while (const std::optional<Drive> d = src->pending()) {
        if (d->cycle > sched_.now()) {
            queue_.emplace(d->cycle, Queued{i, d->level, s});
            return;
        }
        apply_drive(i, d->level);
        src->applied();
    }
}

void PinNet::requeue() {
    std::erase_if(queue_, [](const auto& e) { return e.second.source != kNoSource; });
    for (std::size_t s = 0; s < sources_.size(); ++s) queue_source(s);
    post();
}

void PinNet::run_event(std::uint64_t /*until*/) {
    const std::uint64_t at = sched_.now();
    while (!queue_.empty() && queue_.begin()->first == at) {
        const Queued q = queue_.begin()->second;
        queue_.erase(queue_.begin());
        apply_drive(q.pin, q.level);
        if (q.source != kNoSource) {
            sources_[q.source].second->applied();
            queue_source(q.source);
        }
    }
    post();
}

// The next drive is an event; it counts as one that can raise an interrupt line, so that an
// idle core that skips to the next such event stops at it (the edge may be heard: capture,
// external interrupts).
void PinNet::post() {
    const std::uint64_t at = queue_.empty() ? kNever : queue_.begin()->first;
    sched_.post(slot_, at, at);
}

}  // namespace chip
