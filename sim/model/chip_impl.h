// Inside of the chip model: register decode table and the state of every modelled block.
// Only the model's own sources include this header.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"

namespace chip {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kEdgeReserve = std::size_t{1} << 18;  // 4 MiB of PinEdge

// ---- Register decode --------------------------------------------------------------------------

enum class Kind : std::uint8_t {
    RccCr,
    RccCfgr,
    RccCir,
    RccApb2enr,
    RccApb1enr,
    FlashAcr,
    GpioCrl,
    GpioCrh,
    GpioIdr,
    GpioOdr,
    GpioBsrr,
    GpioBrr,
    GpioLckr,
    TimCr1,
    TimDier,
    TimSr,
    TimEgr,
    TimCcmr1,
    TimCcmr2,
    TimCcer,
    TimCnt,
    TimPsc,
    TimArr,
    TimCcr,  // sub: channel 0..3
    TimBdtr,
    NvicIser,  // sub: word 0..1
    NvicIcer,
    NvicIspr,
    NvicIcpr,
    NvicIabr,
    NvicIpr,  // sub: IRQ number
    ScbAircr,
    ScbShcsr,
};

// The block a register belongs to: the kinds above come in block order.
enum class Group : std::uint8_t { Rcc, Flash, Gpio, Tim, Nvic };

constexpr Group group_of(Kind k) {
    if (k <= Kind::RccApb1enr) return Group::Rcc;
    if (k == Kind::FlashAcr) return Group::Flash;
    if (k <= Kind::GpioLckr) return Group::Gpio;
    if (k <= Kind::TimBdtr) return Group::Tim;
    return Group::Nvic;  // NVIC and SCB
}

// Which RCC enable register gates a block's clock.
enum class Gate : std::uint8_t { None, Apb2, Apb1 };

struct Reg {
    std::uint32_t addr;
    std::uint8_t size;  // the one access width the register allows, in bytes
    Kind kind;
    std::uint8_t unit;  // timer 0..3 (TIM1..TIM4), port 0..4 (GPIOA..E)
    std::uint8_t sub;   // channel, NVIC word or IRQ number
    Gate gate;
    std::uint8_t gate_bit;
    const char* gate_name;  // "TIM4EN", "IOPBEN"
    std::string name;       // "TIM4_SR"
};

// A modelled block, for the text of reports about addresses inside it that hold no register.
struct Block {
    std::uint32_t base;
    std::uint32_t size;
    const char* name;
};

// Built once; shared by every Chip.
struct RegMap {
    std::vector<Reg> regs;
    std::vector<Block> blocks;
    // One table per 1 KiB page: byte offset -> index in regs, -1 where no register lies.
    std::vector<std::array<std::int16_t, 1024>> pages;
    std::array<std::int8_t, 0x90> periph_page{};  // pages of 0x40000000..0x40023FFF
    std::array<std::int8_t, 4> core_page{};       // pages of 0xE000E000..0xE000EFFF

