// Software model of the STM32F103 (medium density) peripherals that the firmware drives:
// RCC, FLASH interface, GPIOA-E, AFIO, EXTI, TIM1-4, USART1-3, and the Cortex-M3 core's NVIC
// and SCB.
//
// Each block is a device (device.h) at its place in the decode table; the devices meet
// through links (request lines, clocks, pins) and put their events in one scheduler.
//
// One model serves two drivers:
//  - host unit tests, where the library's register accesses arrive through the access seam
//    of Driver/reg_access.h (see host_seam.h), and
//  - the simulator, where the emulated CPU's MMIO callbacks arrive here.
//
// Time is counted in core (HCLK) cycles. The driver sets the time before each access with
// advance(); the model never steps cycle by cycle: it computes the cycle of its next event
// (timer update, compare match, driven input) and processes events up to the cycle it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "exception_numbers.h"

namespace chip {

class Device;
class ChipObserver;
struct Block;
namespace board {
struct Row;
}

enum class Dir : std::uint8_t { Read, Write };

// One bus access, as the model saw it. width is in bytes (1, 2 or 4).
struct Access {
    std::uint64_t cycle;
    std::uint32_t addr;
    std::uint8_t width;
    std::uint32_t value;
    Dir dir;
    bool operator==(const Access&) const = default;
};

// What the model refuses. Each case is reported, never silently accepted.
enum class Problem : std::uint8_t {
    UnknownAddress,  // no modelled block has a register here
    BadWidth,        // the register exists but does not allow this access width
    Unclocked,       // the block's clock is off in RCC_APBxENR: write dropped, read gives 0
    Unsupported,     // a write asks for something the model does not do (DMA, a remap): that
                     // part is ignored, the rest of the write done
};

// One note per address, width, direction and problem, however many accesses met it.
struct Report {
    std::uint64_t cycle;  // of the first such access
    std::uint32_t addr;
    std::uint8_t width;
    Dir dir;
    Problem problem;
    std::string text;  // one line, e.g. "write of 16 bits to TIM4_ARR (0x4000082C) while TIM4EN is
                       // off: dropped" (made for the first access)
    std::uint64_t count = 1;       // accesses that met it
    std::uint64_t last_cycle = 0;  // of the last of them
};

// The firmware polls a register that cannot change any more (e.g. HSERDY with no crystal).
struct Stall : std::runtime_error {
    Stall(std::uint32_t a, std::string reg, std::string bit, const std::string& what)
        : std::runtime_error(what), addr(a), reg_name(std::move(reg)), bit_name(std::move(bit)) {}
    std::uint32_t addr;
    std::string reg_name;  // "RCC_CR"
    std::string bit_name;  // "HSERDY (bit 17)"
};

// Oscillator start-up and PLL lock take the time the datasheet of the STM32F103x8/xB gives,
// counted in cycles of the clock that runs meanwhile (HCLK, from HSI at 8 MHz after reset: 2 ms
// of HSE start-up are 16000 cycles, 200 us of PLL lock 1600): HSERDY sets that long after the
// write that sets HSEON, PLLRDY that long after PLLON with its source ready. Each is an event
// of the scheduler: a poll loop may run through it, an idle core may skip to it.
struct Options {
    bool crystal = true;                       // false: "no crystal" on HSE, HSERDY never sets
    std::uint32_t hse_hz = 8'000'000;          // crystal frequency
    std::uint32_t hse_startup_us = 2000;       // tSU(HSE), 8 MHz crystal: 2 ms typical
    std::uint32_t pll_lock_us = 200;           // tLOCK: 200 us (the datasheet gives a maximum only)
    std::uint32_t lse_startup_us = 3'000'000;  // tSU(LSE), 32.768 kHz crystal: 3 s typical
    std::uint32_t lsi_startup_us = 85;         // tSU(LSI): 85 us (a maximum only)
    unsigned stall_polls = 1000;               // identical reads of an unchanging register => Stall
    bool throw_on_stall = true;                // host tests: throw Stall; simulator: poll stalled()
    bool keep_log = true;                      // record every access in log()
    bool keep_edges = true;                    // record every pin level change in edges(); without
                             // it (and no edge listener) a PWM makes no edges at all
};

// Derived from the registers as the firmware left them, in hertz.
struct ClockTree {
    std::uint32_t sysclk;
    std::uint32_t hclk;
    std::uint32_t pclk1;
    std::uint32_t pclk2;
    std::uint32_t
        timclk_apb1;  // counter clock of TIM2-4: PCLK1, doubled when the APB1 divider is not 1
    std::uint32_t
        timclk_apb2;  // counter clock of TIM1: PCLK2, doubled when the APB2 divider is not 1
    const char* sysclk_source;  // "HSI", "HSE" or "PLL" (from SWS)
    const char* pll_source;     // "HSI/2", "HSE" or "HSE/2"
    unsigned pll_mul;           // 2..16
    unsigned flash_latency;     // FLASH_ACR LATENCY
    bool prefetch;              // FLASH_ACR PRFTBS (prefetch buffer status)
    bool hsi_on, hse_on, pll_on;
};

enum class Port : std::uint8_t { A, B, C, D, E };

struct Pin {
    Port port;
    std::uint8_t n;  // 0..15
    bool operator==(const Pin&) const = default;
    std::string name() const;  // "PB0"
};

// The pins of GPIOA..GPIOE, 16 each, and the index of each among them (PA0 0 .. PE15 79).
inline constexpr unsigned kPinCount = 5 * 16;
constexpr unsigned pin_index(Pin p) {
    return 16u * static_cast<unsigned>(p.port) + (p.n & 15u);
}
constexpr Pin pin_at(unsigned index) {
    return {static_cast<Port>(index / 16), static_cast<std::uint8_t>(index % 16)};
}

// Level seen on a pin. Z: floating input or analog; Pulled*: input with pull resistor.
enum class Level : std::uint8_t { Low, High, Z };

struct PinEdge {
    std::uint64_t cycle;
    Pin pin;
    Level level;
};

// A frame that a USART's transmitter sent: its start bit's first cycle, the end of its stop
// bits, the data bits as they went out (8 or 9, the parity bit included), and whether the TX
// pin was set as an alternate-function output (else the frame never reached the pin).
struct UartFrame {
    std::uint64_t start;
    std::uint64_t end;
    std::uint16_t data;
    bool on_pin;
};

// Bytes through a USART since reset: frames sent by the transmitter; bytes fed to the receiver
// that reached RDR, that were lost (overrun, or the receiver stopped during the frame), and that
// are still to come.
struct UartCounts {
    std::uint64_t sent;
    std::uint64_t received;
    std::uint64_t lost;
    std::uint64_t waiting;
};

// A level driven onto a pin from outside, from a cycle on (Level::Z: let go).
struct Drive {
    std::uint64_t cycle;
    Level level;
};

// A waveform driven onto one pin, handed to the model one drive at a time so that a long one
// holds no memory: pending() is the drive to come (nullopt: none left; a cycle before the model's
// now() counts as now()), applied() moves on once the model has applied it. The model asks for
// pending() again after each applied(), and on Chip::requeue_drives().
class DriveSource {
public:
    virtual ~DriveSource() = default;
    virtual std::optional<Drive> pending() const = 0;
    virtual void applied() = 0;
};

class Chip {
public:
    // The part as its board table places it (board::stm32f103()), or as the rows given place it.
    explicit Chip(Options opt = {});
    Chip(const std::vector<board::Row>& rows, Options opt);
    ~Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Everything back to its reset value, time back to 0, logs cleared. Devices added with
    // add_device stay, reset too.
    void reset();
    const Options& options() const;

