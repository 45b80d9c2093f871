// The named links through which the devices of the model meet: interrupt request lines and
// clocks (pins: pins.h). A device never reads another device's state: it drives or samples a
// link, or listens to one.
#pragma once

#include <cstdint>
#include <vector>

namespace chip {

// ---- Interrupt request lines --------------------------------------------------------------

// The receiver of the request lines: the interrupt controller, which latches a rising line.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    virtual void lines_rose(std::uint64_t rising) = 0;
};

// Request lines are level signals from the peripherals, one bit per IRQ number.
class IrqLines {
public:
    void connect(IrqSink* sink) { sink_ = sink; }
    void reset() { level_ = 0; }
    // The lines in mask take the levels in value.
    void set(std::uint64_t mask, std::uint64_t value) {
        const std::uint64_t next = (level_ & ~mask) | (value & mask);
        const std::uint64_t rising = next & ~level_;
        level_ = next;
        if (rising != 0 && sink_ != nullptr) sink_->lines_rose(rising);
    }
    std::uint64_t level() const { return level_; }
    // A request made by software (NVIC_STIR) rather than by a line: it pends the interrupts in
    // mask as a rising line would, and leaves the levels as they are.
    void pend(std::uint64_t mask) {
        if (mask != 0 && sink_ != nullptr) sink_->lines_rose(mask);
    }

private:
    std::uint64_t level_ = 0;
    IrqSink* sink_ = nullptr;
};

// ---- System exception requests ----------------------------------------------------------

// The receiver of the core's own peripherals' requests (SysTick): the system control block,
// which holds the pending state of the system exceptions.
class ExceptionSink {
public:
    virtual ~ExceptionSink() = default;
    virtual void exception_requested(unsigned exception) = 0;
};

// A request of system exception n (15: SysTick) at the scheduler's now(); it pends the
// exception, as a rising line pends an interrupt.
class ExceptionRequests {
public:
    void connect(ExceptionSink* sink) { sink_ = sink; }
    void request(unsigned exception) {
        if (sink_ != nullptr) sink_->exception_requested(exception);
    }

private:
    ExceptionSink* sink_ = nullptr;
};

// ---- Trace enable -----------------------------------------------------------------------------

// DEMCR.TRCENA, the global enable of the trace and debug blocks (DWT): the debug control block
// sets it, the blocks it enables listen.
class TraceListener {
public:
    virtual ~TraceListener() = default;
    virtual void trace_changed(bool enabled) = 0;  // at the scheduler's now()
};

class TraceEnable {
public:
    void reset() { on_ = false; }
    bool on() const { return on_; }
    void set(bool on) {
        if (on == on_) return;
        on_ = on;
        for (TraceListener* l : listeners_) l->trace_changed(on);
    }
    void listen(TraceListener& l) { listeners_.push_back(&l); }

private:
    bool on_ = false;
    std::vector<TraceListener*> listeners_;
};

// ---- Clocks -------------------------------------------------------------------------------

// The bus whose RCC enable register gates a block's clock.
enum class Bus : std::uint8_t { None, Apb1, Apb2 };

// A block's clock enable: RCC_APB1ENR or RCC_APB2ENR bit `bit`, named `name` ("TIM4EN").
struct Gate {
    Bus bus = Bus::None;
    std::uint8_t bit = 0;
    const char* name = "";
};

class ClockListener {
public:
    virtual ~ClockListener() = default;
    // An enable bit or a bus divider changed (at the scheduler's now()).
    virtual void clock_changed() = 0;
};

// What RCC makes of its enable registers and bus dividers, for the blocks they clock.
class Clocks {
public:
    void reset() {
        apb1enr_ = apb2enr_ = 0;
        k_apb1_ = k_apb2_ = 1;
        div_apb1_ = div_apb2_ = 1;
    }
    bool on(const Gate& g) const {
        switch (g.bus) {
            case Bus::Apb1:
                return (apb1enr_ >> g.bit) & 1u;
            case Bus::Apb2:
                return (apb2enr_ >> g.bit) & 1u;
            default:
                return true;
        }
    }
    // HCLK cycles per edge of the timer clock of a bus: 1, 2, 4 or 8.
    unsigned timer_k(Bus b) const { return b == Bus::Apb2 ? k_apb2_ : k_apb1_; }
    // HCLK cycles per cycle of the bus clock PCLKx: the APB divider, 1 to 16.
    unsigned pclk_div(Bus b) const { return b == Bus::Apb2 ? div_apb2_ : div_apb1_; }

    // RCC's side: the new state, then every listener in the order it began listening.
    void set(std::uint32_t apb1enr, std::uint32_t apb2enr, unsigned k_apb1, unsigned k_apb2,
             unsigned div_apb1, unsigned div_apb2) {
        apb1enr_ = apb1enr;
        apb2enr_ = apb2enr;
        k_apb1_ = k_apb1;
        k_apb2_ = k_apb2;
        div_apb1_ = div_apb1;
        div_apb2_ = div_apb2;
        for (ClockListener* l : listeners_) l->clock_changed();
    }
    void listen(ClockListener& l) { listeners_.push_back(&l); }

private:
    std::uint32_t apb1enr_ = 0, apb2enr_ = 0;
    unsigned k_apb1_ = 1, k_apb2_ = 1;
    unsigned div_apb1_ = 1, div_apb2_ = 1;
    std::vector<ClockListener*> listeners_;
};

}  // namespace chip
