// The debug control block, as far as firmware without a debugger uses it: DEMCR, whose TRCENA
// enables the DWT (for its cycle counter). DHCSR reads as no debugger connected (its writes are
// refused); the vector catch bits of DEMCR are kept as written, with no debugger to act on them;
// the debug monitor's bits are refused.
#pragma once

#include "device.h"

namespace chip {

class Dcb : public Device {
public:
    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;

private:
    std::uint32_t demcr_ = 0;
};

}  // namespace chip
