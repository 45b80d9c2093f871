// TIM1..TIM4: time bases counting down, update interrupts with callbacks, PWM output.

#include "Timer_1234.h"

#include "clock.h"
#include "reg_access.h"
#include "stm32f103.h"

using namespace stm32;
using reg::clear_bits16;
using reg::modify16;
using reg::set_bits16;
using reg::set_bits32;

// ---- Module state (all zero at reset) ---------------------------------------------------------
// The private variables carry their plain names in the symbol table (asm labels), so a map file
// or a debugger shows them as the module names them.
// The pointers are volatile: the store in Active_IT_Debordement_Timer must land before the NVIC
// line is enabled, and a handler must read the callback in force when it runs.

namespace {
using CallbackSlot = void (*volatile)();
}  // namespace

// Update callbacks, written by Active_IT_Debordement_Timer, read by the update handlers.
static CallbackSlot Ptr_TIM1 asm("Ptr_TIM1") = nullptr;
static CallbackSlot Ptr_TIM2 asm("Ptr_TIM2") = nullptr;
static CallbackSlot Ptr_TIM3 asm("Ptr_TIM3") = nullptr;
static CallbackSlot Ptr_TIM4 asm("Ptr_TIM4") = nullptr;

// Capture/compare state served by the channel service: one callback, date and pulse duration
// per timer and channel (element n - 1 for channel n), and the callback enables.
[[gnu::used]] static CallbackSlot Ptr_TIM1_Voie1 asm("Ptr_TIM1_Voie1") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM1_Voie2 asm("Ptr_TIM1_Voie2") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM1_Voie3 asm("Ptr_TIM1_Voie3") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM1_Voie4 asm("Ptr_TIM1_Voie4") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM2_Voie1 asm("Ptr_TIM2_Voie1") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM2_Voie2 asm("Ptr_TIM2_Voie2") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM2_Voie3 asm("Ptr_TIM2_Voie3") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM2_Voie4 asm("Ptr_TIM2_Voie4") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM3_Voie1 asm("Ptr_TIM3_Voie1") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM3_Voie2 asm("Ptr_TIM3_Voie2") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM3_Voie3 asm("Ptr_TIM3_Voie3") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM3_Voie4 asm("Ptr_TIM3_Voie4") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM4_Voie1 asm("Ptr_TIM4_Voie1") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM4_Voie2 asm("Ptr_TIM4_Voie2") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM4_Voie3 asm("Ptr_TIM4_Voie3") = nullptr;
[[gnu::used]] static CallbackSlot Ptr_TIM4_Voie4 asm("Ptr_TIM4_Voie4") = nullptr;

[[gnu::used]] static volatile std::uint16_t Date_T1[4] asm("Date_T1") = {};
[[gnu::used]] static volatile std::uint16_t Date_T2[4] asm("Date_T2") = {};
[[gnu::used]] static volatile std::uint16_t Date_T3[4] asm("Date_T3") = {};
[[gnu::used]] static volatile std::uint16_t Date_T4[4] asm("Date_T4") = {};
[[gnu::used]] static volatile std::uint16_t Duree_Pulse_T1[4] asm("Duree_Pulse_T1") = {};
[[gnu::used]] static volatile std::uint16_t Duree_Pulse_T2[4] asm("Duree_Pulse_T2") = {};
[[gnu::used]] static volatile std::uint16_t Duree_Pulse_T3[4] asm("Duree_Pulse_T3") = {};
[[gnu::used]] static volatile std::uint16_t Duree_Pulse_T4[4] asm("Duree_Pulse_T4") = {};

extern "C" {
std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie1 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie2 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie3 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM1_Voie4 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie1 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie2 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie3 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM2_Voie4 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie1 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie2 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie3 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM3_Voie4 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie1 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie2 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie3 = 0;
std::uint8_t Enable_Fct_IT_Compare_Match_TIM4_Voie4 = 0;
}

