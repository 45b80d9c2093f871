// Every register the model has reads, after reset, the reset value the reference manual gives
// it (bits the manual leaves undefined or factory-set read 0 in the model: RCC_CR HSICAL,
// GPIOx_IDR of floating pins, USARTx_DR).
#include <map>
#include <string>

#include "model_fixture.h"
#include "timer.h"

using namespace model_test;

namespace {

struct Want {
    const char* reg;
    std::uint32_t value;
};

// Per kind of block, register by register.
constexpr Want kRcc[] = {
    {"CR", 0x00000083},  // HSION, HSIRDY, HSITRIM = 16
    {"CFGR", 0},        {"CIR", 0},         {"APB2ENR", 0},         {"APB1ENR", 0},
    {"APB2RSTR", 0},    {"APB1RSTR", 0},    {"AHBENR", 0x00000014},  // SRAMEN, FLITFEN
    {"BDCR", 0},        {"CSR", 0x0C000000}};     // PORRSTF, PINRSTF after power-on
constexpr Want kFlash[] = {{"ACR", 0x00000030}};  // PRFTBE, PRFTBS
constexpr Want kGpio[] = {{"CRL", 0x44444444}, {"CRH", 0x44444444}, {"IDR", 0}, {"ODR", 0},
                          {"BSRR", 0},         {"BRR", 0},          {"LCKR", 0}};
constexpr Want kTim[] = {{"CR1", 0},   {"DIER", 0}, {"SR", 0},   {"EGR", 0}, {"CCMR1", 0},
                         {"CCMR2", 0}, {"CCER", 0}, {"CNT", 0},  {"PSC", 0}, {"ARR", 0xFFFF},
                         {"CCR1", 0},  {"CCR2", 0}, {"CCR3", 0}, {"CCR4", 0}};
constexpr Want kUsart[] = {{"SR", 0x00C0},  // TXE, TC
                           {"DR", 0},      {"BRR", 0}, {"CR1", 0},
                           {"CR2", 0},     {"CR3", 0}, {"GTPR", 0}};
constexpr Want kAfio[] = {{"EVCR", 0},    {"MAPR", 0},    {"EXTICR1", 0},
                          {"EXTICR2", 0}, {"EXTICR3", 0}, {"EXTICR4", 0}};
constexpr Want kExti[] = {{"IMR", 0},  {"EMR", 0},   {"RTSR", 0},
                          {"FTSR", 0}, {"SWIER", 0}, {"PR", 0}};
constexpr Want kScb[] = {{"AIRCR", 0xFA050000},  // VECTKEYSTAT reads 0xFA05
                         {"SHPR1", 0},
                         {"SHPR2", 0},
                         {"SHPR3", 0},
                         {"SHCSR", 0},
                         {"CPUID", 0x411FC231},  // r1p1 of the Cortex-M3
                         {"ICSR", 0x00000800},   // RETTOBASE: no exception active
                         {"VTOR", 0},
                         {"SCR", 0},
                         {"CCR", 0},  // r1p1: STKALIGN clear
                         {"CFSR", 0},
                         {"HFSR", 0},
                         {"DFSR", 0},
                         {"MMFAR", 0},  // unknown at reset: the model gives 0
                         {"BFAR", 0},
                         {"AFSR", 0}};
constexpr Want kSysTick[] = {{"CSR", 0},
                             {"RVR", 0},  // unknown at reset: the model gives 0
                             {"CVR", 0},
                             {"CALIB", 0x2328}};  // TENMS 9000: 1 ms at HCLK/8 = 9 MHz
constexpr Want kDwt[] = {{"CTRL", 0x40000000},    // NUMCOMP 4
                         {"CYCCNT", 0}};
// Factory-set on the part: the model's device has these.
constexpr Want kSignature[] = {{"F_SIZE", 0x40},  // 64 KiB
                               {"U_ID0", 0x0669FF34},
                               {"U_ID1", 0x52508749},
                               {"U_ID2", 0x43174519}};

std::map<std::string, std::uint32_t> reset_values() {
    std::map<std::string, std::uint32_t> m;
    const auto add = [&m](const std::string& block, const auto& regs) {
        for (const Want& w : regs) m[block + "_" + w.reg] = w.value;
    };
    add("RCC", kRcc);
    add("FLASH", kFlash);
    for (const char* p : {"GPIOA", "GPIOB", "GPIOC", "GPIOD", "GPIOE"}) add(p, kGpio);
    for (const char* t : {"TIM1", "TIM2", "TIM3", "TIM4"}) add(t, kTim);
    m["TIM1_BDTR"] = 0;
    m["TIM1_RCR"] = 0;
    for (const char* t : {"TIM1", "TIM2", "TIM3", "TIM4"}) {
        for (const char* r : {"_CR2", "_SMCR", "_DCR", "_DMAR"}) m[std::string(t) + r] = 0;
    }
    for (const char* u : {"USART1", "USART2", "USART3"}) add(u, kUsart);
    add("AFIO", kAfio);
    add("EXTI", kExti);
    add("SCB", kScb);
    add("SYST", kSysTick);
    add("DWT", kDwt);
    add("ESIG", kSignature);
    m["NVIC_STIR"] = 0;
    m["DCB_DHCSR"] = 0;
    m["DCB_DEMCR"] = 0;
    for (const char* r : {"ISER", "ICER", "ISPR", "ICPR", "IABR"}) {
        for (int i = 0; i < 2; ++i) m[std::string("NVIC_") + r + std::to_string(i)] = 0;
    }
    for (unsigned i = 0; i < chip::kIrqCount; ++i) m["NVIC_IPR" + std::to_string(i)] = 0;
    return m;
}

}  // namespace

TEST(ChipReset, every_register_reads_its_reference_manual_reset_value) {
    chip::Chip c;
    std::map<std::string, std::uint32_t> want = reset_values();
    for (const chip::Chip::RegInfo& r : c.registers()) {
        const auto it = want.find(r.name);
        if (it == want.end()) {
            ADD_FAILURE() << r.name << ": a register with no reset value in the table";
            continue;
        }
        EXPECT_EQ(c.peek(r.addr), it->second) << r.name << std::hex << " at 0x" << r.addr;
        want.erase(it);
    }
    for (const auto& [name, value] : want)
        ADD_FAILURE() << name << ": in the table, not in the model";
    // and after a run that changed them, reset() brings them back
    c.write(RCC_APB1ENR, 4, 0x7);
    c.write(tim(2, ARR), 2, 5);
    c.write(0x40004400 + 0x04, 2, 'x');  // USART2_DR, unclocked: dropped
    c.reset();
    EXPECT_EQ(c.peek(tim(2, ARR)), 0xFFFFu);
    EXPECT_EQ(c.peek(RCC_APB1ENR), 0u);
    EXPECT_EQ(c.peek(0x40004400), 0xC0u);
}

TEST(ChipReset, a_timer_started_without_writing_arr_counts_the_whole_range) {
    chip::Chip c;
    clock_all(c);
    c.write(tim(2, CR1), 2, 0x0001);  // CEN, counting up from 0 to ARR = 0xFFFF
    EXPECT_EQ(c.device<chip::Timer>(2).next_update(), 0x10000u);
    c.advance(1234);
    EXPECT_EQ(c.read(tim(2, CNT), 2), 1234u);
}