    const Reg* decode(std::uint32_t addr) const {
        std::int8_t page = -1;
        const std::uint32_t periph = addr - 0x40000000u;
        const std::uint32_t core = addr - 0xE000E000u;
        if (periph < 0x24000u) {
            page = periph_page[periph >> 10];
        } else if (core < 0x1000u) {
            page = core_page[core >> 10];
        }
        if (page < 0) return nullptr;
        const std::int16_t i = pages[static_cast<unsigned>(page)][addr & 0x3FFu];
        return i < 0 ? nullptr : &regs[static_cast<unsigned>(i)];
    }
    const Block* block_of(std::uint32_t addr) const;
};

const RegMap& regmap();

// ---- Blocks -----------------------------------------------------------------------------------

// An oscillator or the PLL on its way to ready: the flag reads 0 for `remaining` more reads of
// RCC_CR, then 1.
struct Startup {
    bool pending = false;
    unsigned remaining = 0;
};

// A timer channel's settings as CCMRx, CCER and BDTR make them, decoded once per write.
struct Channel {
    std::uint8_t mode = 0;  // OCxM
    bool output = true;     // CCxS = 00: output compare (else input capture)
    bool preload = false;   // OCxPE: CCRx loads at the first event
    bool visible = false;   // the timer drives OCx: CCxE, and MOE on TIM1
    bool inverted = false;  // CCxP
};

// A timer in a steady state repeats the same events every counter period. Once one whole
// period has passed with nothing changed from outside (no write to the timer or to a GPIO
// port, no raised flag, no clock change) and no change of TIMx_SR, and ended in the state it
// began with, its events are replayed from this record instead of being worked out again.
struct PinChange {
    std::uint8_t port, n;
    Level level;
};
struct PlanStep {
    std::uint64_t offset;  // cycles from the period's first event
    std::uint64_t steps;   // counter steps from the previous event
    std::uint16_t cnt;     // counter value after the event
    std::array<bool, 4> ref;
    std::array<Level, 4> out;
    std::uint8_t pin_first, pin_count;  // into Plan::pins
};
struct Plan {
    bool valid = false;
    bool recording = false;
    bool wrapped = false;      // the record has passed an update event
    std::uint64_t epoch = 0;   // Timer::epoch it was recorded in
    std::uint64_t base = 0;    // cycle of the current period's first event
    std::uint64_t period = 0;  // cycles
    unsigned pos = 0;          // next step to play
    std::uint16_t cnt0 = 0;    // state after the event that began the record
    std::array<bool, 4> ref0{};
    std::array<Level, 4> out0{};
    std::vector<PlanStep> steps;
    std::vector<PinChange> pins;
};

struct Timer {
    unsigned index = 0;     // 0..3: TIM1..TIM4
    bool advanced = false;  // TIM1: BDTR, MOE, its own update and capture/compare lines
    std::uint16_t cr1 = 0, dier = 0, sr = 0, ccer = 0, cnt = 0, psc = 0, arr = 0, bdtr = 0;
    std::array<std::uint16_t, 2> ccmr{};
    std::array<std::uint16_t, 4> ccr{};      // as written (the preload register)
    std::array<std::uint16_t, 4> ccr_act{};  // in force for the comparison
    std::uint16_t psc_act = 0;               // prescaler shadow
    std::uint16_t arr_act = 0;               // auto-reload shadow
    std::uint32_t pc = 0;     // CK_INT edges counted by the prescaler since the last step
    std::uint64_t edge0 = 0;  // cycle of the last CK_INT edge accounted for
    unsigned k = 1;           // HCLK cycles per CK_INT edge (1, 2, 4, 8)
    bool clocked = false;     // TIMxEN
    bool running = false;     // clocked, CEN, and a non-zero auto-reload value
    std::array<Channel, 4> chan{};
    std::uint8_t output_mask = 0xF;  // channels in output compare
    std::uint8_t pwm_mask = 0;       // channels in PWM mode: OCxREF follows every step
    std::uint8_t sticky_mask = 0;    // channels whose every compare match changes something
    std::array<bool, 4> ref{};       // OCxREF
    std::array<Level, 4> out{Level::Low, Level::Low, Level::Low, Level::Low};
    std::uint64_t next = kNever;   // cycle of the next event
    std::uint64_t next_steps = 0;  // counter steps from the anchor to that event
    std::uint64_t epoch = 0;       // counts changes from outside: writes, raised flags, clocks
    Plan plan;
};

struct Gpio {
    std::uint32_t crl = 0x44444444, crh = 0x44444444, odr = 0, lckr = 0;
    unsigned lock_seq = 0;  // progress through the LCKK write sequence
    bool locked = false;
    std::array<Level, 16> level{Level::Z, Level::Z, Level::Z, Level::Z, Level::Z, Level::Z,
                                Level::Z, Level::Z, Level::Z, Level::Z, Level::Z, Level::Z,
                                Level::Z, Level::Z, Level::Z, Level::Z};
    std::uint16_t ever_output = 0;
};

struct Chip::Impl {
    explicit Impl(Options o) : opt(o) { reset(); }

    Options opt;
    std::uint64_t now = 0;

    // Bus
    std::vector<Access> log;
    std::vector<Report> reports;
    std::function<void(const Access&)> hook;
    std::optional<Stall> stalled;
    const Reg* poll_reg = nullptr;
    std::uint32_t poll_value = 0;
    unsigned poll_count = 0;

