// GPIO pin configuration (CRL/CRH) and single-store set/clear (BSRR/BRR).

#include "GPIO.h"

#include "reg_access.h"
#include "stm32f103.h"

using namespace stm32;
using reg::modify32;

namespace {

struct PortInfo {
    std::uint32_t base;
    std::uint32_t clock_enable;
};

constexpr PortInfo kPorts[] = {
    {GPIOA_BASE, RCC_APB2ENR_IOPAEN}, {GPIOB_BASE, RCC_APB2ENR_IOPBEN},
    {GPIOC_BASE, RCC_APB2ENR_IOPCEN}, {GPIOD_BASE, RCC_APB2ENR_IOPDEN},
    {GPIOE_BASE, RCC_APB2ENR_IOPEEN},
};

bool is_input(char letter) {
    return letter == 'i' || letter == 'I';
}
bool is_output(char letter) {
    return letter == 'o' || letter == 'O';
}

// One store of the pin's mask into BSRR (drive high) or BRR (drive low). Pins above 15 would
// reach the reset half of BSRR, or shift past the word: nothing is written for them.
[[gnu::always_inline]] inline void write_pin_mask(std::uint32_t reg_addr, int pin) {
    if (static_cast<unsigned>(pin) > 15u) {
        return;
    }
    reg::write32(reg_addr, 1u << pin);
}

}  // namespace

extern "C" int GPIO_Configure(GpioBlock* Port, int Broche, char Sens, int Config) {
    const std::uint32_t base = periph::base(Port);
    const PortInfo* port = nullptr;
    for (const PortInfo& p : kPorts) {
        if (base == p.base) {
            port = &p;
        }
    }
    if (port == nullptr) {
        return 1;  // not a port: no clock, no register of a stray block is written
    }
    reg::write32(RCC_APB2ENR, reg::read32(RCC_APB2ENR) | port->clock_enable);

    const bool refused = Broche < 0 || Broche > 15 || Config < 0 || Config > 3 ||
                         (!is_input(Sens) && !is_output(Sens)) ||
                         (is_input(Sens) && Config == 3);  // CNF 11 with MODE 00 is reserved
    if (refused) {
        return 1;  // configuration register untouched
    }

    const std::uint32_t mode = is_output(Sens) ? 0x1 : 0x0;  // output: 10 MHz
    const std::uint32_t cr = base + (Broche < 8 ? GPIO_CRL : GPIO_CRH);
    const unsigned shift = 4u * static_cast<unsigned>(Broche & 7);

    // CNF first, MODE last: an input becomes an output only with the final store, already
    // carrying its new configuration.
    modify32(cr, 0x3u << (shift + 2), 0);
    modify32(cr, 0, static_cast<std::uint32_t>(Config) << (shift + 2));
    modify32(cr, 0x3u << shift, 0);
    modify32(cr, 0, mode << shift);
    return 0;
}

extern "C" void GPIOA_Set(int Broche) {
    write_pin_mask(GPIOA_BASE + GPIO_BSRR, Broche);
}
extern "C" void GPIOA_Clear(int Broche) {
    write_pin_mask(GPIOA_BASE + GPIO_BRR, Broche);
}
extern "C" void GPIOB_Set(int Broche) {
    write_pin_mask(GPIOB_BASE + GPIO_BSRR, Broche);
}
extern "C" void GPIOB_Clear(int Broche) {
    write_pin_mask(GPIOB_BASE + GPIO_BRR, Broche);
}
extern "C" void GPIOC_Set(int Broche) {
    write_pin_mask(GPIOC_BASE + GPIO_BSRR, Broche);
}
extern "C" void GPIOC_Clear(int Broche) {
    write_pin_mask(GPIOC_BASE + GPIO_BRR, Broche);
}