    // A further device at its block (base, size, name, clock gate): its registers join the
    // decode table, and its events the scheduler; its interrupt outputs and pin signals stay
    // unconnected. Throws std::invalid_argument when the block
    // overlaps another or lies where the model decodes nothing.
    void add_device(std::unique_ptr<Device> device, const Block& where);
    // A further row of the board: its device made and placed, its interrupt outputs wired to
    // their NVIC lines and its pin signals to their pins, its lines named. Throws
    // std::invalid_argument as above, and when a line is driven by another device already.
    void add_device(const board::Row& row);

    // A device by its type and instance (the row's: device<Usart>(1) is USART1, device<Gpio>(1)
    // GPIOB, device<Nvic>() the NVIC). Throws std::invalid_argument when the chip has none.
    template <class D>
    D& device(unsigned instance = 0) const {
        return *static_cast<D*>(
            find(instance, [](const Device* d) { return dynamic_cast<const D*>(d) != nullptr; }));
    }
    // The rows the chip was built from (with those added), and the name of each exception
    // ("HardFault", "TIM4" for IRQ 30, "?" for a number beyond the part's), from them.
    const std::vector<board::Row>& board() const;
    const std::string& exception_name(unsigned number) const;

    // ---- Bus -------------------------------------------------------------------------------
    // width in bytes (1, 2, 4). Refused accesses are reported in reports(); a refused read gives 0.
    std::uint32_t read(std::uint32_t addr, unsigned width);
    void write(std::uint32_t addr, unsigned width, std::uint32_t value);
    // Every register the model has: its address, its width and the access widths the chip
    // allows (a mask of byte counts: 2 | 4 for half-words and words), its name.
    struct RegInfo {
        std::uint32_t addr;
        std::uint8_t width;
        std::uint8_t widths;
        std::string name;
    };
    std::vector<RegInfo> registers() const;
    // The register's name ("TIM4_SR", "NVIC_IPR30"); outside the modelled blocks, the name the
    // part's register description gives it ("I2C1_SR1"); "" when neither has one.
    std::string reg_name(std::uint32_t addr) const;
    // Value of a register without a bus access (no log entry, no side effect).
    std::uint32_t peek(std::uint32_t addr) const;
    // Where addr lies, for a debugger that reads and writes by register: the register that holds
    // it (its address and width in bytes), width 0 for a byte of a modelled block that no
    // register holds (reserved: reads 0), nullopt outside every modelled block.
    struct RegSpan {
        std::uint32_t addr;
        unsigned width;
    };
    std::optional<RegSpan> reg_span(std::uint32_t addr) const;