namespace {

// Where one timer's channel state lives, for the service and the set-up that are shared by the
// four timers. In flash: it costs no RAM and no start-up code. Element n - 1 is channel n.
struct ChannelTable {
    std::uint32_t base;
    CallbackSlot* callbacks[4];
    volatile std::uint8_t* enables[4];
    std::uint8_t enabling[4];  // the enable flag's value that calls the callback
    volatile std::uint16_t* dates;
    volatile std::uint16_t* durees;
};

constexpr ChannelTable kTim1Channels = {
    TIM1_BASE,
    {&Ptr_TIM1_Voie1, &Ptr_TIM1_Voie2, &Ptr_TIM1_Voie3, &Ptr_TIM1_Voie4},
    {&Enable_Fct_IT_Compare_Match_TIM1_Voie1, &Enable_Fct_IT_Compare_Match_TIM1_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM1_Voie3, &Enable_Fct_IT_Compare_Match_TIM1_Voie4},
    {1, 1, 3, 1},
    Date_T1,
    Duree_Pulse_T1};
constexpr ChannelTable kTim2Channels = {
    TIM2_BASE,
    {&Ptr_TIM2_Voie1, &Ptr_TIM2_Voie2, &Ptr_TIM2_Voie3, &Ptr_TIM2_Voie4},
    {&Enable_Fct_IT_Compare_Match_TIM2_Voie1, &Enable_Fct_IT_Compare_Match_TIM2_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM2_Voie3, &Enable_Fct_IT_Compare_Match_TIM2_Voie4},
    {1, 1, 1, 1},
    Date_T2,
    Duree_Pulse_T2};
constexpr ChannelTable kTim3Channels = {
    TIM3_BASE,
    {&Ptr_TIM3_Voie1, &Ptr_TIM3_Voie2, &Ptr_TIM3_Voie3, &Ptr_TIM3_Voie4},
    {&Enable_Fct_IT_Compare_Match_TIM3_Voie1, &Enable_Fct_IT_Compare_Match_TIM3_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM3_Voie3, &Enable_Fct_IT_Compare_Match_TIM3_Voie4},
    {1, 1, 1, 1},
    Date_T3,
    Duree_Pulse_T3};
constexpr ChannelTable kTim4Channels = {
    TIM4_BASE,
    {&Ptr_TIM4_Voie1, &Ptr_TIM4_Voie2, &Ptr_TIM4_Voie3, &Ptr_TIM4_Voie4},
    {&Enable_Fct_IT_Compare_Match_TIM4_Voie1, &Enable_Fct_IT_Compare_Match_TIM4_Voie2,
     &Enable_Fct_IT_Compare_Match_TIM4_Voie3, &Enable_Fct_IT_Compare_Match_TIM4_Voie4},
    {1, 1, 1, 1},
    Date_T4,
    Duree_Pulse_T4};

// Everything that tells TIM1..TIM4 apart: the block, its clock enable in the RCC, its update
// callback, its NVIC lines and its channel state.
struct TimerDesc {
    std::uint32_t base;
    std::uint32_t rcc_enr;  // RCC_APB2ENR (TIM1) or RCC_APB1ENR (TIM2..4)
    std::uint32_t rcc_en;   // the timer's enable bit in it
    CallbackSlot* update_slot;
    unsigned update_irq;  // TIM1_UP for TIM1; the timer's one line for TIM2..4
    unsigned cc_irq;      // TIM1_CC for TIM1; the same one line for TIM2..4
    const ChannelTable* channels;
};

// The descriptor of TIMN, a constant of the compiler's only: for_timer hands it by value to a
// lambda forced inline, so every field becomes an immediate or a literal of the code that uses
// it and no descriptor takes flash of its own (a reference would place a copy in .rodata).
template <unsigned N>
consteval TimerDesc timer_desc() {
    static_assert(N >= 1 && N <= 4, "TIM1..TIM4 only");
    if constexpr (N == 1) {
        return {TIM1_BASE,    RCC_APB2ENR,  RCC_APB2ENR_TIM1EN, &Ptr_TIM1,
                TIM1_UP_IRQn, TIM1_CC_IRQn, &kTim1Channels};
    } else if constexpr (N == 2) {
        return {TIM2_BASE, RCC_APB1ENR, RCC_APB1ENR_TIM2EN, &Ptr_TIM2,
                TIM2_IRQn, TIM2_IRQn,   &kTim2Channels};
    } else if constexpr (N == 3) {
        return {TIM3_BASE, RCC_APB1ENR, RCC_APB1ENR_TIM3EN, &Ptr_TIM3,
                TIM3_IRQn, TIM3_IRQn,   &kTim3Channels};
    } else {
        return {TIM4_BASE, RCC_APB1ENR, RCC_APB1ENR_TIM4EN, &Ptr_TIM4,
                TIM4_IRQn, TIM4_IRQn,   &kTim4Channels};
    }
}

// The one place that maps a handle to its timer: calls f with the descriptor of the timer at
// base and returns true, or returns false for a handle that is none of TIM1..TIM4. With
// Checked::yes the handle is known to be one of them and TIM4 is taken without a test.
enum class Checked : bool { no, yes };
template <Checked checked = Checked::no, class F>
[[gnu::always_inline]] inline bool for_timer(std::uint32_t base, F&& f) {
    if (base == timer_desc<1>().base) {
        f(timer_desc<1>());
    } else if (base == timer_desc<2>().base) {
        f(timer_desc<2>());
    } else if (base == timer_desc<3>().base) {
        f(timer_desc<3>());
    } else if (checked == Checked::yes || base == timer_desc<4>().base) {
        f(timer_desc<4>());
    } else {
        return false;
    }
    return true;
}

}  // namespace

