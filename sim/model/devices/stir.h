// The software trigger interrupt register NVIC_STIR: writing n pends IRQ n, as NVIC_ISPR does.
// It sits apart from the interrupt controller's other registers, at 0xE000EF00, and pends
// through the request lines' link.
#pragma once

#include "device.h"

namespace chip {

class Stir : public Device {
public:
    std::vector<RegDesc> registers() const override;
    void reset() override {}
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
};

}  // namespace chip
