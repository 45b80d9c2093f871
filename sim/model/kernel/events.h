// What the chip tells those that watch it: each change raised by the device where it happens,
// at the scheduler's now() (an edge at its own cycle). An observer overrides the calls it needs
// and subscribes to those kinds only (Chip::observe); a kind nobody hears costs a test of an
// empty list, and pin edges nobody hears are not made at all (a PWM stays closed-form).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "chip.h"

namespace chip {

enum class Pad : std::uint8_t;  // pins.h

class ChipObserver {
public:
    virtual ~ChipObserver() = default;
    // A pin's level changed (PinNet): every edge, in cycle order.
    virtual void on_pin_edge(const PinEdge& /*e*/) {}
    // RCC or FLASH_ACR may have reprogrammed the clock tree (Chip::clocks() tells the new one).
    virtual void on_clocks_changed() {}
    // A pin's pad changed: its port's CRL/CRH (or ODR for the pull), the debug port's release.
    virtual void on_pin_configured(Pin /*p*/, Pad /*pad*/) {}
    // A register of the core's exception logic was written (SCB, NVIC): CCR, SCR, SHCSR, VTOR,
    // AIRCR, the priorities, the enable and pending bits.
    virtual void on_core_config_changed() {}
    // A bus access was served (after the device acted on it).
    virtual void on_access(const Access& /*a*/) {}
};

// The kinds of event, as a mask for Chip::observe.
enum ChipEvent : unsigned {
    kPinEdges = 1u << 0,
    kClocksChanged = 1u << 1,
    kPinConfigured = 1u << 2,
    kCoreConfigChanged = 1u << 3,
    kAccesses = 1u << 4,
};

// The observers of each kind, in the order they subscribed; the devices raise through it.
class ChipEvents {
public:
    void add(ChipObserver& o, unsigned kinds) {
        for (unsigned k = 0; k < kKinds; ++k) {
            auto& l = lists_[k];
            if ((kinds >> k) & 1u && std::find(l.begin(), l.end(), &o) == l.end()) l.push_back(&o);
        }
    }
    void remove(ChipObserver& o, unsigned kinds = ~0u) {
        for (unsigned k = 0; k < kKinds; ++k) {
            if ((kinds >> k) & 1u) std::erase(lists_[k], &o);
        }
    }
    bool heard(ChipEvent kind) const { return !lists_[bit(kind)].empty(); }

    void pin_edge(const PinEdge& e) const {
        for (ChipObserver* o : lists_[0]) o->on_pin_edge(e);
    }
    void clocks_changed() const {
        for (ChipObserver* o : lists_[1]) o->on_clocks_changed();
    }
    void pin_configured(Pin p, Pad pad) const {
        for (ChipObserver* o : lists_[2]) o->on_pin_configured(p, pad);
    }
    void core_config_changed() const {
        for (ChipObserver* o : lists_[3]) o->on_core_config_changed();
    }
    void access(const Access& a) const {
        for (ChipObserver* o : lists_[4]) o->on_access(a);
    }

private:
    static constexpr unsigned kKinds = 5;
    static constexpr unsigned bit(ChipEvent kind) {
        unsigned k = 0;
        while (((static_cast<unsigned>(kind) >> k) & 1u) == 0) ++k;
        return k;
    }
    std::array<std::vector<ChipObserver*>, kKinds> lists_;
};

}  // namespace chip
