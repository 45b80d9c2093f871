// The STM32F103 simulator: the firmware's own ARM image runs on the simulator's Cortex-M3 core
// (cpu.h, an interpreter of the Thumb and Thumb-2 instruction set), every peripheral and
// core-peripheral access goes to the chip model, and the exceptions are taken as the ARMv7-M core
// takes them.
//
// Time. Core (HCLK) cycles are the clock of the whole simulation. Each instruction charges its own
// cycles from the cycle model (cycle_model.h) when it completes; an access to a peripheral is
// stamped with the cycle at which its instruction starts, and the chip model is advanced to that
// cycle before it serves the access.
//
// Interrupts. The chip raises its lines at the exact cycle of each event. The core takes a
// pending interrupt at the next instruction boundary: before the first instruction that starts
// at or after the event, inside an IT block too (its IT state stacked with the xPSR), or right
// after the instruction whose access made it takeable. An LDM/STM/PUSH/POP under way when the
// event comes is interrupted after the transfers made so far, its ICI state stacked, and goes on
// from there after the return. Idle time (a branch to itself, WFI) is skipped to the next
// peripheral event, never stepped. Taking an exception costs cycle_model::kEntry cycles, so with
// the core idling, the handler's first instruction starts exactly kEntry = 12 cycles after the
// event.
//
// Faults. An undefined instruction (the DSP and floating-point encodings included) enters
// UsageFault when SHCSR.USGFAULTENA is set, an access to unmapped memory (or a store to flash)
// BusFault when SHCSR.BUSFAULTENA is set, HardFault otherwise or when the fault cannot pre-empt; a
// fault that cannot be taken at all locks the core up and ends the run. A handler that branches
// to itself with nothing enabled that could pre-empt it ends the run: "stopped in
// UsageFault_Handler at 0x..., after ... cycles".
//
// Not modelled: SysTick and PendSV pending bits, late arrival, VTOR (the vector table stays at
// flash), the fault status and address registers.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chip.h"
#include "elf_image.h"

