// The flash interface: FLASH_ACR, wait states and the prefetch buffer.
#pragma once

#include "device.h"

namespace chip {

class FlashIf : public Device {
public:
    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;

    std::uint32_t acr() const { return acr_; }

private:
    std::uint32_t acr_ = 0;
};

}  // namespace chip
