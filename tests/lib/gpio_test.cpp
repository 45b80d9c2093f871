// GPIO pin configuration and set/clear against the chip model.

#include "GPIO.h"

#include <cstdint>

#include "chip_fixture.h"
#include "stm32f103.h"

using namespace stm32;
using namespace fwtest;

namespace {

class GpioTest : public ChipTest {};

GpioBlock* no_port() {
    return reinterpret_cast<GpioBlock*>(stm32::TIM2_BASE);
}

struct ConfigureCase {
    const char* what;
    GpioBlock* port;
    int pin;
    char letter;
    int config;
    int result;
    std::uint32_t cr_addr;  // the register that must end with cr_value
    std::uint32_t cr_value;
    std::uint32_t clock_bit;  // RCC_APB2ENR bit the call must have set
    friend void PrintTo(const ConfigureCase& c, std::ostream* os) { *os << c.what; }
};

std::vector<ConfigureCase> configure_cases() {
    const std::uint32_t A = GPIOA_BASE, B = GPIOB_BASE, C = GPIOC_BASE, E = GPIOE_BASE;
    const std::uint32_t reset = 0x44444444;
    return {
        {"PB0 alternate-function push-pull", GPIOB, 0, 'o', 2, 0, B + GPIO_CRL, 0x44444449,
         RCC_APB2ENR_IOPBEN},
        {"PB1 push-pull", GPIOB, 1, 'o', 0, 0, B + GPIO_CRL, 0x44444414, RCC_APB2ENR_IOPBEN},
        {"PC13 open-drain, upper-case O", GPIOC, 13, 'O', 1, 0, C + GPIO_CRH, 0x44544444,
         RCC_APB2ENR_IOPCEN},
        {"PB15 input pulled", GPIOB, 15, 'i', 2, 0, B + GPIO_CRH, 0x84444444, RCC_APB2ENR_IOPBEN},
        {"PA8 floating input, upper-case I", GPIOA, 8, 'I', 1, 0, A + GPIO_CRH, reset,
         RCC_APB2ENR_IOPAEN},
        {"PA0 analog input", GPIOA, 0, 'i', 0, 0, A + GPIO_CRL, 0x44444440, RCC_APB2ENR_IOPAEN},
        {"PE7 output with configuration 3", GPIOE, 7, 'o', 3, 0, E + GPIO_CRL, 0xD4444444,
         RCC_APB2ENR_IOPEEN},
        {"GPIOD clock bit", GPIOD, 2, 'o', 0, 0, GPIOD_BASE + GPIO_CRL, 0x44444144,
         RCC_APB2ENR_IOPDEN},
        // refused: the clock is on, the configuration register untouched
        {"input with configuration 3", GPIOB, 3, 'i', 3, 1, B + GPIO_CRL, reset,
         RCC_APB2ENR_IOPBEN},
        {"pin 16", GPIOB, 16, 'o', 0, 1, B + GPIO_CRH, reset, RCC_APB2ENR_IOPBEN},
        {"configuration 4", GPIOB, 4, 'o', 4, 1, B + GPIO_CRL, reset, RCC_APB2ENR_IOPBEN},
        {"letter x", GPIOB, 4, 'x', 0, 1, B + GPIO_CRL, reset, RCC_APB2ENR_IOPBEN},
        {"negative pin", GPIOB, -1, 'o', 0, 1, B + GPIO_CRL, reset, RCC_APB2ENR_IOPBEN},
        {"negative configuration", GPIOB, 5, 'o', -2, 1, B + GPIO_CRL, reset, RCC_APB2ENR_IOPBEN},
    };
}

class GpioConfigureTable : public GpioTest, public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(GpioConfigureTable, writes_cnf_then_mode_or_refuses_without_touching_the_pins) {
    const ConfigureCase& c = GetParam();
    EXPECT_EQ(GPIO_Configure(c.port, c.pin, c.letter, c.config), c.result);
    EXPECT_EQ(chip_.peek(c.cr_addr), c.cr_value);
    EXPECT_EQ(chip_.peek(RCC_APB2ENR), c.clock_bit);

