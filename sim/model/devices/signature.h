// The device electronic signature at the end of system memory: the flash size register F_SIZE
// (in KiB: 64 on this part) and the 96-bit unique device ID U_ID, read-only. F_SIZE is read as
// a halfword, U_ID as three words (or six halfwords).
#pragma once

#include <array>

#include "device.h"

namespace chip {

class Signature : public Device {
public:
    // The 96-bit ID, U_ID[31:0] first. Each part has its own; the model's is fixed.
    static constexpr std::array<std::uint32_t, 3> kUniqueId = {0x0669FF34u, 0x52508749u,
                                                               0x43174519u};
    static constexpr std::uint16_t kFlashKiB = 64;

    std::vector<RegDesc> registers() const override;
    void reset() override {}
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    bool narrow(const Reg& r) const override;
};

}  // namespace chip
