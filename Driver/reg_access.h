// The one way the firmware reaches a peripheral register.
//
// On the target each function is a single volatile load or store of the stated width.
// On the host the same calls are served by the chip model (sim/model/host_seam.cpp), which
// records every access. Library code calls these and never knows which side it is on.
#pragma once

#include <cstdint>

namespace reg {

#if defined(__arm__)

[[gnu::always_inline]] inline std::uint8_t read8(std::uint32_t addr) {
    return *reinterpret_cast<volatile std::uint8_t*>(addr);
}
[[gnu::always_inline]] inline std::uint16_t read16(std::uint32_t addr) {
    return *reinterpret_cast<volatile std::uint16_t*>(addr);
}
[[gnu::always_inline]] inline std::uint32_t read32(std::uint32_t addr) {
    return *reinterpret_cast<volatile std::uint32_t*>(addr);
}
[[gnu::always_inline]] inline void write8(std::uint32_t addr, std::uint8_t value) {
    *reinterpret_cast<volatile std::uint8_t*>(addr) = value;
}
[[gnu::always_inline]] inline void write16(std::uint32_t addr, std::uint16_t value) {
    *reinterpret_cast<volatile std::uint16_t*>(addr) = value;
}
[[gnu::always_inline]] inline void write32(std::uint32_t addr, std::uint32_t value) {
    *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
}

#else

std::uint8_t read8(std::uint32_t addr);
std::uint16_t read16(std::uint32_t addr);
std::uint32_t read32(std::uint32_t addr);
void write8(std::uint32_t addr, std::uint8_t value);
void write16(std::uint32_t addr, std::uint16_t value);
void write32(std::uint32_t addr, std::uint32_t value);

#endif

}  // namespace reg