namespace sim {

struct Options {
    bool crystal = true;               // false: no crystal on HSE, HSERDY never sets
    std::vector<chip::Pin> pins = {};  // recorded pins; empty: every pin configured as output
    bool keep_log = true;              // keep every peripheral access (trace, tests)
    // Keep every pin edge (chip().edges(), the VCD). Without it the summary's pin statistics are
    // still made, edge by edge as the run goes, and memory does not grow with simulated time.
    bool keep_edges = true;
};

// Why a run ended. Running: it has not ended and may go on.
enum class EndReason : std::uint8_t {
    Running,
    TimeLimit,    // the requested time has passed (the command's normal end)
    HandlerSpin,  // a handler branches to itself and nothing can pre-empt it
    Stall,        // the firmware polls a register that cannot change any more
    Lockup,       // a fault where none can be taken (in HardFault or NMI)
    Error,        // something the simulator cannot carry on from
};

// Process exit codes of the command, one per end.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitHandlerSpin = 2;
inline constexpr int kExitStall = 3;
inline constexpr int kExitLockup = 4;
inline constexpr int kExitError = 5;

struct End {
    EndReason reason = EndReason::Running;
    std::string message;  // one line
    std::uint32_t pc = 0;
    std::uint64_t cycle = 0;
    std::string where;  // the handler or function, e.g. "UsageFault_Handler"
    int exit_code() const;
};

// How a call of run_* came back. Reached: at the cycle asked for (run_until, run_for,
// run_for_time) or at the address (run_until_pc). Limit: run_until_pc's cycle limit came first.
// Ended: the run is over (end() says why); further calls return Ended at once.
enum class Stop : std::uint8_t { Reached, Limit, Ended };

enum class Reg : std::uint8_t {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL,
};

// Exception numbers as the core counts them: 2 NMI, 3 HardFault, 4 MemManage, 5 BusFault,
// 6 UsageFault, 11 SVCall, 12 DebugMon, 14 PendSV, 15 SysTick, 16 + n IRQ n.
std::string_view exception_name(unsigned number);  // "HardFault", "TIM4" (IRQ 30), ...

struct ExceptionEvent {
    enum Kind : std::uint8_t { Entry, Return } kind;
    unsigned number;
    std::string_view name;  // exception_name(number)
    // Entry: the cycle at which the handler's first instruction starts. Return: the cycle at
    // which the code returned to starts (or, on a tail-chain, the return's end).
    std::uint64_t cycle;
    std::uint64_t taken_at;  // Entry: the cycle the exception was taken (cycle - entry cost)
    bool tail_chained;       // Entry without unstacking in between; Return followed by one
    std::uint32_t handler;   // Entry: handler address; Return: the address returned to
};

struct ClockChange {
    std::uint64_t cycle;
    double ns;  // simulated time of that cycle
    chip::ClockTree tree;
};

struct ExceptionCount {
    unsigned number;
    std::string name;     // "TIM4"
    std::string handler;  // "TIM4_IRQHandler"
    std::uint64_t count;
    std::uint64_t first_cycle;  // first entry (handler's first instruction)
};

struct PinStats {
    chip::Pin pin;
    std::string name;
    std::size_t edges = 0;
    std::size_t rising = 0;
    chip::Level final_level = chip::Level::Z;
    std::optional<std::uint64_t> first_edge;  // cycle
    // Rising to rising, over complete periods; absent with fewer than two rising edges.
    std::optional<std::uint64_t> period_min, period_max;
    double period_mean = 0;                            // cycles
    std::optional<std::uint64_t> period_mode;          // the most frequent period
    double period_mode_share = 0;                      // of the periods, 0..1
    double duty_mean = 0, duty_min = 0, duty_max = 0;  // high time over the period, 0..1
};

struct Summary {
    std::string image;
    std::uint64_t cycles = 0;
    double time_ns = 0;
    std::uint64_t instructions = 0;
    std::uint64_t idle_cycles = 0;     // skipped while the core waited for an event
    std::uint64_t handler_cycles = 0;  // in handler mode, entry and return included
    double cpu_load = 0;               // handler_cycles / cycles
    std::vector<ClockChange> clocks;   // the reset tree at cycle 0, then every change
    std::vector<ExceptionCount> exceptions;
    std::uint32_t stack_top = 0;  // __initial_sp
    std::uint32_t stack_size = 1024;
    std::optional<std::uint32_t> stack_deepest;  // lowest stack byte left non-zero since main
    std::vector<PinStats> pins;
    std::size_t accesses = 0;
    std::vector<std::string> model_reports;  // accesses the chip model refused
    End end;
};

class Simulator {
public:
    // Loads the image (throws LoadError) and resets the core and the chip.
    explicit Simulator(const std::string& elf_path, Options opt = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    chip::Chip& chip();
    const chip::Chip& chip() const;
    const ElfImage& image() const;
    std::optional<Symbol> symbol(std::string_view name) const;
    // Address of a symbol (Thumb bit cleared); throws std::invalid_argument if there is none.
    std::uint32_t address_of(std::string_view name) const;

    // ---- Running: each call goes on from where the last one stopped. --------------------------
    // Runs until cycles() >= cycle (at most one block past it) or the run ends.
    Stop run_until(std::uint64_t cycle);
    Stop run_for(std::uint64_t cycles);
    // Runs until the simulated time (from reset, at the clock the core ran at) reaches ns.
    Stop run_for_time(double ns);
    // Runs until the instruction at addr is about to execute. Reached: pc() == addr and cycles()
    // is the cycle at which that instruction starts. Limit: cycle_limit came first.
    Stop run_until_pc(std::uint32_t addr, std::uint64_t cycle_limit);
    Stop run_until_pc(std::string_view symbol, std::uint64_t cycle_limit);

    std::uint64_t cycles() const;
    std::uint64_t instructions() const;
    std::uint32_t pc() const;
    bool in_handler() const;
    unsigned current_exception() const;  // IPSR: 0 in thread mode

    // Simulated time of a cycle, in ns, and back: cycles run at the HCLK of their time.
    double time_ns(std::uint64_t cycle) const;
    std::uint64_t cycle_at(double ns) const;

    // ---- Observers ----------------------------------------------------------------------------
    void on_exception(std::function<void(const ExceptionEvent&)> fn);
    // Calls fn each time the instruction at addr is about to execute, with the cycle at which it
    // starts. Returns an id for remove_breakpoint.
    int add_breakpoint(std::uint32_t addr, std::function<void(std::uint32_t, std::uint64_t)> fn);
    void remove_breakpoint(int id);

    // ---- Memory and registers -----------------------------------------------------------------
    // Flash or RAM; throws std::out_of_range outside them.
    std::vector<std::uint8_t> read_memory(std::uint32_t addr, std::size_t n) const;
    std::uint32_t read_u32(std::uint32_t addr) const;
    void write_ram(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);
    void write_u32(std::uint32_t addr, std::uint32_t value);
    std::uint32_t reg(Reg r) const;
    void set_reg(Reg r, std::uint32_t value);

    // ---- Results ------------------------------------------------------------------------------
    bool ended() const;
    const End& end() const;
    int exit_code() const;
    Summary summary() const;
    // Pins a recording holds: Options::pins, or the outputs the firmware configured.
    std::vector<chip::Pin> recorded_pins() const;
    void write_vcd(std::ostream& out) const;
    void write_trace(std::ostream& out) const;
    void write_json(std::ostream& out) const;  // summary() as JSON
    void write_vcd(const std::string& path) const;
    void write_trace(const std::string& path) const;
    void write_json(const std::string& path) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The summary as a person reads it at the end of a run.
std::string format_summary(const Summary& s);
std::string summary_json(const Summary& s);

// "600ms", "1.5 s", "250us", "100000ns": positive durations in ns; nullopt when malformed,
// zero or negative.
std::optional<double> parse_duration(std::string_view text);
// "PB0" -> pin; nullopt when malformed.
std::optional<chip::Pin> parse_pin(std::string_view text);

}  // namespace sim
