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

// On the host no core lets time pass between the library's accesses: a read that repeats the
// ones before it (a poll loop, e.g. on HSERDY) moves the model on to its next event, as a core
// spinning in the loop, or an idle core skipping, would reach it. Straight-line code reads one
// register a few times in a row too (the channel service reads TIMx_SR up to four times, once
// per channel), and time must not pass there: only a read repeated more often than that counts.
void pass_time_in_poll(Chip& c) {
    constexpr unsigned kPollReads = 8;
    if (c.polls() < kPollReads) return;
    const std::uint64_t t = c.next_event();
    if (t != UINT64_MAX && t > c.now()) c.advance(t);
}

void attach(Chip* c) {
    g_chip = c;
}
Chip* attached() {
    return g_chip;
}

}  // namespace chip

namespace reg {

std::uint8_t read8(std::uint32_t addr) {
    chip::Chip& c = chip::target(addr);
    const auto v = static_cast<std::uint8_t>(c.read(addr, 1));
    chip::pass_time_in_poll(c);
    return v;
}
std::uint16_t read16(std::uint32_t addr) {
    chip::Chip& c = chip::target(addr);
    const auto v = static_cast<std::uint16_t>(c.read(addr, 2));
    chip::pass_time_in_poll(c);
    return v;
}
std::uint32_t read32(std::uint32_t addr) {
    chip::Chip& c = chip::target(addr);
    const std::uint32_t v = c.read(addr, 4);
    chip::pass_time_in_poll(c);
    return v;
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
