// A timer, TIM1 to TIM4: time base (prescaler, counter, auto-reload with their shadows),
// update and compare events, status flags, interrupt request lines, the four channel outputs
// and the sampled channel inputs. The channels meet their pins through the pin-routing table;
// the lines go to the interrupt controller; the counter clock comes from the Clocks link.
// Registers are 16 bits wide; the chip accepts half-word and word accesses to them (a word
// reads the upper half as 0 and its write to the upper half is ignored), bytes are refused.
// Input capture: timer_capture.cpp.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "device.h"

namespace chip {

class Timer : public Device, public ClockListener, public PinListener, public LazySource {
public:
    // TIM1 is an advanced-control timer (BDTR, MOE, four interrupt outputs), TIM2-4 are
    // general-purpose ones (one interrupt output).
    enum class Kind : std::uint8_t { General, Advanced };
    explicit Timer(Kind kind) : advanced_(kind == Kind::Advanced) {}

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
    void lazy_emit(std::uint64_t upto, std::uint64_t bound) override;
    void listening_changed() override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;
    // Advanced: "BRK", "UP", "TRG_COM", "CC"; general-purpose: "IRQ". Signals "CH1".."CH4",
    // on TIM1 "CH1N".."CH3N" and the break input "BKIN", and the external trigger input "ETR".
    std::vector<const char*> irq_outputs() const override;
    std::vector<PinSignal> pin_signals() const override;

    // Timing, in HCLK cycles, with k = HCLK / timer clock (1 when the timer's APB divider is 1
    // or 2; 2, 4, 8 for dividers 4, 8, 16):
    //  - The counter clock starts with the write that lets a timer count (CEN set, its clock
    //    on, ARR not 0). For such a write at cycle t0 the timer-clock edges fall at t0 + j*k,
    //    j = 1, 2, ...; the counter steps on every (PSC+1)-th edge, so with the prescaler in
    //    force unchanged, counter step m is at t0 + m*k*(PSC+1). The prescaler count is kept
    //    while the counter is stopped (0 after reset).
    //  - The update event is the counter step that wraps: counting down, from 0 to ARR;
    //    counting up, from ARR (or from 0xFFFF if the counter lies above ARR) to 0. UIF, the
    //    shadow loads (PSC, ARR with ARPE, CCRx with OCxPE) and the PWM edges of the wrap
    //    happen at that step's cycle. So a counter preset to R and counting down gives its
    //    first update R + 1 steps after t0; from reset (prescaler in force 0) that is R + 1
    //    cycles: PSC 109, ARR = CNT = 65453 gives t0 + 65454, then every 110 * 65454 cycles.
    //  - A compare match is the counter step at which CNT becomes equal to CCRx: CCxIF sets
    //    and OCxREF changes at that cycle. In PWM mode 1 counting down the output thus rises
    //    at the step to CCRx and falls at the wrap: high CCRx + 1 of ARR + 1 steps.
    //  - TIMx_EGR UG written at cycle t restarts counter and prescaler: next step t + k*(PSC+1).
    //  - An access at cycle c sees every event of cycles <= c done (advance(c) first).
    // The cycle of the next update event, kNever if it is not counting.
    std::uint64_t next_update() const;
    // Status flags of TIMx_SR raised as the hardware would (e.g. CC1IF), at now().
    void raise_flags(std::uint16_t flags);
    // TIx as the channel (0..3) samples it from its pin while it is in input mode (CCxS != 00);
    // Z before it ever was.
    Level input(unsigned ch) const { return tix_[ch]; }
    // The trigger link between two timers: master's output "TRGO" to slave's input "ITR0".."ITR3"
    // (the board's table). Throws std::invalid_argument for another name.
    static void link_trigger(Timer& master, std::string_view output, Timer& slave,
                             std::string_view input);

private:
    // A channel's settings as CCMRx, CCER and BDTR make them, decoded once per write.
    struct Channel {
        std::uint8_t mode = 0;  // OCxM
        bool output = true;     // CCxS = 00: output compare (else input capture)
        bool preload = false;   // OCxPE: CCRx loads at the first event
        bool visible = false;   // the timer drives OCx: CCxE, and MOE on TIM1
        bool inverted = false;  // CCxP
    };

