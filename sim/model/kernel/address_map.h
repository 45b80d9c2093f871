// The address map: address -> device and register, for every device added to the model.
// One table of 1 KiB pages over the parts of the address space where devices can sit (see
// memory_map.h: peripherals, private peripheral bus, system memory); each page maps a byte
// offset to the register that covers it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "device.h"
#include "memory_map.h"

namespace chip {

class AddressMap {
public:
    // The device's registers at its block; throws std::invalid_argument when the block lies
    // outside the decodable space or a register overlaps one already there.
    void add(Device& dev, const Block& where);

    const Reg* decode(std::uint32_t addr) const {
        std::int16_t page = -1;
        const std::uint32_t periph = addr - map::kPeriphBase;
        const std::uint32_t ppb = addr - map::kPpbBase;
        const std::uint32_t sys = addr - map::kSysMemBase;
        if (periph < map::kDecodePeriphSize) {
            page = periph_page_[periph >> 10];
        } else if (ppb < map::kDecodePpbSize) {
            page = ppb_page_[ppb >> 10];
        } else if (sys < map::kSysMemSize) {
            page = sys_page_[sys >> 10];
        }
        if (page < 0) return nullptr;
        const std::int16_t i = pages_[static_cast<unsigned>(page)][addr & 0x3FFu];
        return i < 0 ? nullptr : &regs_[static_cast<unsigned>(i)];
    }
    // Every register, in the order the devices were added.
    const std::vector<Reg>& regs() const { return regs_; }
    // Index of a register in the table, stable while the model lives.
    std::size_t index_of(const Reg& r) const { return static_cast<std::size_t>(&r - regs_.data()); }
    // The block that holds addr (for reports on addresses with no register), or nullptr.
    const Block* block_of(std::uint32_t addr) const;

private:
    std::array<std::int16_t, 1024>& page_of(std::uint32_t addr);

    std::vector<Reg> regs_;
    std::vector<Block> blocks_;
    std::vector<std::array<std::int16_t, 1024>> pages_;
    std::array<std::int16_t, (map::kDecodePeriphSize >> 10)> periph_page_ =
        empty<(map::kDecodePeriphSize >> 10)>();
    std::array<std::int16_t, (map::kDecodePpbSize >> 10)> ppb_page_ =
        empty<(map::kDecodePpbSize >> 10)>();
    std::array<std::int16_t, (map::kSysMemSize >> 10)> sys_page_ =
        empty<(map::kSysMemSize >> 10)>();

    template <std::size_t N>
    static constexpr std::array<std::int16_t, N> empty() {
        std::array<std::int16_t, N> a{};
        a.fill(-1);
        return a;
    }
};

}  // namespace chip
