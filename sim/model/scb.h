// The system control block registers the model has: SCB_AIRCR (priority grouping), SCB_SHPR1-3
// (priorities of the system handlers) and SCB_SHCSR (system handler state and fault enables).
#pragma once

#include <array>

#include "device.h"

namespace chip {

class Scb : public Device {
public:
    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;

    std::uint32_t aircr() const;
    unsigned prigroup() const { return prigroup_; }
    std::uint32_t shcsr() const { return shcsr_; }
    // Priority byte of system exception n (4..15) as implemented (bits 7:4), 0 where the
    // exception has none.
    std::uint8_t system_priority(unsigned n) const;

private:
    unsigned prigroup_ = 0;
    std::uint32_t shcsr_ = 0;
    std::array<std::uint32_t, 3> shpr_{};
};

}  // namespace chip
