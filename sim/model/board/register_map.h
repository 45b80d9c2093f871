// The register description of the STM32F103 medium-density part, as data: every block of its
// memory map (the peripherals on APB1, APB2 and AHB, the device electronic signature, and the
// Cortex-M3's private peripherals with DBGMCU) with its base and size, and each register with its
// name as the reference manual gives it ("TIM4_SR", "RCC_APB2ENR"), its offset, width, access,
// reset value and bit fields. It describes the chip, not the model: a block or a register listed
// here need not be modelled. Lookups by address and by name, and a decoded display of a
// register's value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace chip::regmap {

// What software may do with a register as a whole (bits inside may differ: a status register
// with write-0-to-clear flags is ReadWrite).
enum class Access : std::uint8_t { ReadWrite, ReadOnly, WriteOnly };

// Bus access widths, as a mask of byte counts (1, 2, 4).
inline constexpr std::uint8_t kByte = 1, kHalf = 2, kWord = 4;

struct Field {
    std::string name;  // "UIF"
    std::uint8_t lsb;  // bit position of its least significant bit
    std::uint8_t width = 1;
    // A field that means something only in one mode of its channel (the timers' CCMRx: output
    // compare when CCxS = 00, input capture otherwise): the index, in the register's field
    // list, of the field that selects the mode; -1 for a field that always applies.
    int mode_field = -1;
    bool when_nonzero = false;  // shown when the mode field is nonzero (true) or zero (false)

    std::uint32_t mask() const { return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << lsb; }
    std::uint32_t of(std::uint32_t reg) const { return (reg & mask()) >> lsb; }
};

struct Register {
    std::string name;        // "TIM4_SR": the block's register prefix, '_', the short name
    std::string short_name;  // "SR"
    std::uint32_t offset;    // from the block's base
    std::uint8_t width;      // in bytes: 2 for the 16-bit registers, 4 elsewhere
    std::uint8_t widths;     // the access widths the bus accepts (mask of kByte, kHalf, kWord)
    Access access;
    std::uint32_t reset;          // the value after a system reset
    std::uint32_t reset_unknown;  // bits whose reset value is not fixed (factory trim, pins)
    std::vector<Field> fields;    // by bit position; empty: not described field by field
};

struct Block {
    std::string name;            // "TIM4", "GPIOA", "NVIC"
    std::uint32_t base;          // first address
    std::uint32_t size;          // bytes of address space it decodes
    std::vector<Register> regs;  // by offset; empty: a memory or a block given without registers

    std::uint32_t address(const Register& r) const { return base + r.offset; }
    bool contains(std::uint32_t addr) const { return addr - base < size; }
};

// Every block of the part, by base address.
const std::vector<Block>& blocks();

// The block that holds addr, and the register whose bytes cover it (null between registers).
struct Location {
    const Block* block;
    const Register* reg;
};
std::optional<Location> find(std::uint32_t addr);

// A block by name, a register by its full name; both ignore case ("tim4", "Tim4_sr").
const Block* find_block(std::string_view name);
const Register* find_register(std::string_view name, const Block** block = nullptr);

// The fields of a register's value that apply to it, decoded: "UIF=1 CC1IF=0 ... PSC=109".
// One-bit fields as 0 or 1, fields up to 16 bits in decimal, wider ones in hex.
std::string decode_fields(const Register& r, std::uint32_t value);

// One line per register of the block: its name, its value, its fields decoded. read gives a
// register's value; nullopt shows the register as not readable ("not modelled"). Write-only
// registers are not read and say so.
using RegisterReader = std::function<std::optional<std::uint32_t>(const Block&, const Register&)>;
std::string format_block(const Block& b, const RegisterReader& read);

}  // namespace chip::regmap