namespace {

// Writing 0 clears a TIMx_SR flag and writing 1 leaves it as it is, so one store of the flag's
// complement clears that flag alone, and a flag the hardware sets meanwhile survives.
void clear_sr_flag(std::uint32_t base, std::uint16_t flag) {
    reg::write16(base + TIM_SR, static_cast<std::uint16_t>(~flag));
}

// Sets the timer's clock enable bit; false for a handle that is none of TIM1..TIM4.
bool enable_clock(std::uint32_t base) {
    return for_timer(
        base, [](TimerDesc t) __attribute__((always_inline)) { set_bits32(t.rcc_enr, t.rcc_en); });
}

// Registers the callback, then the line's priority byte, then enables the line.
void enable_line(CallbackSlot& slot, Callback callback, unsigned irq, std::uint32_t priority) {
    slot = callback;
    reg::write8(NVIC_IPR + irq, static_cast<std::uint8_t>(priority << (8 - NVIC_PRIO_BITS)));
    set_bits32(NVIC_ISER0, 1u << irq);
}

// The channel state of TIM1..TIM4, or null for another handle.
const ChannelTable* channels_of(std::uint32_t base) {
    const ChannelTable* channels = nullptr;
    for_timer(
        base, [&channels](TimerDesc t) __attribute__((always_inline)) { channels = t.channels; });
    return channels;
}

bool is_channel(int voie) {
    return voie >= 1 && voie <= 4;
}

// Update branch of a TIM2..4 handler: served only when UIF and UIE are both set. Returns whether
// it served the entry.
[[gnu::always_inline]] inline bool serve_update(std::uint32_t base, CallbackSlot& slot) {
    if ((reg::read16(base + TIM_SR) & TIM_SR_UIF) == 0) {
        return false;
    }
    if ((reg::read16(base + TIM_DIER) & TIM_DIER_UIE) == 0) {
        return false;  // UIF stays set
    }
    clear_sr_flag(base, TIM_SR_UIF);
    const Callback callback = slot;
    if (callback != nullptr) {  // a null callback would be a call to address 0
        callback();
    }
    return true;
}

// Channel service: the lowest-numbered channel whose CCxIF is set, one per entry, whether or not
// its CCxIE is set. Its flag is cleared alone, its callback called when the enable flag holds
// the enabling value, then the measurement step: with CCxP 0 the capture is the channel's date,
// with CCxP 1 the capture minus the date is its pulse duration (modulo 65536). CCxP is inverted
// after, so an input capture alternates between rising (0) and falling (1) edges. An entry that
// finds no flag set writes nothing.
void serve_channel(const ChannelTable& t) {
    const std::uint32_t base = t.base;
    unsigned n = 0;  // channel - 1
    if ((reg::read16(base + TIM_SR) & TIM_SR_CC1IF) != 0) {
        n = 0;
    } else if ((reg::read16(base + TIM_SR) & TIM_SR_CC2IF) != 0) {
        n = 1;
    } else if ((reg::read16(base + TIM_SR) & TIM_SR_CC3IF) != 0) {
        n = 2;
    } else if ((reg::read16(base + TIM_SR) & TIM_SR_CC4IF) != 0) {
        n = 3;
    } else {
        return;
    }
    clear_sr_flag(base, static_cast<std::uint16_t>(TIM_SR_CC1IF << n));

    if (*t.enables[n] == t.enabling[n]) {
        const Callback callback = *t.callbacks[n];
        if (callback != nullptr) {  // enabled without a callback: nothing to call
            callback();
        }
    }

    // TIMx_CCER as the callback left it.
    const auto polarity = static_cast<std::uint16_t>(TIM_CCER_CCP << (4 * n));
    const std::uint32_t ccr = base + TIM_CCR1 + 4 * n;
    if ((reg::read16(base + TIM_CCER) & polarity) == 0) {
        t.dates[n] = reg::read16(ccr);
    } else {
        const std::uint16_t capture = reg::read16(ccr);
        const std::uint16_t date = t.dates[n];
        t.durees[n] = static_cast<std::uint16_t>(capture - date);
    }
    reg::write16(base + TIM_CCER,
                 static_cast<std::uint16_t>(reg::read16(base + TIM_CCER) ^ polarity));
}

}  // namespace