    // RCC, FLASH
    std::uint32_t rcc_cr = 0, rcc_cfgr = 0, rcc_cir = 0, apb2enr = 0, apb1enr = 0;
    Startup hse, pll;
    std::uint32_t flash_acr = 0;

    // NVIC, SCB
    std::uint64_t lines = 0, pending = 0, enabled = 0, active = 0;
    std::array<std::uint8_t, kIrqCount> ipr{};
    unsigned prigroup = 0;
    std::uint32_t shcsr = 0;

    // Timers
    std::array<Timer, 4> tim;
    std::uint64_t next_event = kNever;
    unsigned next_timer = 0;     // the timer whose event is next_event
    Timer* recording = nullptr;  // timer whose event is being recorded into its plan
    std::uint64_t events = 0;

    // GPIO and pins
    std::array<Gpio, 5> gpio;
    std::vector<PinEdge> edges;
    std::function<void(const PinEdge&)> edge_listener;
    std::vector<Pin> outputs;

    void reset();

    // Bus (chip.cpp)
    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, unsigned width, std::uint32_t value);
    enum class Admit : std::uint8_t { Ok, Unclocked, Refused };
    std::pair<const Reg*, Admit> admit(std::uint32_t addr, unsigned width, Dir dir);
    bool clocked(const Reg& r) const;
    std::uint32_t peek_reg(const Reg& r) const;
    std::uint32_t read_reg(const Reg& r);
    void write_reg(const Reg& r, std::uint32_t v);
    void report(std::uint32_t addr, unsigned width, Dir dir, Problem p, std::string text);
    void check_stall(const Reg& r, std::uint32_t value, bool refused);
    // Why a register cannot change without a write: {bit, reason}; nullopt while it can.
    std::optional<std::pair<std::string, std::string>> stuck(const Reg& r, bool refused) const;

    // RCC and FLASH (rcc.cpp)
    std::uint32_t rcc_cr_read();
    void rcc_cr_write(std::uint32_t v);
    void rcc_cfgr_write(std::uint32_t v);
    void rcc_cir_write(std::uint32_t v);
    void rcc_enr_write(bool apb2, std::uint32_t v);
    void rcc_settle();  // ready flags, PLL lock start, SWS, after any RCC change
    bool source_ready(unsigned sw) const;
    unsigned apb_timer_k(bool apb2) const;
    ClockTree clocks() const;

    // NVIC and SCB (nvic.cpp)
    void set_lines(std::uint64_t mask, std::uint64_t value);
    void nvic_write(const Reg& r, std::uint32_t v);
    std::uint32_t nvic_peek(const Reg& r) const;

    // Timers (timer.cpp)
    std::uint32_t tim_peek(const Reg& r) const;
    std::uint32_t tim_read(const Reg& r);
    void tim_write(const Reg& r, std::uint32_t v);
    void tim_sync(Timer& t, std::uint64_t cycle);
    void tim_after_change(Timer& t);
    void tim_event(Timer& t);
    void tim_record(Timer& t, std::uint64_t cycle, std::uint64_t steps, bool wrap, bool sr_same,
                    std::size_t pin_mark);
    void tim_replay(Timer& t, std::uint64_t cycle);
    void tim_update_event(Timer& t);
    void tim_outputs(Timer& t, unsigned mask);
    static void tim_config(Timer& t);
    void tim_lines(const Timer& t);
    void tim_schedule(Timer& t);
    void tim_clock_change();  // TIMxEN or an APB divider changed
    std::uint16_t tim_count_at(const Timer& t, std::uint64_t cycle) const;
    std::uint64_t tim_update_cycle(const Timer& t) const;
    std::uint64_t tim_line_event(const Timer& t) const;
    void refresh_next_event();
    void advance(std::uint64_t cycle);

    // GPIO and pins (gpio.cpp)
    std::uint32_t gpio_peek(const Reg& r) const;
    void gpio_write(const Reg& r, std::uint32_t v);
    Level pin_level(unsigned port, unsigned n) const;
    void refresh_pin(unsigned port, unsigned n);
    void refresh_port(unsigned port);
};

}  // namespace chip
