// NVIC_STIR.
#include "stir.h"

#include "chip.h"

namespace chip {

std::vector<RegDesc> Stir::registers() const {
    return {{0x0, 4, 0, 0, "STIR"}};
}

std::uint32_t Stir::peek(const Reg& /*r*/) const {
    return 0;  // write-only
}

void Stir::write(const Reg& /*r*/, std::uint32_t v) {
    const std::uint32_t irq = v & 0x1FFu;  // INTID
    if (irq < kIrqCount) links().irq.pend(std::uint64_t{1} << irq);
}

}  // namespace chip