    // The counter as the anchor holds it, `steps` steps later or at a cycle.
    bool down() const;
    // Centre-aligned (CMS != 0) with the counter within 0..ARR: its phase, the steps since it
    // was 0, in [0, 2*ARR); a period is 2*ARR steps, the counter holds o counting up (o < ARR)
    // and 2*ARR - o counting down.
    bool centre() const { return cms_ != 0 && cnt_ <= arr_act_; }
    std::uint32_t phase() const;
    void set_phase(std::uint32_t o);
    bool centre_step(bool& up);
    // The directions whose compare matches set CCxIF: bit 0 counting up, bit 1 down (CMS 1:
    // down, 2: up, 3 and edge-aligned: both).
    unsigned flag_dirs() const { return cms_ == 1 ? 2u : (cms_ == 2 ? 1u : 3u); }
    [[gnu::noinline]] std::uint64_t centre_steps_to(unsigned value, unsigned dirs) const;
    void place(std::uint64_t steps);  // the anchor's counter (and DIR) `steps` steps later
    // the centre-aligned arithmetic, out of the edge-aligned paths
    [[gnu::noinline]] std::uint16_t centre_position(std::uint64_t steps) const;
    [[gnu::noinline]] std::uint64_t centre_steps_to_wrap() const;
    [[gnu::noinline]] std::uint64_t centre_matches(unsigned mask) const;
    [[gnu::noinline]] std::uint64_t centre_line_event(unsigned waiting) const;
    unsigned top() const;
    [[gnu::always_inline]] std::uint64_t steps_to_wrap() const;
    std::uint64_t steps_to(unsigned value) const;
    std::uint64_t steps_until(std::uint64_t cycle) const;
    [[gnu::always_inline]] std::uint64_t step_cycle(std::uint64_t steps) const;
    [[gnu::always_inline]] std::uint16_t position(std::uint64_t steps) const;
    std::uint16_t count_at(std::uint64_t cycle) const;
    [[gnu::always_inline]] void move_anchor(std::uint64_t cycle);
    void sync(std::uint64_t cycle);
    // The same, inlined on the paths of every access and event (timer.cpp only)
    [[gnu::always_inline]] inline void sync_here(std::uint64_t cycle);
    [[gnu::always_inline]] inline void after_change_here();

    void load_shadows();
    bool shadows_loaded() const;
    bool wrap_matters() const;
    std::uint64_t line_event() const;
    void update_event();
    void config();
    void masks();
    void after_change();
    Level level_of(unsigned ch);  // OCx from the counter and the channel's mode (sets OCxREF)
    void outputs(unsigned mask);
    void lines();
    void reschedule();
    void post_lazy();
    void plan_lazy();
    void plan_lazy_centre();
    void plan_position(std::uint32_t here);
    void plan_changes();
    std::uint64_t next_lazy_step() const;
    void listen_inputs();
    // TIM1's complementary outputs, dead time, idle states and break (timer_bdtr.cpp)
    bool comp_channel(unsigned ch) const;
    void comp_outputs(unsigned ch);
    // outputs() with TIM1's complementary channels or an OCxREF that ETRF holds low
    [[gnu::noinline]] void special_outputs(unsigned mask);
    void drive_out(unsigned out, Level level);
    void pend(unsigned out, Level level, std::uint64_t at);
    std::uint64_t dead_cycles() const;
    void run_pending(std::uint64_t cycle);
    bool break_active() const;
    void check_break();
    void moe_off();
    void com_event();
    std::uint16_t ccer_in_force(std::uint16_t written) const;
    std::uint16_t ccmr_in_force(unsigned i, std::uint16_t written) const;
    std::optional<std::string> notes(const Reg& r, std::uint32_t value) const;
    // TIMx_DMAR: a single access reaches the register at DCR.DBA
    std::uint32_t peek_dmar(const Reg& r) const;
    void write_dmar(const Reg& r, std::uint16_t v);
    // The encoder modes (SMCR.SMS = 1..3): the counter steps on TI1FP1 / TI2FP2 edges
    bool encoder() const { return (smcr_ & 7u) >= 1 && (smcr_ & 7u) <= 3; }
    bool count_step(bool up, bool one_pulse);  // a step made by the encoder or an external clock
    void encoder_edge(unsigned ti, bool rising);
    // The slave modes 4-7 from TRGI (SMCR.TS 0-3: ITR0-3, another timer's TRGO; 4-7: TI1F_ED,
    // TI1FP1, TI2FP2, ETRF) and the external clock mode 2 (SMCR.ECE, ETRF's rising edges)
    // 0 none; 4..7 as TS; 8..11 for ITR0-3 (TS + 8) with a timer on it; when SMS is 4..7
    unsigned trgi_input() const;
    bool trgi_level() const;
    void trgi_edge(bool rising);
    void external_step();  // one count of the counter in its direction, from an edge
    void slave_config();
    // The trigger output TRGO (CR2.MMS) to the timers whose ITRx it drives
    unsigned mms() const { return (cr2_ >> 4) & 7u; }
    bool trgo_level() const;                        // MMS 001, 100-111: CNT_EN, OCxREF
    bool trgo_listen(const Timer& slave, bool on);  // a slave's TRGI is (not) this TRGO
    void trgo_pulse();                              // MMS 000, 010, 011 at their events
    void trgo_update() {                            // an update event (UEV)
        if (trgo_on_ && mms() == 2) [[unlikely]]
            trgo_pulse();
    }
    void trgo_check();  // a level mode's TRGO after a change
    void itr_input(unsigned itr, bool level);
    // Input capture (timer_capture.cpp)
    void capture_config();
    void input_edge(unsigned ch, bool rising);
    std::uint16_t read_ccr(unsigned ch);

