// Inside of the chip model: the links, the devices, the address map and the bus state.
// Only the model's own sources include this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "address_map.h"
#include "board/board.h"
#include "chip.h"
#include "device.h"
#include "events.h"
#include "flash.h"
#include "notes.h"
#include "rcc.h"

namespace chip {

struct Chip::Impl {
    Impl(const std::vector<board::Row>& rows, Options o);

    Options opt;
    Links links;
    AddressMap table;
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<unsigned> instances;  // by device: its row's instance
    std::vector<Gate> resets;         // by device: its row's RCC reset bit
    std::vector<board::Row> rows;     // the board, with the rows added
    std::vector<std::string> names;   // of the exceptions, from the rows
    std::uint64_t driven_lines = 0;   // NVIC lines wired to a device's output

    // The devices the clock tree is read from.
    Rcc* rcc = nullptr;
    FlashIf* flash = nullptr;

    // Bus
    std::vector<Access> log;
    Notes notes;
    std::function<void(const Access&)> hook;
    // Chip::set_edge_listener's function, as an edge observer.
    struct EdgeFn final : ChipObserver {
        std::function<void(const PinEdge&)> fn;
        void on_pin_edge(const PinEdge& e) override { fn(e); }
    } edge_fn;
    std::optional<Stall> stalled;
    // the poll under way: the same read, again and again, with the same value
    std::uint32_t poll_addr = 0;
    unsigned poll_width = 0;  // 0: no poll
    std::uint32_t poll_value = 0;
    unsigned poll_count = 0;
    struct Current {  // the access being served, for a device's refusal
        std::uint32_t addr = 0;
        unsigned width = 4;
        Dir dir = Dir::Write;
    } current;

    // The row's device made, wired and placed (none for a block the model does not have).
    void place(const board::Row& row);
    void attach(std::unique_ptr<Device> d, const Block& where, unsigned instance = 0,
                Gate reset_bit = {});
    void reset();
    void system_reset();
    // The register's name ("TIM4_SR", or the register description's "I2C1_SR1" outside the
    // modelled blocks), else the address.
    std::string reg_name_at(std::uint32_t addr) const;
    // A byte outside every modelled block that the part has: its block, its register ("" between
    // registers) and what the model lacks ("I2C1 is not modelled").
    struct Absent {
        std::string block;
        std::string reg;
        std::string why;
    };
    std::optional<Absent> absent(std::uint32_t addr) const;

    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, unsigned width, std::uint32_t value);
    enum class Admit : std::uint8_t { Ok, Unclocked, Refused };
    // How an access meets the registers: exactly one (at one of the widths it allows), part of
    // one, several in a row, a byte or half-word that the APB bridge makes a word access.
    enum class Shape : std::uint8_t { Exact, Narrow, Joined, Widened, Refused };
    struct Plan {
        const Reg* reg;  // the register at addr
        Shape shape;
        Admit verdict;
    };
    Plan admit(std::uint32_t addr, unsigned width, Dir dir);
    template <class F>
    void report(std::uint32_t addr, unsigned width, Dir dir, Problem p, F&& text) {
        notes.note(links.sched.now(), addr, width, dir, p, std::forward<F>(text));
    }
    void check_stall(std::uint32_t addr, unsigned width, const Reg* r, Admit verdict,
                     std::uint32_t value);
};

}  // namespace chip
