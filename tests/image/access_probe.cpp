// Each function is one register access of the seam, compiled for the target as the firmware is.
// The test reads their disassembly: exactly one load or store of the stated width each.
#include "reg_access.h"

extern "C" {
std::uint32_t probe_read8(std::uint32_t a) {
    return reg::read8(a);
}
std::uint32_t probe_read16(std::uint32_t a) {
    return reg::read16(a);
}
std::uint32_t probe_read32(std::uint32_t a) {
    return reg::read32(a);
}
void probe_write8(std::uint32_t a, std::uint8_t v) {
    reg::write8(a, v);
}
void probe_write16(std::uint32_t a, std::uint16_t v) {
    reg::write16(a, v);
}
void probe_write32(std::uint32_t a, std::uint32_t v) {
    reg::write32(a, v);
}
}
