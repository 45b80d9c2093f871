// The flash interface: FLASH_ACR, wait states and the prefetch buffer.
#include "flash.h"

namespace chip {

namespace {
enum RegId : std::uint16_t { ACR };
constexpr std::uint32_t ACR_RW = 0x1Fu;  // LATENCY, HLFCYA, PRFTBE
constexpr std::uint32_t PRFTBE = 1u << 4;
constexpr std::uint32_t PRFTBS = 1u << 5;
}  // namespace

std::vector<RegDesc> FlashIf::registers() const {
    return {{0x00, 4, ACR, 0, "ACR"}};
}

void FlashIf::reset() {
    acr_ = PRFTBE | PRFTBS;  // prefetch buffer on, as the chip leaves reset
}

void FlashIf::write(const Reg& /*r*/, std::uint32_t v) {
    // PRFTBS reports the prefetch buffer as PRFTBE asks for it.
    acr_ = (v & ACR_RW) | ((v & PRFTBE) << 1);
    links().events.clocks_changed();  // wait states and prefetch are part of the tree
}

std::uint32_t FlashIf::peek(const Reg& /*r*/) const {
    return acr_;
}

}  // namespace chip
