// Inside of the chip model: the links, the devices, the decode table and the bus state.
// Only the model's own sources include this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "chip.h"
#include "dcb.h"
#include "decode.h"
#include "device.h"
#include "dwt.h"
#include "flash.h"
#include "gpio.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "signature.h"
#include "stir.h"
#include "systick.h"
#include "timer.h"

namespace chip {

struct Chip::Impl {
    explicit Impl(Options o);

    Options opt;
    Links links;
    DecodeTable table;
    std::vector<std::unique_ptr<Device>> devices;

    // The devices the public face of Chip speaks to by name.
    Rcc* rcc = nullptr;
    FlashIf* flash = nullptr;
    std::array<Gpio*, 5> gpio{};
    std::array<Timer*, 4> tim{};
    Nvic* nvic = nullptr;
    Scb* scb = nullptr;
    SysTick* systick = nullptr;

    // Bus
    std::vector<Access> log;
    std::vector<Report> reports;
    std::function<void(const Access&)> hook;
    std::optional<Stall> stalled;
    const Reg* poll_reg = nullptr;
    std::uint32_t poll_value = 0;
    unsigned poll_count = 0;
    struct Current {  // the access being served, for a device's refusal
        std::uint32_t addr = 0;
        unsigned width = 4;
        Dir dir = Dir::Write;
    } current;

    template <class D, class... A>
    D* add(const Block& where, A&&... args) {
        auto d = std::make_unique<D>(std::forward<A>(args)...);
        D* raw = d.get();
        attach(std::move(d), where);
        return raw;
    }
    void attach(std::unique_ptr<Device> d, const Block& where);
    void reset();
    void system_reset();
    std::string reg_name_at(std::uint32_t addr) const;

    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, unsigned width, std::uint32_t value);
    enum class Admit : std::uint8_t { Ok, Unclocked, Refused };
    // How an access meets the registers: exactly one, part of one, several in a row.
    enum class Shape : std::uint8_t { Exact, Narrow, Joined, Refused };
    struct Plan {
        const Reg* reg;  // the register at addr
        Shape shape;
        Admit verdict;
    };
    Plan admit(std::uint32_t addr, unsigned width, Dir dir);
    void report(std::uint32_t addr, unsigned width, Dir dir, Problem p, std::string text);
    void check_stall(const Reg& r, std::uint32_t value, bool refused);
};

}  // namespace chip