extern "C" void Timer_1234_Init_ff(TimerBlock* Timer, std::uint32_t Duree) {
    const std::uint32_t base = periph::base(Timer);
    if (!enable_clock(base)) {
        return;
    }
    const std::uint32_t ratio = CLOCK_GetHCLK() / CLOCK_GetTIMCLK(Timer);
    // The core's UDIV gives 0 for a division by 0; the host does the same here.
    const std::uint32_t ticks = ratio != 0 ? Duree / ratio : 0;
    const std::uint32_t prescale = ticks >> 16;
    const std::uint32_t reload = ticks / (prescale + 1) - 1;

    // PSC is buffered: the first period still runs with the prescaler in force (1 after reset).
    reg::write16(base + TIM_PSC, static_cast<std::uint16_t>(prescale));
    reg::write16(base + TIM_ARR, static_cast<std::uint16_t>(reload));
    reg::write16(base + TIM_CNT, static_cast<std::uint16_t>(reload));
    reg::write16(base + TIM_CR1, TIM_CR1_CEN | TIM_CR1_DIR);  // run, counting down, edge-aligned
}

extern "C" void Active_IT_Debordement_Timer(TimerBlock* Timer, std::uint32_t Prio,
                                            Callback IT_function) {
    const std::uint32_t base = periph::base(Timer);
    if (!enable_clock(base)) {
        return;
    }
    set_bits16(base + TIM_DIER, TIM_DIER_UIE);
    const std::uint32_t priority = Prio > 15 ? 15 : Prio;
    // UIF is left alone: an overflow that already happened is taken as soon as the line is on.
    for_timer<Checked::yes>(
        base, [ IT_function, priority ](TimerDesc t) __attribute__((always_inline)) {
            enable_line(*t.update_slot, IT_function, t.update_irq, priority);
        });
}

extern "C" void TIM1_UP_IRQHandler(void) {
    // Line 25 carries TIM1's update event alone: no flag test needed.
    clear_sr_flag(TIM1_BASE, TIM_SR_UIF);
    const Callback callback = Ptr_TIM1;
    if (callback != nullptr) {
        callback();
    }
}

// TIM1's capture/compare line (27): the channel service alone; its update line is line 25.
extern "C" void TIM1_CC_IRQHandler(void) {
    serve_channel(kTim1Channels);
}

// TIM2..4 share one line between update and channel events: an entry that the update branch does
// not serve goes on to the channel service, and a set UIF stays set.
extern "C" void TIM2_IRQHandler(void) {
    if (!serve_update(TIM2_BASE, Ptr_TIM2)) {
        serve_channel(kTim2Channels);
    }
}
extern "C" void TIM3_IRQHandler(void) {
    if (!serve_update(TIM3_BASE, Ptr_TIM3)) {
        serve_channel(kTim3Channels);
    }
}
extern "C" void TIM4_IRQHandler(void) {
    if (!serve_update(TIM4_BASE, Ptr_TIM4)) {
        serve_channel(kTim4Channels);
    }
}

// ---- Capture/compare channel set-up -----------------------------------------------------------

extern "C" void Timer_1234_Callback_Voie_ff(TimerBlock* Timer, int Voie, Callback IT_function) {
    const ChannelTable* t = channels_of(periph::base(Timer));
    if (t == nullptr || !is_channel(Voie)) {
        return;
    }
    const auto n = static_cast<unsigned>(Voie - 1);
    *t->callbacks[n] = IT_function;  // in place before the flag enables it
    *t->enables[n] = t->enabling[n];
}

