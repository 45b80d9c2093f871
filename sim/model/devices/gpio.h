// A GPIO port (GPIOA..GPIOE): configuration, output data, atomic set/reset and lock. The port
// sets its pads on the pins; what a pin then shows is the pins' business (pins.h).
#pragma once

#include "device.h"

namespace chip {

// A pin's configuration as its 4-bit CNF:MODE field of GPIOx_CRL/CRH sets it (RM0008 9.2.1).
struct PinConfig {
    enum class Mode : std::uint8_t {
        Analog,       // input, CNF 00
        Floating,     // input, CNF 01 (and the reserved CNF 11)
        Pull,         // input, CNF 10: pull-up or pull-down as ODR says
        PushPull,     // general-purpose output, CNF 00
        OpenDrain,    // general-purpose output, CNF 01
        AfPushPull,   // alternate-function output, CNF 10
        AfOpenDrain,  // alternate-function output, CNF 11
    };
    Mode mode;
    std::uint8_t speed;  // MODE: 0 input, 1 10 MHz, 2 2 MHz, 3 50 MHz

    static constexpr PinConfig decode(unsigned cnf_mode) {
        const unsigned mode = cnf_mode & 3u, cnf = (cnf_mode >> 2) & 3u;
        const auto s = static_cast<std::uint8_t>(mode);
        if (mode == 0) return {cnf == 0 ? Mode::Analog : cnf == 2 ? Mode::Pull : Mode::Floating, s};
        return {static_cast<Mode>(static_cast<unsigned>(Mode::PushPull) + cnf), s};
    }
    constexpr bool output() const { return speed != 0; }
    constexpr bool af() const { return mode == Mode::AfPushPull || mode == Mode::AfOpenDrain; }
    constexpr bool open_drain() const {
        return mode == Mode::OpenDrain || mode == Mode::AfOpenDrain;
    }
    // The pad it makes with the pin's ODR bit.
    constexpr Pad pad(bool odr) const {
        switch (mode) {
            case Mode::Analog:
                return Pad::Analog;
            case Mode::Floating:
                return Pad::Floating;
            case Mode::Pull:
                return odr ? Pad::PullUp : Pad::PullDown;
            case Mode::PushPull:
                return odr ? Pad::PushHigh : Pad::PushLow;
            case Mode::OpenDrain:
                return odr ? Pad::OpenRelease : Pad::OpenLow;
            case Mode::AfPushPull:
                return Pad::AfPush;
            default:
                return Pad::AfOpen;
        }
    }
};

class Gpio : public Device {
public:
    explicit Gpio(Port port) : port_(port) {}

    // Pin n (0..15) of the port as CRL or CRH sets it now.
    PinConfig config(unsigned n) const {
        n &= 15u;
        return PinConfig::decode(n < 8 ? crl_ >> (4 * n) : crh_ >> (4 * (n - 8)));
    }

    std::vector<RegDesc> registers() const override;
    void reset() override;
    void reset_pulse() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;

private:
    void set_pads();  // every pad from CRL, CRH and ODR, pin 0 first

    Port port_;
    std::uint32_t crl_ = 0, crh_ = 0, odr_ = 0, lckr_ = 0;
    unsigned lock_seq_ = 0;  // progress through the LCKK write sequence
    bool locked_ = false;
};

}  // namespace chip
