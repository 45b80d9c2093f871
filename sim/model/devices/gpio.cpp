// A GPIO port: configuration, output data, atomic set/reset, lock, and the input data read
// from the pins.
#include "gpio.h"

#include <fmt/format.h>

#include <algorithm>

namespace chip {

namespace {

enum RegId : std::uint16_t { CRL, CRH, IDR, ODR, BSRR, BRR, LCKR };

constexpr std::uint32_t CR_RESET = 0x44444444;  // every pin a floating input
constexpr std::uint32_t LCKK = 1u << 16;

}  // namespace

std::vector<RegDesc> Gpio::registers() const {
    return {{0x00, 4, CRL, 0, "CRL"},  {0x04, 4, CRH, 0, "CRH"},   {0x08, 4, IDR, 0, "IDR"},
            {0x0C, 4, ODR, 0, "ODR"},  {0x10, 4, BSRR, 0, "BSRR"}, {0x14, 4, BRR, 0, "BRR"},
            {0x18, 4, LCKR, 0, "LCKR"}};
}

void Gpio::reset() {
    crl_ = crh_ = CR_RESET;
    odr_ = lckr_ = 0;
    lock_seq_ = 0;
    locked_ = false;
}

void Gpio::reset_pulse() {
    reset();
    set_pads();
}

// A pin the debug port holds keeps its function; a write that would make it an output is
// noted, once per pin.
void Gpio::set_pads() {
    static constexpr const char* kDebug[5] = {"JTDI", "JTDO", "NJTRST", "JTMS/SWDIO", "JTCK/SWCLK"};
    for (unsigned n = 0; n < 16; ++n) {
        const Pin p{port_, static_cast<std::uint8_t>(n)};
        const PinConfig cfg = config(n);
        if (links().pins.held(p) && cfg.output() && links().pins.first_note(p)) {
            const unsigned k = port_ == Port::A ? (n == 15 ? 0u : n - 10u) : n - 2u;
            links().refuse(
                fmt::format("{} is held by the debug port ({}) until AFIO_MAPR.SWJ_CFG releases it",
                            p.name(), kDebug[std::min(k, 4u)]));
        }
        links().pins.configure(p, cfg.pad((odr_ >> n) & 1u));
    }
}

std::uint32_t Gpio::peek(const Reg& r) const {
    switch (r.id) {
        case CRL:
            return crl_;
        case CRH:
            return crh_;
        case IDR: {
            std::uint32_t v = 0;
            for (unsigned n = 0; n < 16; ++n) {
                if (links().pins.input_bit({port_, static_cast<std::uint8_t>(n)})) v |= 1u << n;
            }
            return v;
        }
        case ODR:
            return odr_;
        case LCKR:
            return lckr_ | (locked_ ? LCKK : 0u);
        default:
            return 0;  // BSRR and BRR are write-only
    }
}

void Gpio::write(const Reg& r, std::uint32_t v) {
    switch (r.id) {
        case CRL:
        case CRH: {
            const bool high = r.id == CRH;
            std::uint32_t keep = 0;  // fields of locked pins
            if (locked_) {
                for (unsigned i = 0; i < 8; ++i) {
                    if ((lckr_ >> (i + (high ? 8 : 0))) & 1u) keep |= 0xFu << (4 * i);
                }
            }
            std::uint32_t& cr = high ? crh_ : crl_;
            cr = (cr & keep) | (v & ~keep);
            break;
        }
        case ODR:
            odr_ = v & 0xFFFFu;
            break;
        case BSRR:
            // Low half sets, high half resets; a pin named in both halves is set.
            odr_ = ((odr_ & ~(v >> 16)) | v) & 0xFFFFu;
            break;
        case BRR:
            odr_ &= ~v & 0xFFFFu;
            break;
        case LCKR:
            // Lock key sequence: write LCKK=1, LCKK=0, LCKK=1 with the same LCK bits. The
            // configuration of the pins named then stays fixed until reset.
            if (locked_) break;
            if (lock_seq_ == 1 && !(v & LCKK) && (v & 0xFFFFu) == lckr_) {
                lock_seq_ = 2;
            } else if (lock_seq_ == 2 && (v & LCKK) && (v & 0xFFFFu) == lckr_) {
                locked_ = true;
                lock_seq_ = 0;
            } else {
                lckr_ = v & 0xFFFFu;
                lock_seq_ = (v & LCKK) ? 1 : 0;
            }
            break;
        default:
            break;  // IDR is read-only
    }
    set_pads();
}

// The input data change with the pins: while any event is to come (a channel output, a
// driven input) a poll on IDR may end.
std::optional<Stuck> Gpio::stuck(const Reg& r, bool events_pending) const {
    if (r.id == IDR && events_pending) return std::nullopt;
    return Device::stuck(r, events_pending);
}

}  // namespace chip
