// Inside of the chip model: the links, the devices, the decode table and the bus state.
// Only the model's own sources include this header.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "afio.h"
#include "chip.h"
#include "decode.h"
#include "device.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "notes.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "timer.h"
#include "usart.h"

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
    std::array<Usart*, 3> usart{};
    Nvic* nvic = nullptr;
    Scb* scb = nullptr;

    // Bus
    std::vector<Access> log;
    Notes notes;
    std::function<void(const Access&)> hook;
    std::optional<Stall> stalled;
    // the poll under way: the same read, again and again, with the same value
    std::uint32_t poll_addr = 0;
    unsigned poll_width = 0;  // 0: no poll
    std::uint32_t poll_value = 0;
    unsigned poll_count = 0;

    template <class D, class... A>
    D* add(const Block& where, A&&... args) {
        auto d = std::make_unique<D>(std::forward<A>(args)...);
        D* raw = d.get();
        attach(std::move(d), where);
        return raw;
    }
    void attach(std::unique_ptr<Device> d, const Block& where);
    void reset();

    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, unsigned width, std::uint32_t value);
    enum class Admit : std::uint8_t { Ok, Unclocked, Refused };
    std::pair<const Reg*, Admit> admit(std::uint32_t addr, unsigned width, Dir dir);
    template <class F>
    void report(std::uint32_t addr, unsigned width, Dir dir, Problem p, F&& text) {
        notes.note(links.sched.now(), addr, width, dir, p, std::forward<F>(text));
    }
    void check_stall(std::uint32_t addr, unsigned width, const Reg* r, Admit verdict,
                     std::uint32_t value);
};

}  // namespace chip