extern "C" void Timer_1234_Capture_Voie_ff(TimerBlock* Timer, int Voie) {
    const std::uint32_t base = periph::base(Timer);
    if (channels_of(base) == nullptr || !is_channel(Voie)) {
        return;
    }
    enable_clock(base);
    const auto n = static_cast<unsigned>(Voie - 1);
    const std::uint32_t ccmr = base + (n < 2 ? TIM_CCMR1 : TIM_CCMR2);
    const unsigned mode_shift = 8u * (n & 1u);
    const unsigned ccer_shift = 4u * n;
    // CCxS can be written only while the channel is off: CCxE cleared first, with CCxP (rising
    // edge). Then input from TIx, no prescaler, no filter; then the channel on: captures start.
    clear_bits16(base + TIM_CCER,
                 static_cast<std::uint16_t>((TIM_CCER_CCE | TIM_CCER_CCP) << ccer_shift));
    modify16(ccmr, static_cast<std::uint16_t>(TIM_CCMR_CHANNEL << mode_shift),
             static_cast<std::uint16_t>(TIM_CCMR_CCS_TI << mode_shift));
    set_bits16(base + TIM_CCER, static_cast<std::uint16_t>(TIM_CCER_CCE << ccer_shift));
}

extern "C" void Active_IT_Compare_Match_Timer(TimerBlock* Timer, int Voie, std::uint32_t Prio) {
    const std::uint32_t base = periph::base(Timer);
    if (channels_of(base) == nullptr || !is_channel(Voie)) {
        return;
    }
    enable_clock(base);
    set_bits16(base + TIM_DIER, static_cast<std::uint16_t>(TIM_DIER_CC1IE << (Voie - 1)));
    const std::uint32_t priority = Prio > 15 ? 15 : Prio;
    // TIM1: its capture/compare line; TIM2..4: the timer's one line, shared with its update.
    unsigned irq = timer_desc<4>().cc_irq;
    for_timer(
        base, [&irq](TimerDesc t) __attribute__((always_inline)) { irq = t.cc_irq; });
    reg::write8(NVIC_IPR + irq, static_cast<std::uint8_t>(priority << (8 - NVIC_PRIO_BITS)));
    set_bits32(NVIC_ISER0, 1u << irq);
}

extern "C" std::uint16_t Timer_1234_Lire_Date(TimerBlock* Timer, int Voie) {
    const ChannelTable* t = channels_of(periph::base(Timer));
    if (t == nullptr || !is_channel(Voie)) {
        return 0;
    }
    return t->dates[Voie - 1];  // one aligned halfword load
}

extern "C" std::uint16_t Timer_1234_Lire_Duree(TimerBlock* Timer, int Voie) {
    const ChannelTable* t = channels_of(periph::base(Timer));
    if (t == nullptr || !is_channel(Voie)) {
        return 0;
    }
    return t->durees[Voie - 1];  // one aligned halfword load
}

// ---- PWM ------------------------------------------------------------------------------------

extern "C" std::uint16_t PWM_Init_ff(TimerBlock* Timer, int Voie, std::uint32_t Periode) {
    const std::uint32_t base = periph::base(Timer);
    if (!for_timer(base, [](TimerDesc) __attribute__((always_inline)){})) {
        return 0;
    }
    Timer_1234_Init_ff(Timer, Periode);

    if (Voie >= 1 && Voie <= 4) {
        const auto ch = static_cast<unsigned>(Voie - 1);
        const std::uint32_t ccmr = base + (ch < 2 ? TIM_CCMR1 : TIM_CCMR2);
        const unsigned mode_shift = 8u * (ch & 1u);  // second channel of the register: 8 bits up
        clear_bits16(ccmr, static_cast<std::uint16_t>(TIM_CCMR_CCS << mode_shift));  // output
        clear_bits16(ccmr, static_cast<std::uint16_t>(TIM_CCMR_OCM << mode_shift));
        set_bits16(ccmr, static_cast<std::uint16_t>(TIM_CCMR_OCM_PWM1 << mode_shift));

        const unsigned ccer_shift = 4u * ch;
        clear_bits16(base + TIM_CCER, static_cast<std::uint16_t>(TIM_CCER_CCP << ccer_shift));
        set_bits16(base + TIM_CCER, static_cast<std::uint16_t>(TIM_CCER_CCE << ccer_shift));
    }
    if (base == TIM1_BASE) {
        set_bits16(base + TIM_BDTR, TIM_BDTR_MOE);  // TIM1 drives no output without MOE
    }
    return static_cast<std::uint16_t>(reg::read16(base + TIM_ARR) + 1);
}

extern "C" void PWM_Set_Value_TIM3_Ch3(std::uint32_t Valeur) {
    reg::write16(TIM3_BASE + TIM_CCR3, static_cast<std::uint16_t>(Valeur));
}