    // A refused call writes nothing but the clock enable.
    const std::vector<Access> log = unstamped(chip_.log());
    const auto cr_writes = writes_to(log, c.cr_addr);
    if (c.result == 1) {
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1], W32(RCC_APB2ENR, c.clock_bit));
    } else {
        // four read-modify-writes of the pin's register, after the clock enable
        ASSERT_EQ(log.size(), 2u + 8u);
        EXPECT_EQ(log[1], W32(RCC_APB2ENR, c.clock_bit));
        EXPECT_EQ(writes_to(log, c.cr_addr).size(), 4u);
        EXPECT_EQ(log.back().addr, c.cr_addr);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GpioConfigureTable, ::testing::ValuesIn(configure_cases()),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             for (char& ch : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return name;
                         });

TEST_F(GpioTest, an_output_carries_its_configuration_before_its_mode_changes) {
    // PB0 from floating input to alternate-function output: CNF 01 -> 00 -> 10, then MODE 01.
    GPIO_Configure(GPIOB, 0, 'o', 2);
    const auto crl = writes_to(chip_.log(), GPIOB_BASE + GPIO_CRL);
    ASSERT_EQ(crl.size(), 4u);
    EXPECT_EQ(crl[0].value, 0x44444440u);  // CNF cleared
    EXPECT_EQ(crl[1].value, 0x44444448u);  // CNF = 10
    EXPECT_EQ(crl[2].value, 0x44444448u);  // MODE cleared (it was 00)
    EXPECT_EQ(crl[3].value, 0x44444449u);  // MODE = 01, last
}

TEST_F(GpioTest, a_handle_that_is_no_port_is_refused_and_nothing_is_written) {
    EXPECT_EQ(GPIO_Configure(no_port(), 1, 'o', 0), 1);
    EXPECT_TRUE(chip_.log().empty());
}

TEST_F(GpioTest, reconfiguring_one_pin_keeps_its_neighbours) {
    GPIO_Configure(GPIOB, 0, 'o', 2);
    GPIO_Configure(GPIOB, 1, 'o', 0);
    GPIO_Configure(GPIOB, 0, 'i', 1);
    EXPECT_EQ(chip_.peek(GPIOB_BASE + GPIO_CRL), 0x44444414u);
}

struct SetClearCase {
    const char* name;
    void (*fn)(int);
    std::uint32_t reg;
    friend void PrintTo(const SetClearCase& c, std::ostream* os) { *os << c.name; }
};

class GpioSetClearTable : public GpioTest, public ::testing::WithParamInterface<SetClearCase> {};

TEST_P(GpioSetClearTable, is_one_store_of_the_pin_mask_and_no_read) {
    const SetClearCase& c = GetParam();
    // the port must be clocked for its registers to take writes
    GPIO_Configure(GPIOA, 0, 'o', 0);
    GPIO_Configure(GPIOB, 0, 'o', 0);
    GPIO_Configure(GPIOC, 0, 'o', 0);
    for (int pin : {0, 1, 13, 15}) {
        forget();
        c.fn(pin);
        EXPECT_EQ(unstamped(chip_.log()), std::vector<Access>{W32(c.reg, 1u << pin)})
            << c.name << "(" << pin << ")";
    }
    for (int pin : {16, 31, 32, -1}) {
        forget();
        c.fn(pin);
        EXPECT_TRUE(chip_.log().empty()) << c.name << "(" << pin << ") wrote something";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GpioSetClearTable,
    ::testing::Values(SetClearCase{"GPIOA_Set", GPIOA_Set, GPIOA_BASE + GPIO_BSRR},
                      SetClearCase{"GPIOA_Clear", GPIOA_Clear, GPIOA_BASE + GPIO_BRR},
                      SetClearCase{"GPIOB_Set", GPIOB_Set, GPIOB_BASE + GPIO_BSRR},
                      SetClearCase{"GPIOB_Clear", GPIOB_Clear, GPIOB_BASE + GPIO_BRR},
                      SetClearCase{"GPIOC_Set", GPIOC_Set, GPIOC_BASE + GPIO_BSRR},
                      SetClearCase{"GPIOC_Clear", GPIOC_Clear, GPIOC_BASE + GPIO_BRR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, set_and_clear_drive_the_pin_and_leave_the_others) {
    GPIO_Configure(GPIOB, 1, 'o', 0);
    GPIO_Configure(GPIOB, 5, 'o', 0);
    GPIOB_Set(5);
    GPIOB_Set(1);
    EXPECT_EQ(chip_.pin({chip::Port::B, 1}), chip::Level::High);
    GPIOB_Clear(1);
    EXPECT_EQ(chip_.pin({chip::Port::B, 1}), chip::Level::Low);
    EXPECT_EQ(chip_.pin({chip::Port::B, 5}), chip::Level::High);
}

}  // namespace
