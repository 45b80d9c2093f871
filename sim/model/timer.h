// A timer, TIM1 to TIM4: time base (prescaler, counter, auto-reload with their shadows),
// update and compare events, status flags, interrupt request lines, the four channel outputs
// and the sampled channel inputs. The channels meet their pins through the pin-routing table;
// the lines go to the interrupt controller; the counter clock comes from the Clocks link.
// Registers are 16 bits wide; the chip accepts half-word and word accesses to them (a word
// reads the upper half as 0 and its write to the upper half is ignored), bytes are refused.
// Input capture: timer_capture.cpp.
#pragma once

#include <array>

#include "device.h"

namespace chip {

class Timer : public Device, public ClockListener, public PinListener {
public:
    explicit Timer(unsigned n);  // 1..4: TIM1..TIM4

    std::vector<RegDesc> registers() const override;
    bool timed() const override { return true; }
    void connected() override;
    void reset() override;
    std::uint32_t read(const Reg& r) override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    void run_event(std::uint64_t until) override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    void clock_changed() override;
    void pin_changed(Pin p, Level level) override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;

    // The cycle of the next update event, kNever if it is not counting.
    std::uint64_t next_update() const;
    // Status flags of TIMx_SR raised as the hardware would, at now().
    void raise_flags(std::uint16_t flags);
    // TIx as the channel (0..3) samples it from its pin.
    Level input(unsigned ch) const { return tix_[ch]; }

private:
    // A channel's settings as CCMRx, CCER and BDTR make them, decoded once per write.
    struct Channel {
        std::uint8_t mode = 0;  // OCxM
        bool output = true;     // CCxS = 00: output compare (else input capture)
        bool preload = false;   // OCxPE: CCRx loads at the first event
        bool visible = false;   // the timer drives OCx: CCxE, and MOE on TIM1
        bool inverted = false;  // CCxP
    };

    // A timer in a steady state repeats the same events every counter period. Once one whole
    // period has passed with nothing changed from outside (no write to the timer, no raised
    // flag, no clock change) and no change of TIMx_SR, and ended in the state it began with,
    // its events are replayed from this record instead of being worked out again. The record
    // holds the channel outputs; the pins make of them what their configuration says then.
    struct OutChange {
        std::uint8_t ch;
        Level level;
    };
    struct PlanStep {
        std::uint64_t offset;  // cycles from the period's first event
        std::uint64_t steps;   // counter steps from the previous event
        std::uint16_t cnt;     // counter value after the event
        std::array<bool, 4> ref;
        std::array<Level, 4> out;
        std::uint8_t change_first, change_count;  // into Plan::changes
    };
    struct Plan {
        bool valid = false;
        bool recording = false;
        bool wrapped = false;      // the record has passed an update event
        std::uint64_t epoch = 0;   // Timer::epoch_ it was recorded in
        std::uint64_t base = 0;    // cycle of the current period's first event
        std::uint64_t period = 0;  // cycles
        unsigned pos = 0;          // next step to play
        std::uint16_t cnt0 = 0;    // state after the event that began the record
        std::array<bool, 4> ref0{};
        std::array<Level, 4> out0{};
        std::vector<PlanStep> steps;
        std::vector<OutChange> changes;
    };

    bool down() const;
    unsigned top() const;
    std::uint64_t steps_to_wrap() const;
    std::uint64_t step_cycle(std::uint64_t steps) const;
    std::uint16_t moved(std::uint64_t steps) const;
    void load_shadows();
    bool shadows_loaded() const;
    std::uint16_t count_at(std::uint64_t cycle) const;
    void sync(std::uint64_t cycle);
    std::uint64_t line_event() const;
    void update_event();
    void config();
    void after_change();
    void outputs(unsigned mask);
    void lines();
    void reschedule();
    void event();
    void record(std::uint64_t cycle, std::uint64_t steps, bool wrap, bool sr_same,
                std::size_t change_mark);
    void replay(std::uint64_t until);
    void listen_inputs();
    // Input capture (timer_capture.cpp)
    void capture_config();
    void input_edge(unsigned ch, bool rising);
    std::uint16_t read_ccr(unsigned ch);

    unsigned index_;              // 0..3: TIM1..TIM4
    bool advanced_;               // TIM1: BDTR, MOE, its own update and capture/compare lines
    std::array<int, 4> route_{};  // pin-routing entry of each channel, -1 for none
    std::uint16_t cr1_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, cnt_ = 0, psc_ = 0, arr_ = 0, bdtr_ = 0;
    std::array<std::uint16_t, 2> ccmr_{};
    std::array<std::uint16_t, 4> ccr_{};      // as written (the preload register)
    std::array<std::uint16_t, 4> ccr_act_{};  // in force for the comparison
    std::uint16_t psc_act_ = 0;               // prescaler shadow
    std::uint16_t arr_act_ = 0;               // auto-reload shadow
    std::uint32_t pc_ = 0;     // CK_INT edges counted by the prescaler since the last step
    std::uint64_t edge0_ = 0;  // cycle of the last CK_INT edge accounted for
    unsigned k_ = 1;           // HCLK cycles per CK_INT edge (1, 2, 4, 8)
    bool clocked_ = false;     // TIMxEN
    bool running_ = false;     // clocked, CEN, and a non-zero auto-reload value
    std::array<Channel, 4> chan_{};
    std::uint8_t output_mask_ = 0xF;  // channels in output compare
    std::uint8_t pwm_mask_ = 0;       // channels in PWM mode: OCxREF follows every step
    std::uint8_t sticky_mask_ = 0;    // channels whose every compare match changes something
    std::uint8_t listening_ = 0;      // TIx inputs listened to (their pins)
    std::array<bool, 4> ref_{};       // OCxREF
    std::array<Level, 4> out_{Level::Low, Level::Low, Level::Low, Level::Low};
    std::array<Level, 4> tix_{Level::Z, Level::Z, Level::Z, Level::Z};
    std::uint64_t next_ = kNever;   // cycle of the next event
    std::uint64_t next_steps_ = 0;  // counter steps from the anchor to that event
    std::uint64_t epoch_ = 0;       // counts changes from outside: writes, raised flags, clocks
    bool recording_ = false;        // an event being recorded into the plan
    Plan plan_;

    std::array<std::uint8_t, 4> ic_edges_{};  // edges counted by ICxPSC since the last capture
};

}  // namespace chip
