// The board as data: one row per block of the part, modelled or not. A row places its block
// (base, size, name), names its RCC enable and reset bits, wires the device's named interrupt
// outputs to NVIC lines and its named pin signals to pins through the alternate-function
// routes, with the AFIO_MAPR settings that move them. The chip (chip.cpp) is built from the
// rows; the devices know none of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip.h"
#include "links.h"

namespace chip {

class Device;

namespace board {

// An interrupt output of a device ("UP", "IRQ") on an NVIC line, with the line's name ("TIM1_UP":
// the handler is <name>_IRQHandler).
struct Irq {
    const char* output;
    std::uint8_t line;
    const char* name;
};

// A pin a signal moves to under one setting of a remap field of AFIO_MAPR ("TIM2_REMAP" = 1).
struct Remap {
    const char* field;
    std::uint8_t value;
    Pin pin;
};

// A pin signal of a device ("CH1", "TX") and where it meets the pins: its pin without remap and
// under each remap setting that moves or keeps it.
struct Signal {
    const char* signal;
    Pin pin;
    std::vector<Remap> remaps = {};
};

// What a row's factory may ask for: the options, and the devices made before it (by block name).
struct Build {
    const Options& opt;
    std::function<Device*(std::string_view)> find;
};

struct Row {
    std::string name;  // the block: "USART1"; its registers are "USART1_SR", ...
    std::uint32_t base;
    std::uint32_t size;
    Gate clock{};       // the RCC enable bit (Bus::None: always clocked)
    Gate reset{};       // the RCC reset bit (Bus::None: none)
    unsigned instance;  // Chip::device<D>(instance): 1 for USART1, 0..4 for GPIOA..E, 0 single
    std::vector<Irq> irqs = {};
    std::vector<Signal> signals = {};
    // The device; empty for a block of the part that the model does not have (its row still
    // names its interrupt lines, and its accesses are refused as no modelled register's).
    std::function<std::unique_ptr<Device>(const Build&)> make = {};
};

// The STM32F103 medium-density part (board/stm32f103.cpp). The modelled blocks come in the order
// the model builds, resets and hears them.
const std::vector<Row>& stm32f103();

// One alternate-function route: a signal of a block ("TIM2_CH1") at its pin without remap.
struct Route {
    std::string name;  // "<block>_<signal>"
    const Row* row;
    const Signal* signal;
};
std::vector<Route> routes(const std::vector<Row>& rows);
// The route named "TIM2_CH1", nullptr when none.
std::optional<Route> route(const std::vector<Row>& rows, std::string_view name);
// The signal's pin with AFIO_MAPR's field set to value (the pin without remap for a field or
// value that does not move it).
Pin pin_under(const Signal& s, std::string_view field, unsigned value);

// Exception names by number, as the core counts them: the system exceptions (0..15), then the
// NVIC lines as the rows name them (16 + line), "?" for a line no row names.
std::vector<std::string> exception_names(const std::vector<Row>& rows);

}  // namespace board
}  // namespace chip
