// Host side of Driver/reg_access.h: every register access of the library reaches the attached
// chip model, at the model's current cycle.
#include "host_seam.h"

#include <cstdio>
#include <cstdlib>

#include "reg_access.h"

namespace chip {

namespace {

Chip* g_chip = nullptr;

Chip& target(std::uint32_t addr) {
    if (g_chip == nullptr) {
        std::fprintf(stderr, "register access at 0x%08X with no chip model attached\n",
                     static_cast<unsigned>(addr));
        std::abort();
    }
    return *g_chip;
}

}  // namespace

void attach(Chip* c) {
    g_chip = c;
}
Chip* attached() {
    return g_chip;
}

}  // namespace chip

namespace reg {

std::uint8_t read8(std::uint32_t addr) {
    return static_cast<std::uint8_t>(chip::target(addr).read(addr, 1));
}
std::uint16_t read16(std::uint32_t addr) {
    return static_cast<std::uint16_t>(chip::target(addr).read(addr, 2));
}
std::uint32_t read32(std::uint32_t addr) {
    return chip::target(addr).read(addr, 4);
}
void write8(std::uint32_t addr, std::uint8_t value) {
    chip::target(addr).write(addr, 1, value);
}
void write16(std::uint32_t addr, std::uint16_t value) {
    chip::target(addr).write(addr, 2, value);
}
void write32(std::uint32_t addr, std::uint32_t value) {
    chip::target(addr).write(addr, 4, value);
}

}  // namespace reg