    const std::vector<Access>& log() const;
    void clear_log();
    // Kept bounded: one Report per address, width, direction and problem, and at most a few
    // hundred of them (the rest counted in a last one).
    const std::vector<Report>& reports() const;
    // Accesses refused or partly ignored since reset or clear_reports(): the reports' counts.
    std::uint64_t refused_count() const;
    void clear_reports();
    // Called after every access (logged or not). Tests use it to act "between" two accesses,
    // e.g. to raise a flag after the firmware's read of TIMx_SR and before its write.
    void set_access_hook(std::function<void(const Access&)> hook);

    // Identical reads in a row of the address read last (a poll under way), 0 after a write.
    unsigned polls() const;
    // Set when a poll loop can never end (Options::throw_on_stall false): identical reads of
    // one register that nothing but a write can change, or of an address the model refuses
    // (no register there, a width it does not allow, its clock off), which read 0 for ever.
    // Stall::addr is the polled address; reg_name its register ("TIM4_SR", "I2C1_SR1" of a block
    // the model does not have), or the address ("0x40005000") where the part has none.
    const std::optional<Stall>& stalled() const;

    // ---- Observers (events.h) -----------------------------------------------------------------
    // o hears the kinds of event in `kinds` (a mask of ChipEvent) from now on, until unobserve;
    // observers stay through reset() and system_reset(). Pin edges are made for their observers
    // only: with none (and keep_edges off) a PWM output makes no edges.
    void observe(ChipObserver& o, unsigned kinds);
    void unobserve(ChipObserver& o);

