// The board table: every row consistent with the others, the route table's answers, and a
// device written in the tests that joins the part with one row of its own.
#include "board/board.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "counter_device.h"
#include "exti.h"
#include "gpio.h"
#include "model_fixture.h"
#include "nvic.h"
#include "usart.h"

using namespace model_test;
using chip::Pin;
using chip::Port;
namespace board = chip::board;

namespace {

constexpr Pin pin(Port p, unsigned n) {
    return {p, static_cast<std::uint8_t>(n)};
}

}  // namespace

TEST(Board, no_two_blocks_overlap_and_every_line_and_route_is_valid) {
    const std::vector<board::Row>& rows = board::stm32f103();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GT(rows[i].size, 0u) << rows[i].name;
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            const bool apart = rows[i].base + rows[i].size <= rows[j].base ||
                               rows[j].base + rows[j].size <= rows[i].base;
            EXPECT_TRUE(apart) << rows[i].name << " overlaps " << rows[j].name;
        }
    }
    std::map<unsigned, std::string> lines;
    std::set<std::string> line_names;
    for (const board::Row& r : rows) {
        for (const board::Irq& q : r.irqs) {
            EXPECT_LT(q.line, chip::kIrqCount) << r.name << " " << q.output;
            EXPECT_TRUE(lines.emplace(q.line, r.name).second)
                << "line " << unsigned{q.line} << ": " << r.name << " and " << lines[q.line];
            EXPECT_TRUE(line_names.insert(q.name).second) << q.name;
        }
        for (const board::Signal& s : r.signals) {
            EXPECT_LT(chip::pin_index(s.pin), chip::kPinCount) << r.name << "_" << s.signal;
            EXPECT_LE(s.pin.n, 15u) << r.name << "_" << s.signal;
            for (const board::Remap& m : s.remaps) {
                EXPECT_LE(m.pin.n, 15u) << r.name << "_" << s.signal << " " << m.field;
                EXPECT_EQ(std::string(m.field).rfind(r.name, 0), 0u) << m.field;
            }
        }
    }
    EXPECT_EQ(lines.size(), chip::kIrqCount);  // each line of the part named once
    // Each device's own outputs and signals are wired by its row.
    chip::Chip c;
    for (const board::Row& r : rows) {
        if (!r.make) continue;
        // the devices a factory asks for: AFIO's EXTI
        const auto dev = r.make({c.options(), [&c](std::string_view name) -> chip::Device* {
                                     if (name == "EXTI") return &c.device<chip::Exti>();
                                     return nullptr;
                                 }});
        for (const char* out : dev->irq_outputs()) {
            bool wired = false;
            for (const board::Irq& q : r.irqs) wired |= std::string(q.output) == out;
            EXPECT_TRUE(wired) << r.name << " " << out;
        }
        for (const chip::PinSignal& ps : dev->pin_signals()) {
            bool routed = false;
            for (const board::Signal& s : r.signals) routed |= std::string(s.signal) == ps.name;
            EXPECT_TRUE(routed) << r.name << "_" << ps.name;
        }
    }
}

TEST(Board, a_route_names_its_pin_without_remap_and_under_each_remap) {
    const std::vector<board::Row>& rows = board::stm32f103();
    struct Case {
        const char* route;
        const char* field;
        unsigned value;
        Pin want;
    };
    for (const Case& k : {
             Case{"TIM2_CH1", "", 0, pin(Port::A, 0)},
             Case{"TIM2_CH1", "TIM2_REMAP", 1, pin(Port::A, 15)},  // partial
             Case{"TIM2_CH1", "TIM2_REMAP", 2, pin(Port::A, 0)},   // the other partial
             Case{"TIM2_CH1", "TIM2_REMAP", 3, pin(Port::A, 15)},  // full
             Case{"USART1_TX", "", 0, pin(Port::A, 9)},
             Case{"USART1_TX", "USART1_REMAP", 1, pin(Port::B, 6)},
             Case{"USART3_RX", "USART3_REMAP", 3, pin(Port::D, 9)},
             Case{"TIM4_CH4", "TIM4_REMAP", 1, pin(Port::D, 15)},
         }) {
        const auto r = board::route(rows, k.route);
        ASSERT_TRUE(r) << k.route;
        EXPECT_EQ(board::pin_under(*r->signal, k.field, k.value), k.want)
            << k.route << " " << k.field << " " << k.value;
    }
    EXPECT_FALSE(board::route(rows, "TIM2_CH5"));
}

