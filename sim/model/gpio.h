// A GPIO port (GPIOA..GPIOE): configuration, output data, atomic set/reset and lock. The port
// sets its pads on the pins; what a pin then shows is the pins' business (pins.h).
#pragma once

#include "device.h"

namespace chip {

class Gpio : public Device {
public:
    explicit Gpio(Port port) : port_(port) {}

    std::vector<RegDesc> registers() const override;
    void reset() override;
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
