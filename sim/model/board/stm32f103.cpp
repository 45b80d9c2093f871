// The STM32F103 medium-density part as data: every block with its place, its RCC bits, its
// interrupt lines and its alternate-function pins (RM0008 3.3, 7.3, 9.3 and 10.1.2). The rows of
// the modelled blocks come in the order the model builds them: that order is the order of their
// resets and of their listeners (the clocks, the pins). A block the model does not have has a
// row without a factory: its lines keep their names, its registers are refused.
#include <array>
#include <memory>
#include <stdexcept>

#include "afio.h"
#include "board/board.h"
#include "dcb.h"
#include "dwt.h"
#include "exti.h"
#include "flash.h"
#include "gpio.h"
#include "memory_map.h"
#include "nvic.h"
#include "rcc.h"
#include "scb.h"
#include "signature.h"
#include "stir.h"
#include "systick.h"
#include "timer.h"
#include "usart.h"

namespace chip::board {

namespace {

constexpr Pin pa(unsigned n) {
    return {Port::A, static_cast<std::uint8_t>(n)};
}
constexpr Pin pb(unsigned n) {
    return {Port::B, static_cast<std::uint8_t>(n)};
}
constexpr Pin pc(unsigned n) {
    return {Port::C, static_cast<std::uint8_t>(n)};
}
constexpr Pin pd(unsigned n) {
    return {Port::D, static_cast<std::uint8_t>(n)};
}
constexpr Pin pe(unsigned n) {
    return {Port::E, static_cast<std::uint8_t>(n)};
}

template <class D, class... A>
std::function<std::unique_ptr<Device>(const Build&)> make(A... args) {
    return [=](const Build& /*b*/) { return std::make_unique<D>(args...); };
}

constexpr std::uint32_t kBlock = map::kBlockSize;

// The timers' internal trigger connections (RM0008 tables "TIMx internal trigger connection",
// 14.4.3 and 15.4.3): the trigger output TRGO of a master to an input ITRx of a slave. This
// part has no TIM5 or TIM8, so TIM1's ITR0, TIM2's ITR1, TIM3's ITR2 and TIM4's ITR3 stay
// unconnected.
struct TriggerLink {
    const char* master;
    const char* output;
    const char* slave;
    const char* input;
};
constexpr std::array<TriggerLink, 12> kTriggerLinks = {{
    {"TIM2", "TRGO", "TIM1", "ITR1"},
    {"TIM3", "TRGO", "TIM1", "ITR2"},
    {"TIM4", "TRGO", "TIM1", "ITR3"},
    {"TIM1", "TRGO", "TIM2", "ITR0"},
    {"TIM3", "TRGO", "TIM2", "ITR2"},
    {"TIM4", "TRGO", "TIM2", "ITR3"},
    {"TIM1", "TRGO", "TIM3", "ITR0"},
    {"TIM2", "TRGO", "TIM3", "ITR1"},
    {"TIM4", "TRGO", "TIM3", "ITR3"},
    {"TIM1", "TRGO", "TIM4", "ITR0"},
    {"TIM2", "TRGO", "TIM4", "ITR1"},
    {"TIM3", "TRGO", "TIM4", "ITR2"},
}};

// A timer with its trigger links to the timers made before it (each link is made by the later
// of its two timers, which finds the other).
std::function<std::unique_ptr<Device>(const Build&)> make_timer(const char* name,
                                                                Timer::Kind kind) {
    return [=](const Build& b) {
        auto t = std::make_unique<Timer>(kind);
        const std::string_view self = name;
        for (const TriggerLink& l : kTriggerLinks) {
            const bool master = self == l.master;
            if (!master && self != l.slave) continue;
            auto* other = dynamic_cast<Timer*>(b.find(master ? l.slave : l.master));
            if (other == nullptr) continue;
            if (master) {
                Timer::link_trigger(*t, l.output, *other, l.input);
            } else {
                Timer::link_trigger(*other, l.output, *t, l.input);
            }
        }
        return t;
    };
}

// The remap fields of AFIO_MAPR that move pins (RM0008 9.4.2): position and width.
struct MaprField {
    const char* name;
    unsigned shift;
    unsigned width;
};
constexpr std::array<MaprField, 11> kMaprFields = {{
    {"SPI1_REMAP", 0, 1},
    {"I2C1_REMAP", 1, 1},
    {"USART1_REMAP", 2, 1},
    {"USART2_REMAP", 3, 1},
    {"USART3_REMAP", 4, 2},
    {"TIM1_REMAP", 6, 2},
    {"TIM2_REMAP", 8, 2},
    {"TIM3_REMAP", 10, 2},
    {"TIM4_REMAP", 12, 1},
    {"CAN_REMAP", 13, 2},
    {"PD01_REMAP", 15, 1},
}};

unsigned field_value(std::string_view field, std::uint32_t mapr) {
    for (const MaprField& f : kMaprFields) {
        if (field == f.name) return (mapr >> f.shift) & ((1u << f.width) - 1u);
    }
    return 0;
}

// Every modelled signal of the rows that a remap field moves goes to its pin under mapr. A
// device that listens to a signal's pin (a timer's input capture, ETR, BKIN) then listens to
// the new one; it keeps the old pin while another of its signals is still there.
void apply_remaps(const std::vector<Row>& rows,
                  const std::function<Device*(std::string_view)>& find, PinNet& pins,
                  std::uint32_t mapr) {
    for (const Row& row : rows) {
        if (!row.make) continue;
        Device* d = find(row.name);
        if (d == nullptr) continue;
        const std::vector<PinSignal> sigs = d->pin_signals();
        auto* owner = dynamic_cast<PinListener*>(d);
        for (unsigned k = 0; k < sigs.size(); ++k) {
            const int r = d->signal_route(k);
            if (r < 0) continue;
            for (const Signal& s : row.signals) {
                if (std::string_view(s.signal) != sigs[k].name || s.remaps.empty()) continue;
                const Pin to =
                    pin_under(s, s.remaps[0].field, field_value(s.remaps[0].field, mapr));
                const Pin from = pins.route_pin(static_cast<unsigned>(r));
                if (to == from) continue;
                bool keep = false;
                for (unsigned o = 0; o < sigs.size(); ++o) {
                    const int ro = d->signal_route(o);
                    keep |= o != k && ro >= 0 && pins.route_pin(static_cast<unsigned>(ro)) == from;
                }
                pins.move_route(static_cast<unsigned>(r), to, owner, keep);
            }
        }
    }
}

std::vector<Row> part() {
    std::vector<Row> rows;
    rows.push_back(
        {"RCC", map::kRcc, kBlock, {}, {}, 0, {{"IRQ", 5, "RCC"}}, {}, [](const Build& b) {
             return std::make_unique<Rcc>(b.opt);
         }});
    // The flash interface's interrupt (end of operation, error) is not modelled.
    rows.push_back(
        {"FLASH", map::kFlashIf, kBlock, {}, {}, 0, {{"IRQ", 4, "FLASH"}}, {}, make<FlashIf>()});
    static constexpr const char* kPortEn[5] = {"IOPAEN", "IOPBEN", "IOPCEN", "IOPDEN", "IOPEEN"};
    static constexpr const char* kPortRst[5] = {"IOPARST", "IOPBRST", "IOPCRST", "IOPDRST",
                                                "IOPERST"};
    for (unsigned p = 0; p < 5; ++p) {
        const auto bit = static_cast<std::uint8_t>(2 + p);
        rows.push_back({std::string("GPIO") + static_cast<char>('A' + p),
                        map::gpio(p),
                        kBlock,
                        {Bus::Apb2, bit, kPortEn[p]},
                        {Bus::Apb2, bit, kPortRst[p]},
                        p,
                        {},
                        {},
                        make<Gpio>(static_cast<Port>(p))});
    }
    rows.push_back({"TIM1",
                    map::kTim1,
                    kBlock,
                    {Bus::Apb2, 11, "TIM1EN"},
                    {Bus::Apb2, 11, "TIM1RST"},
                    1,
                    {{"BRK", 24, "TIM1_BRK"},
                     {"UP", 25, "TIM1_UP"},
                     {"TRG_COM", 26, "TIM1_TRG_COM"},
                     {"CC", 27, "TIM1_CC"}},
                    {{"CH1", pa(8), {{"TIM1_REMAP", 1, pa(8)}, {"TIM1_REMAP", 3, pe(9)}}},
                     {"CH2", pa(9), {{"TIM1_REMAP", 1, pa(9)}, {"TIM1_REMAP", 3, pe(11)}}},
                     {"CH3", pa(10), {{"TIM1_REMAP", 1, pa(10)}, {"TIM1_REMAP", 3, pe(13)}}},
                     {"CH4", pa(11), {{"TIM1_REMAP", 1, pa(11)}, {"TIM1_REMAP", 3, pe(14)}}},
                     {"CH1N", pb(13), {{"TIM1_REMAP", 1, pa(7)}, {"TIM1_REMAP", 3, pe(8)}}},
                     {"CH2N", pb(14), {{"TIM1_REMAP", 1, pb(0)}, {"TIM1_REMAP", 3, pe(10)}}},
                     {"CH3N", pb(15), {{"TIM1_REMAP", 1, pb(1)}, {"TIM1_REMAP", 3, pe(12)}}},
                     {"BKIN", pb(12), {{"TIM1_REMAP", 1, pa(6)}, {"TIM1_REMAP", 3, pe(15)}}},
                     {"ETR", pa(12), {{"TIM1_REMAP", 1, pa(12)}, {"TIM1_REMAP", 3, pe(7)}}}},
                    make_timer("TIM1", Timer::Kind::Advanced)});
    rows.push_back(
        {"TIM2",
         map::kTim2,
         kBlock,
         {Bus::Apb1, 0, "TIM2EN"},
         {Bus::Apb1, 0, "TIM2RST"},
         2,
         {{"IRQ", 28, "TIM2"}},
         {{"CH1",
           pa(0),
           {{"TIM2_REMAP", 1, pa(15)}, {"TIM2_REMAP", 2, pa(0)}, {"TIM2_REMAP", 3, pa(15)}}},
          {"CH2",
           pa(1),
           {{"TIM2_REMAP", 1, pb(3)}, {"TIM2_REMAP", 2, pa(1)}, {"TIM2_REMAP", 3, pb(3)}}},
          {"CH3",
           pa(2),
           {{"TIM2_REMAP", 1, pa(2)}, {"TIM2_REMAP", 2, pb(10)}, {"TIM2_REMAP", 3, pb(10)}}},
          {"CH4",
           pa(3),
           {{"TIM2_REMAP", 1, pa(3)}, {"TIM2_REMAP", 2, pb(11)}, {"TIM2_REMAP", 3, pb(11)}}},
          {"ETR",
           pa(0),
           {{"TIM2_REMAP", 1, pa(15)}, {"TIM2_REMAP", 2, pa(0)}, {"TIM2_REMAP", 3, pa(15)}}}},
         make_timer("TIM2", Timer::Kind::General)});
    rows.push_back({"TIM3",
                    map::kTim3,
                    kBlock,
                    {Bus::Apb1, 1, "TIM3EN"},
                    {Bus::Apb1, 1, "TIM3RST"},
                    3,
                    {{"IRQ", 29, "TIM3"}},
                    {{"CH1", pa(6), {{"TIM3_REMAP", 2, pb(4)}, {"TIM3_REMAP", 3, pc(6)}}},
                     {"CH2", pa(7), {{"TIM3_REMAP", 2, pb(5)}, {"TIM3_REMAP", 3, pc(7)}}},
                     {"CH3", pb(0), {{"TIM3_REMAP", 2, pb(0)}, {"TIM3_REMAP", 3, pc(8)}}},
                     {"CH4", pb(1), {{"TIM3_REMAP", 2, pb(1)}, {"TIM3_REMAP", 3, pc(9)}}},
                     {"ETR", pd(2)}},
                    make_timer("TIM3", Timer::Kind::General)});
    rows.push_back({"TIM4",
                    map::kTim4,
                    kBlock,
                    {Bus::Apb1, 2, "TIM4EN"},
                    {Bus::Apb1, 2, "TIM4RST"},
                    4,
                    {{"IRQ", 30, "TIM4"}},
                    {{"CH1", pb(6), {{"TIM4_REMAP", 1, pd(12)}}},
                     {"CH2", pb(7), {{"TIM4_REMAP", 1, pd(13)}}},
                     {"CH3", pb(8), {{"TIM4_REMAP", 1, pd(14)}}},
                     {"CH4", pb(9), {{"TIM4_REMAP", 1, pd(15)}}},
                     {"ETR", pe(0)}},
                    make_timer("TIM4", Timer::Kind::General)});
    // EXTI lines 0-4 have a line each; 5-9 and 10-15 share one; 16-18 are PVD, RTC alarm and USB
    // wake-up.
    rows.push_back({"EXTI",
                    map::kExti,
                    kBlock,
                    {},
                    {},
                    0,
                    {{"LINE0", 6, "EXTI0"},
                     {"LINE1", 7, "EXTI1"},
                     {"LINE2", 8, "EXTI2"},
                     {"LINE3", 9, "EXTI3"},
                     {"LINE4", 10, "EXTI4"},
                     {"LINES9_5", 23, "EXTI9_5"},
                     {"LINES15_10", 40, "EXTI15_10"},
                     {"LINE16", 1, "PVD"},
                     {"LINE17", 41, "RTCAlarm"},
                     {"LINE18", 42, "USBWakeUp"}},
                    {},
                    make<Exti>()});
    rows.push_back({"AFIO",
                    map::kAfio,
                    kBlock,
                    {Bus::Apb2, 0, "AFIOEN"},
                    {Bus::Apb2, 0, "AFIORST"},
                    0,
                    {},
                    {},
                    [](const Build& b) {
                        auto* exti = dynamic_cast<Exti*>(b.find("EXTI"));
                        if (exti == nullptr) throw std::logic_error("AFIO's row before EXTI's");
                        // the devices made later (the USARTs) are found at the write
                        return std::make_unique<Afio>(
                            *exti, [find = b.find](PinNet& pins, std::uint32_t mapr) {
                                apply_remaps(stm32f103(), find, pins, mapr);
                            });
                    }});
    rows.push_back({"USART1",
                    map::kUsart1,
                    kBlock,
                    {Bus::Apb2, 14, "USART1EN"},
                    {Bus::Apb2, 14, "USART1RST"},
                    1,
                    {{"IRQ", 37, "USART1"}},
                    {{"TX", pa(9), {{"USART1_REMAP", 1, pb(6)}}},
                     {"RX", pa(10), {{"USART1_REMAP", 1, pb(7)}}}},
                    make<Usart>()});
    rows.push_back(
        {"USART2",
         map::kUsart2,
         kBlock,
         {Bus::Apb1, 17, "USART2EN"},
         {Bus::Apb1, 17, "USART2RST"},
         2,
         {{"IRQ", 38, "USART2"}},
         {{"TX", pa(2), {{"USART2_REMAP", 1, pd(5)}}}, {"RX", pa(3), {{"USART2_REMAP", 1, pd(6)}}}},
         make<Usart>()});
    rows.push_back({"USART3",
                    map::kUsart3,
                    kBlock,
                    {Bus::Apb1, 18, "USART3EN"},
                    {Bus::Apb1, 18, "USART3RST"},
                    3,
                    {{"IRQ", 39, "USART3"}},
                    {{"TX", pb(10), {{"USART3_REMAP", 1, pc(10)}, {"USART3_REMAP", 3, pd(8)}}},
                     {"RX", pb(11), {{"USART3_REMAP", 1, pc(11)}, {"USART3_REMAP", 3, pd(9)}}}},
                    make<Usart>()});
    // The core's private peripherals.
    rows.push_back({"NVIC", map::kNvic, map::kNvicSize, {}, {}, 0, {}, {}, make<Nvic>()});
    rows.push_back({"SCB", map::kScb, map::kScbSize, {}, {}, 0, {}, {}, make<Scb>()});
    rows.push_back({"SYST", map::kSysTick, map::kSysTickSize, {}, {}, 0, {}, {}, make<SysTick>()});
    rows.push_back({"NVIC", map::kStir, map::kStirSize, {}, {}, 0, {}, {}, make<Stir>()});
    rows.push_back({"DCB", map::kDcb, map::kDcbSize, {}, {}, 0, {}, {}, make<Dcb>()});
    rows.push_back({"DWT", map::kDwt, map::kDwtSize, {}, {}, 0, {}, {}, make<Dwt>()});
    rows.push_back(
        {"ESIG", map::kSignature, map::kSignatureSize, {}, {}, 0, {}, {}, make<Signature>()});

    // Blocks of the part that the model does not have, for their interrupt lines. USB shares
    // lines 19 and 20 with CAN, ADC2 line 18 with ADC1: they are named once, on CAN and ADC1.
    rows.push_back({"WWDG",
                    0x40002C00,
                    kBlock,
                    {Bus::Apb1, 11, "WWDGEN"},
                    {Bus::Apb1, 11, "WWDGRST"},
                    0,
                    {{"IRQ", 0, "WWDG"}}});
    rows.push_back({"BKP",
                    0x40006C00,
                    kBlock,
                    {Bus::Apb1, 27, "BKPEN"},
                    {Bus::Apb1, 27, "BKPRST"},
                    0,
                    {{"TAMPER", 2, "TAMPER"}}});
    rows.push_back({"RTC", 0x40002800, kBlock, {}, {}, 0, {{"IRQ", 3, "RTC"}}});
    rows.push_back({"DMA1",
                    0x40020000,
                    kBlock,
                    {} /* DMA1EN is in RCC_AHBENR, an AHB enable: no gate of the model */,
                    {},
                    1,
                    {{"CH1", 11, "DMA1_Channel1"},
                     {"CH2", 12, "DMA1_Channel2"},
                     {"CH3", 13, "DMA1_Channel3"},
                     {"CH4", 14, "DMA1_Channel4"},
                     {"CH5", 15, "DMA1_Channel5"},
                     {"CH6", 16, "DMA1_Channel6"},
                     {"CH7", 17, "DMA1_Channel7"}}});
    rows.push_back({"ADC1",
                    0x40012400,
                    kBlock,
                    {Bus::Apb2, 9, "ADC1EN"},
                    {Bus::Apb2, 9, "ADC1RST"},
                    1,
                    {{"IRQ", 18, "ADC1_2"}}});
    // CAN_REMAP 01 is not used; 11 is PD0/PD1 (RM0008 9.3.3)
    rows.push_back({"CAN",
                    0x40006400,
                    kBlock,
                    {Bus::Apb1, 25, "CANEN"},
                    {Bus::Apb1, 25, "CANRST"},
                    1,
                    {{"TX", 19, "USB_HP_CAN1_TX"},
                     {"RX0", 20, "USB_LP_CAN1_RX0"},
                     {"RX1", 21, "CAN1_RX1"},
                     {"SCE", 22, "CAN1_SCE"}},
                    {{"RX", pa(11), {{"CAN_REMAP", 2, pb(8)}, {"CAN_REMAP", 3, pd(0)}}},
                     {"TX", pa(12), {{"CAN_REMAP", 2, pb(9)}, {"CAN_REMAP", 3, pd(1)}}}}});
    rows.push_back({"I2C1",
                    0x40005400,
                    kBlock,
                    {Bus::Apb1, 21, "I2C1EN"},
                    {Bus::Apb1, 21, "I2C1RST"},
                    1,
                    {{"EV", 31, "I2C1_EV"}, {"ER", 32, "I2C1_ER"}},
                    {{"SCL", pb(6), {{"I2C1_REMAP", 1, pb(8)}}},
                     {"SDA", pb(7), {{"I2C1_REMAP", 1, pb(9)}}},
                     {"SMBA", pb(5)}}});
    rows.push_back({"I2C2",
                    0x40005800,
                    kBlock,
                    {Bus::Apb1, 22, "I2C2EN"},
                    {Bus::Apb1, 22, "I2C2RST"},
                    2,
                    {{"EV", 33, "I2C2_EV"}, {"ER", 34, "I2C2_ER"}}});
    rows.push_back({"SPI1",
                    0x40013000,
                    kBlock,
                    {Bus::Apb2, 12, "SPI1EN"},
                    {Bus::Apb2, 12, "SPI1RST"},
                    1,
                    {{"IRQ", 35, "SPI1"}},
                    {{"NSS", pa(4), {{"SPI1_REMAP", 1, pa(15)}}},
                     {"SCK", pa(5), {{"SPI1_REMAP", 1, pb(3)}}},
                     {"MISO", pa(6), {{"SPI1_REMAP", 1, pb(4)}}},
                     {"MOSI", pa(7), {{"SPI1_REMAP", 1, pb(5)}}}}});
    rows.push_back({"SPI2",
                    0x40003800,
                    kBlock,
                    {Bus::Apb1, 14, "SPI2EN"},
                    {Bus::Apb1, 14, "SPI2RST"},
                    2,
                    {{"IRQ", 36, "SPI2"}}});
    return rows;
}

// The system exceptions, by number (ARMv7-M B1.5.2).
constexpr std::array<const char*, 16> kSystem = {
    "Thread",     "Reset",      "NMI",       "HardFault", "MemManage",  "BusFault",
    "UsageFault", "Reserved7",  "Reserved8", "Reserved9", "Reserved10", "SVCall",
    "DebugMon",   "Reserved13", "PendSV",    "SysTick"};

}  // namespace

const std::vector<Row>& stm32f103() {
    static const std::vector<Row> rows = part();
    return rows;
}

std::vector<Route> routes(const std::vector<Row>& rows) {
    std::vector<Route> out;
    for (const Row& r : rows) {
        for (const Signal& s : r.signals) out.push_back({r.name + "_" + s.signal, &r, &s});
    }
    return out;
}

std::optional<Route> route(const std::vector<Row>& rows, std::string_view name) {
    for (Route& r : routes(rows)) {
        if (r.name == name) return r;
    }
    return std::nullopt;
}

Pin pin_under(const Signal& s, std::string_view field, unsigned value) {
    for (const Remap& m : s.remaps) {
        if (field == m.field && m.value == value) return m.pin;
    }
    return s.pin;
}

std::vector<std::string> exception_names(const std::vector<Row>& rows) {
    std::vector<std::string> out(kSystem.begin(), kSystem.end());
    out.resize(16 + kIrqCount, "?");
    // a modelled block's name of a line goes before an absent block's (a device added in its
    // place takes the line over)
    for (const bool modelled : {false, true}) {
        for (const Row& r : rows) {
            if (static_cast<bool>(r.make) != modelled) continue;
            for (const Irq& i : r.irqs) {
                if (i.line < kIrqCount) out[16 + i.line] = i.name;
            }
        }
    }
    return out;
}

}  // namespace chip::board