    bool advanced_;               // TIM1: BDTR, MOE, its own update and capture/compare lines
    std::array<int, 4> route_{};  // pin-routing entry of each channel, -1 for none
    unsigned lazy_id_ = 0;        // the timer as a lazy source of the pins
    bool encoder_ = false;        // in an encoder mode: no internal clock
    bool no_ck_int_ = false;      // the counter steps on edges or waits for its gate
    bool gate_ = false;           // gated mode: TRGI high
    bool etr_was_ = false;        // ETRF as last seen
    std::uint32_t ext_pc_ = 0;    // external clock edges counted by the prescaler
    std::uint8_t cms_ = 0;        // CR1.CMS: 0 edge-aligned, 1..3 centre-aligned
    std::uint16_t cr1_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, cnt_ = 0, psc_ = 0, arr_ = 0, bdtr_ = 0;
    std::array<std::uint16_t, 2> ccmr_{};
    // TIM1: CCxE, CCxNE and OCxM in force (they wait for a COM event with CR2.CCPC)
    std::uint16_t ccer_act_ = 0;
    std::array<std::uint16_t, 2> ccmr_act_{};
    std::uint16_t cr2_ = 0, smcr_ = 0, dcr_ = 0;
    std::uint8_t rcr_ = 0, rep_ = 0;          // TIM1: repetition register and counter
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
    // TIM1's outputs OC1..OC4 (0..3) and OC1N..OC3N (4..6): the route, whether the timer
    // drives it (its level is then active != polarity), the logical level, a pending change
    std::array<int, 7> oroute_{-1, -1, -1, -1, -1, -1, -1};
    std::array<Level, 7> olevel_{};
    std::array<std::uint64_t, 7> pend_at_{};
    std::array<Level, 7> pend_lv_{};
    std::array<bool, 3> dt_ref_{};  // OCxREF as the dead-time generator last took it
    std::array<bool, 3> dt_on_{};   // the dead-time generator runs (CCxE and CCxNE, MOE)
    std::uint64_t pend_next_ = kNever;
    std::uint64_t step_next_ = kNever;  // the next counter step that is an event
    std::uint64_t moe_off_at_ = 0;      // when MOE last cleared
    std::uint8_t comp_mask_ = 0;        // channels whose outputs timer_bdtr.cpp makes
    int route_bkin_ = -1, route_etr_ = -1;
    bool bkin_was_ = false;           // the break input active, as last seen
    bool bkin_heard_ = false;         // its pin listened to (BKE)
    std::uint8_t etr_mask_ = 0;       // output channels with OCxCE: ETRF clears OCxREF
    std::uint8_t cleared_ = 0;        // OCxREF held low by ETRF until the next update
    bool etr_heard_ = false;          // the ETR pin listened to
    bool etrf() const;                // ETR as ETRF sees it (ETP)
    std::uint8_t output_mask_ = 0xF;  // channels in output compare
    std::uint8_t pwm_mask_ = 0;       // channels in PWM mode: OCxREF follows every step
    std::uint8_t sticky_mask_ = 0;    // channels whose every compare match is an event
    std::uint8_t lazy_mask_ = 0;      // channels whose PWM edges come from arithmetic
    std::uint8_t heard_mask_ = 0;     // PWM channels whose pin is listened to: edges are events
    std::uint8_t listening_ = 0;      // TIx inputs listened to (their pins)
    std::array<bool, 4> ref_{};       // OCxREF
    std::array<Level, 4> out_{Level::Low, Level::Low, Level::Low, Level::Low};
    std::array<Level, 4> tix_{Level::Z, Level::Z, Level::Z, Level::Z};
    std::uint64_t next_ = kNever;     // cycle of the next event
    std::uint64_t lazy_at_ = kNever;  // cycle of the next PWM edge step

    // The PWM edge steps of one counter period, from its wrap step on.
    struct LazyStep {
        std::uint32_t offset;  // counter steps from the wrap step
        std::uint16_t cnt;     // counter value at it
        bool down;             // DIR after it (centre-aligned)
        std::uint8_t changes;  // the lazy channels whose output it changes
        std::array<Level, 4> out;
        std::array<bool, 4> ref;  // OCxREF of the lazy channels after it
    };
    struct LazyPlan {
        std::array<LazyStep, 10> steps{};  // centre-aligned: 2 per channel, 2 wraps
        unsigned count = 0;                // 0: no table (the counter beyond ARR)
        unsigned pos = 0;                  // the next step
        std::uint64_t base = 0;            // cycle of the wrap step that began its period
        std::uint64_t period = 0;          // cycles
        std::uint64_t unit = 0;            // cycles per counter step
    };
    LazyPlan lazy_plan_;

    std::array<std::uint8_t, 4> ic_edges_{};  // edges counted by ICxPSC since the last capture

    // TRGO: the slaves it drives (the ITR input of each, whether its TRGI selects it)
    struct TrgoLink {
        Timer* slave;
        unsigned itr;
        bool heard;
    };
    std::vector<TrgoLink> trgo_to_;
    bool trgo_on_ = false;  // some slave's TRGI is TRGO
    bool trgo_ = false;     // its level, in the level modes
    // ITR0-3: the masters, their TRGO levels, the one TRGI selects (-1 none)
    std::array<Timer*, 4> itr_{};
    std::array<bool, 4> itr_level_{};
    int itr_heard_ = -1;
};

}  // namespace chip