TEST(Board, exception_names_come_from_the_rows) {
    const std::vector<std::string> names = board::exception_names(board::stm32f103());
    ASSERT_EQ(names.size(), 16u + chip::kIrqCount);
    EXPECT_EQ(names[3], "HardFault");
    EXPECT_EQ(names[16 + 0], "WWDG");
    EXPECT_EQ(names[16 + 25], "TIM1_UP");
    EXPECT_EQ(names[16 + 30], "TIM4");
    EXPECT_EQ(names[16 + 37], "USART1");
    EXPECT_EQ(names[16 + 42], "USBWakeUp");
    chip::Chip c;
    EXPECT_EQ(c.exception_name(16 + 31), "I2C1_EV");
    EXPECT_EQ(c.exception_name(200), "?");
}

// The part's table and one row more: the counter has its block, its clock gate, its name in the
// registers and the refusals, its NVIC line and its name there, and its pin.
TEST(Board, a_test_device_joins_with_one_row_and_has_its_line_pin_and_name) {
    std::vector<board::Row> rows = board::stm32f103();
    rows.push_back(counter_row());
    chip::Chip c(rows, {});
    EXPECT_EQ(c.exception_name(16 + kCtrIrq), "CTR");
    EXPECT_EQ(c.reg_name(kCtrBase + 0xC), "CTR_SR");
    c.write(kCtrBase + 8, 4, 9);  // clock off: refused, naming the register and the gate
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].text,
              "write of 32 bits to CTR_TOP (0x40002408) while CTREN is off: dropped");
    c.write(RCC_APB1ENR, 4, 1u << 14);
    c.write(RCC_APB2ENR, 4, 1u << 4);     // IOPCEN
    c.write(GPIOC + CRL, 4, 0x4444444B);  // PC0: alternate function, push-pull
    c.write(NVIC_ISER0, 4, 1u << kCtrIrq);
    c.write(kCtrBase + 8, 4, 9);
    c.write(kCtrBase, 4, Counter::EN | Counter::WRAPIE);
    const std::uint64_t start = c.now();
    EXPECT_EQ(c.pin(kCtrPin), chip::Level::Low);
    c.advance(start + 10);  // the step from TOP wraps: WRAPF
    EXPECT_EQ(c.irq_lines(), 1ull << kCtrIrq);
    EXPECT_EQ(c.device<chip::Nvic>().pending(), 1ull << kCtrIrq);
    EXPECT_EQ(c.pin(kCtrPin), chip::Level::High);
    c.write(kCtrBase + 0xC, 4, 0);
    EXPECT_EQ(c.pin(kCtrPin), chip::Level::Low);
    EXPECT_EQ(c.irq_lines(), 0u);
    // The product's devices are where they were.
    EXPECT_EQ(c.device<chip::Usart>(2).name(), "USART2");
    EXPECT_EQ(c.device<chip::Gpio>(2).name(), "GPIOC");
    EXPECT_THROW(c.device<chip::Usart>(4), std::invalid_argument);
}

TEST(Board, a_row_whose_line_another_device_drives_is_refused) {
    chip::Chip c;
    board::Row row = counter_row();
    row.irqs = {{"IRQ", 37, "CTR"}};  // USART1's
    EXPECT_THROW(c.add_device(row), std::invalid_argument);
}

TEST(Gpio, the_pin_configuration_decodes_cnf_and_mode) {
    using M = chip::PinConfig::Mode;
    struct Case {
        unsigned cnf_mode;
        M mode;
        bool output, af, open_drain;
    };
    for (const Case& k :
         {Case{0x0, M::Analog, false, false, false}, Case{0x4, M::Floating, false, false, false},
          Case{0x8, M::Pull, false, false, false}, Case{0xC, M::Floating, false, false, false},
          Case{0x1, M::PushPull, true, false, false}, Case{0x6, M::OpenDrain, true, false, true},
          Case{0xB, M::AfPushPull, true, true, false},
          Case{0xF, M::AfOpenDrain, true, true, true}}) {
        const chip::PinConfig p = chip::PinConfig::decode(k.cnf_mode);
        EXPECT_EQ(p.mode, k.mode) << k.cnf_mode;
        EXPECT_EQ(p.output(), k.output) << k.cnf_mode;
        EXPECT_EQ(p.af(), k.af) << k.cnf_mode;
        EXPECT_EQ(p.open_drain(), k.open_drain) << k.cnf_mode;
    }
    chip::Chip c;
    clock_all(c);
    c.write(GPIOB + CRH, 4, 0x444444F4);  // PB9: alternate function, open drain
    EXPECT_EQ(c.device<chip::Gpio>(1).config(9).mode, M::AfOpenDrain);
    EXPECT_EQ(c.device<chip::Gpio>(1).config(8).mode, M::Floating);
}
