#include "address_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "register_map.h"

namespace chip {

namespace {

// The APB1 and APB2 blocks (RM0008 table 3): 0x40000000-0x40007FFF and 0x40010000-0x40017FFF.
// The AHB blocks (DMA, RCC, the flash interface, CRC) and the core's private peripherals are not
// behind the APB bridge.
bool on_apb(std::uint32_t addr) {
    return addr - 0x40000000u < 0x8000u || addr - 0x40010000u < 0x8000u;
}

// A word-only 32-bit register that the part's register description has at addr on APB1 or
// APB2: the bridge widens narrower accesses to it. A device placed where the part has no block
// (a test's) keeps its own rule.
bool apb_widened(std::uint32_t addr, std::uint8_t width, std::uint8_t widths) {
    if (width != 4 || widths != kWord || !on_apb(addr)) return false;
    const std::optional<regmap::Location> at = regmap::find(addr);
    return at && at->reg && at->block->address(*at->reg) == addr && at->reg->width == 4 &&
           at->reg->widths == regmap::kWord;
}

bool decodable(std::uint32_t addr) {
    return addr - map::kPeriphBase < map::kDecodePeriphSize ||
           addr - map::kPpbBase < map::kDecodePpbSize || addr - map::kSysMemBase < map::kSysMemSize;
}

}  // namespace

std::array<std::int16_t, 1024>& AddressMap::page_of(std::uint32_t addr) {
    std::int16_t* slot = nullptr;
    if (addr - map::kPeriphBase < map::kDecodePeriphSize) {
        slot = &periph_page_[(addr - map::kPeriphBase) >> 10];
    } else if (addr - map::kPpbBase < map::kDecodePpbSize) {
        slot = &ppb_page_[(addr - map::kPpbBase) >> 10];
    } else {
        slot = &sys_page_[(addr - map::kSysMemBase) >> 10];
    }
    if (*slot < 0) {
        *slot = static_cast<std::int16_t>(pages_.size());
        pages_.emplace_back();
        pages_.back().fill(-1);
    }
    return pages_[static_cast<unsigned>(*slot)];
}

void AddressMap::add(Device& dev, const Block& where) {
    if (where.size == 0 || !decodable(where.base) || !decodable(where.base + where.size - 1)) {
        throw std::invalid_argument(fmt::format(
            "{} at {:#010x}: outside the space the model decodes", where.name, where.base));
    }
    for (const Block& b : blocks_) {
        if (where.base < b.base + b.size && b.base < where.base + where.size) {
            throw std::invalid_argument(
                fmt::format("{} at {:#010x} overlaps {}", where.name, where.base, b.name));
        }
    }
    // Check every register before the table changes, so that a refused device leaves none.
    const std::vector<RegDesc> descs = dev.registers();
    for (std::size_t k = 0; k < descs.size(); ++k) {
        const RegDesc& d = descs[k];
        if (d.width == 0 || d.offset + d.width > where.size) {
            throw std::invalid_argument(
                fmt::format("{}_{} lies outside its block", where.name, d.name));
        }
        const std::uint8_t widths = d.widths == 0 ? d.width : d.widths;
        if ((widths & ~(kByte | kHalf | kWord)) != 0 || (widths & (d.width - 1u)) != 0 ||
            (widths & d.width) == 0) {
            throw std::invalid_argument(
                fmt::format("{}_{}: access widths must include its width and none narrower",
                            where.name, d.name));
        }
        for (std::size_t j = 0; j < k; ++j) {
            const RegDesc& o = descs[j];
            if (d.offset < o.offset + o.width && o.offset < d.offset + d.width) {
                throw std::invalid_argument(
                    fmt::format("{}_{} overlaps {}_{}", where.name, d.name, where.name, o.name));
            }
        }
    }
    if (regs_.size() + descs.size() > 0x7FFF) throw std::invalid_argument("decode table full");
    blocks_.push_back(where);
    for (const RegDesc& d : descs) {
        const std::uint32_t addr = where.base + d.offset;
        const std::uint8_t widths = d.widths == 0 ? d.width : d.widths;
        const auto index = static_cast<std::int16_t>(regs_.size());
        regs_.push_back({addr, d.width, widths, d.index, d.id, &dev, where.gate,
                         fmt::format("{}_{}", where.name, d.name),
                         apb_widened(addr, d.width, widths)});
        for (unsigned i = 0; i < d.width; ++i) page_of(addr + i)[(addr + i) & 0x3FFu] = index;
    }
}

const Block* AddressMap::block_of(std::uint32_t addr) const {
    const auto it = std::find_if(blocks_.begin(), blocks_.end(),
                                 [addr](const Block& b) { return addr - b.base < b.size; });
    return it == blocks_.end() ? nullptr : &*it;
}

}  // namespace chip
