// GPIOA to GPIOE: configuration, output data, atomic set/reset, lock, and the level of every
// pin as the configuration and the driving peripheral make it.
#include "chip_impl.h"

namespace chip {

namespace {

constexpr std::uint32_t LCKK = 1u << 16;

// Timer channel (timer * 4 + channel) that drives a pin in alternate-function mode, -1 for
// none; the channels reach their default pins (no remapping).
constexpr std::int8_t af_channel(unsigned port, unsigned n) {
    if (port == 0) {
        if (n <= 3) return static_cast<std::int8_t>(4 + n);                // TIM2 CH1-4: PA0-PA3
        if (n == 6 || n == 7) return static_cast<std::int8_t>(8 + n - 6);  // TIM3 CH1-2
        if (n >= 8 && n <= 11) return static_cast<std::int8_t>(n - 8);     // TIM1 CH1-4: PA8-11
    } else if (port == 1) {
        if (n <= 1) return static_cast<std::int8_t>(10 + n);                // TIM3 CH3-4: PB0-PB1
        if (n >= 6 && n <= 9) return static_cast<std::int8_t>(12 + n - 6);  // TIM4 CH1-4
    }
    return -1;
}

unsigned pin_cfg(const Gpio& g, unsigned n) {  // CNF:MODE, 4 bits
    return n < 8 ? (g.crl >> (4 * n)) & 0xFu : (g.crh >> (4 * (n - 8))) & 0xFu;
}

}  // namespace

Level Chip::Impl::pin_level(unsigned port, unsigned n) const {
    const Gpio& g = gpio[port];
    const unsigned cfg = pin_cfg(g, n);
    const unsigned mode = cfg & 3u;
    const unsigned cnf = cfg >> 2;
    const bool odr = (g.odr >> n) & 1u;
    if (mode == 0) {  // input: analog, floating, or pulled up/down by ODR
        if (cnf == 2) return odr ? Level::High : Level::Low;
        return Level::Z;
    }
    Level src = odr ? Level::High : Level::Low;
    if (cnf & 2u) {  // alternate function: the peripheral's output
        const std::int8_t c = af_channel(port, n);
        src = c < 0 ? Level::Low
                    : tim[static_cast<unsigned>(c) / 4].out[static_cast<unsigned>(c) % 4];
    }
    if (cnf & 1u) return src == Level::Low ? Level::Low : Level::Z;  // open drain
    return src;
}

void Chip::Impl::refresh_pin(unsigned port, unsigned n) {
    Gpio& g = gpio[port];
    const Level level = pin_level(port, n);
    if (level == g.level[n]) return;
    g.level[n] = level;
    if (recording) {
        recording->plan.pins.push_back(
            {static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n), level});
    }
    const PinEdge e{now, Pin{static_cast<Port>(port), static_cast<std::uint8_t>(n)}, level};
    if (opt.keep_edges) edges.push_back(e);
    if (edge_listener) edge_listener(e);
}

void Chip::Impl::refresh_port(unsigned port) {
    for (unsigned n = 0; n < 16; ++n) refresh_pin(port, n);
}

std::uint32_t Chip::Impl::gpio_peek(const Reg& r) const {
    const Gpio& g = gpio[r.unit];
    switch (r.kind) {
        case Kind::GpioCrl:
            return g.crl;
        case Kind::GpioCrh:
            return g.crh;
        case Kind::GpioIdr: {
            std::uint32_t v = 0;
            for (unsigned n = 0; n < 16; ++n) {
                if (g.level[n] == Level::High) v |= 1u << n;
            }
            return v;
        }
        case Kind::GpioOdr:
            return g.odr;
        case Kind::GpioLckr:
            return g.lckr | (g.locked ? LCKK : 0u);
        default:
            return 0;  // BSRR and BRR are write-only
    }
}

void Chip::Impl::gpio_write(const Reg& r, std::uint32_t v) {
    const unsigned port = r.unit;
    Gpio& g = gpio[port];
    for (Timer& t : tim) ++t.epoch;  // the pins a recorded period drives may change
    switch (r.kind) {
        case Kind::GpioCrl:
        case Kind::GpioCrh: {
            const bool high = r.kind == Kind::GpioCrh;
            std::uint32_t keep = 0;  // fields of locked pins
            if (g.locked) {
                for (unsigned i = 0; i < 8; ++i) {
                    if ((g.lckr >> (i + (high ? 8 : 0))) & 1u) keep |= 0xFu << (4 * i);
                }
            }
            std::uint32_t& cr = high ? g.crh : g.crl;
            cr = (cr & keep) | (v & ~keep);
            for (unsigned i = 0; i < 8; ++i) {
                const unsigned n = i + (high ? 8 : 0);
                if (((cr >> (4 * i)) & 3u) != 0 && !((g.ever_output >> n) & 1u)) {
                    g.ever_output = static_cast<std::uint16_t>(g.ever_output | (1u << n));
                    outputs.push_back(Pin{static_cast<Port>(port), static_cast<std::uint8_t>(n)});
                }
            }
            break;
        }
        case Kind::GpioOdr:
            g.odr = v & 0xFFFFu;
            break;
        case Kind::GpioBsrr:
            // Low half sets, high half resets; a pin named in both halves is set.
            g.odr = ((g.odr & ~(v >> 16)) | v) & 0xFFFFu;
            break;
        case Kind::GpioBrr:
            g.odr &= ~v & 0xFFFFu;
            break;
        case Kind::GpioLckr:
            // Lock key sequence: write LCKK=1, LCKK=0, LCKK=1 with the same LCK bits. The
            // configuration of the pins named then stays fixed until reset.
            if (g.locked) break;
            if (g.lock_seq == 1 && !(v & LCKK) && (v & 0xFFFFu) == g.lckr) {
                g.lock_seq = 2;
            } else if (g.lock_seq == 2 && (v & LCKK) && (v & 0xFFFFu) == g.lckr) {
                g.locked = true;
                g.lock_seq = 0;
            } else {
                g.lckr = v & 0xFFFFu;
                g.lock_seq = (v & LCKK) ? 1 : 0;
            }
            break;
        default:
            break;  // IDR is read-only
    }
    refresh_port(port);
}

// ---- Chip: pins -------------------------------------------------------------------------------

Level Chip::pin(Pin p) const {
    return impl_->gpio[static_cast<unsigned>(p.port)].level[p.n & 15u];
}
std::vector<Pin> Chip::output_pins() const {
    return impl_->outputs;
}
const std::vector<PinEdge>& Chip::edges() const {
    return impl_->edges;
}
void Chip::set_edge_listener(std::function<void(const PinEdge&)> listener) {
    impl_->edge_listener = std::move(listener);
}

}  // namespace chip