    // ---- Time ------------------------------------------------------------------------------
    std::uint64_t now() const;
    // Process every peripheral event up to and including cycle (>= now()), and make the PWM
    // edges up to it.
    void advance(std::uint64_t cycle);
    // Cycle of the next event that changes a register, an interrupt line or a pin other than
    // through a running PWM output; UINT64_MAX when nothing is scheduled. The edges of a PWM
    // output are no events: they follow from the counter, and are made each at its cycle
    // when the pins are looked at or recorded (edges(), the edge listener), exact to the
    // cycle; a PWM output whose pin a device listens to has its edges as events.
    std::uint64_t next_event() const;
    // Earliest cycle at which a peripheral event can raise an interrupt request line (a flag
    // set whose interrupt is enabled and that is not set yet); UINT64_MAX when none can. Never
    // later than that event, possibly earlier: ask again once there. An idle CPU may skip to
    // it, advance() doing the PWM edges and other events in between in one go.
    std::uint64_t next_irq_event() const;
    // Events processed since reset: each an update or compare step of a timer that changes a
    // register or a line (PWM edges are no events), a driven input level, or an event of
    // another device.
    std::uint64_t events_processed() const;

    // ---- Clock tree ------------------------------------------------------------------------
    ClockTree clocks() const;

    // ---- NVIC and SCB: the devices themselves (device<Nvic>(), device<Scb>(),
    // device<SysTick>()) and the exception controller they feed (device<Nvic>().controller())
    // answer the core's exception logic; exception numbers in exception_numbers.h.
    std::uint64_t irq_lines() const;  // bit n: peripheral request line n asserted now
    // The system reset SCB_AIRCR.SYSRESETREQ asks for: every block back to its reset state at
    // now(). Time, the access log, the reports, the pin record and the driven inputs stay.
    void system_reset();
    // The register that holds the byte at addr: its address and width (RegSpan above).
    std::optional<RegSpan> register_at(std::uint32_t addr) const;

    // Timers: device<Timer>(n), n = 1..4 (timer.h, the timing of its events); USARTs:
    // device<Usart>(n), n = 1..3 (usart.h: frames, the listener, bytes for the receiver).

    // ---- Pins ------------------------------------------------------------------------------
    Level pin(Pin p) const;
    // Pins configured as outputs (MODE != 00) at any time since reset, in first-configured order.
    std::vector<Pin> output_pins() const;
    const std::vector<PinEdge>& edges() const;  // every level change, in cycle order
    // One function that hears every edge (an observer of kPinEdges); an empty one: none.
    void set_edge_listener(std::function<void(const PinEdge&)> listener);

    // ---- Driven inputs -----------------------------------------------------------------------
    // Drive the pin from outside with `level` from `cycle` on (>= now(); an earlier cycle
    // throws std::invalid_argument). Level::Z lets go of it. A drive at now() acts at once;
    // a later one is an event of the scheduler at its cycle: next_event() and
    // next_irq_event() are never later than it, so idle skipping stops there.
    // What the pin then shows: an input reads the driven level; undriven, an input with pull
    // reads its pull (High or Low) and a floating or analog input floats (Z: GPIOx_IDR reads
    // 0). An output that drives the pin (push-pull, open drain pulling low, a timer channel
    // that drives) wins over the outside; an open drain that lets go shows the outside level.
    // An analog input's GPIOx_IDR bit reads 0 whatever the level.
    void drive_pin(Pin p, Level level, std::uint64_t cycle);
    void undrive_pin(Pin p, std::uint64_t cycle);  // drive_pin(p, Level::Z, cycle)
    Level driven(Pin p) const;                     // what drives it from outside now (Z: nothing)
    // Drive the pin from a source, from now on until reset: each of its drives is an event of
    // the scheduler, as with drive_pin, and only the next one is held at any time.
    void drive_pin(Pin p, std::unique_ptr<DriveSource> source);
    // The pending drive of every source asked for again, and rescheduled: for sources that
    // count in time rather than cycles, after the core clock changed.
    void requeue_drives();

    struct Impl;

private:
    Device* find(unsigned instance, bool (*is)(const Device*)) const;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chip
