// The one way the firmware reaches a peripheral register.
//
// On the target each function is a single volatile load or store of the stated width.
// On the host the same calls are served by the chip model (sim/model/host_seam.cpp), which
// records every access. Library code calls these and never knows which side it is on; the
// read-modify-write helpers below are made of them, so they too are the same on both sides.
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

// Read-modify-write of a register in its own width: one load, then one store of the value with
// the given bits changed. Not atomic: the library uses them in set-up code, from thread mode.
// Each module gets its own copy (internal linkage, no inline hint), so the compiler decides per
// module whether a call stays a call, as it would for a helper of the module's own.
[[maybe_unused]] static void set_bits16(std::uint32_t addr, std::uint16_t mask) {
    write16(addr, static_cast<std::uint16_t>(read16(addr) | mask));
}
[[maybe_unused]] static void clear_bits16(std::uint32_t addr, std::uint16_t mask) {
    write16(addr, static_cast<std::uint16_t>(read16(addr) & ~mask));
}
// The bits of `clear` cleared, then those of `set` set, in one store.
[[maybe_unused]] static void modify16(std::uint32_t addr, std::uint16_t clear, std::uint16_t set) {
    write16(addr, static_cast<std::uint16_t>((read16(addr) & ~clear) | set));
}
[[maybe_unused]] static void set_bits32(std::uint32_t addr, std::uint32_t mask) {
    write32(addr, read32(addr) | mask);
}
[[maybe_unused]] static void clear_bits32(std::uint32_t addr, std::uint32_t mask) {
    write32(addr, read32(addr) & ~mask);
}
// The bits of `clear` cleared, then those of `set` set, in one store.
[[maybe_unused]] static void modify32(std::uint32_t addr, std::uint32_t clear, std::uint32_t set) {
    write32(addr, (read32(addr) & ~clear) | set);
}

}  // namespace reg
