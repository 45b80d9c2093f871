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
// Faults. Each fault is taken to its handler when enabled in SHCSR and able to pre-empt, else
// to HardFault (HFSR.FORCED), with SCB_CFSR, SCB_HFSR, SCB_MMFAR and SCB_BFAR set as the
// architecture says; a fault that cannot be taken at all locks the core up and ends the run. A
// handler that branches to itself with nothing enabled that could pre-empt it ends the run:
// "stopped in UsageFault_Handler at 0x..., after ... cycles", and the summary reads the fault
// status out in words.
//
// Not modelled: late arrival, the Stop and Standby modes, halting debug; see README.md.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "chip.h"
#include "core_regs.h"
#include "drive_spec.h"
#include "elf_image.h"
#include "watch_kind.h"

namespace sim {

struct Options {
    bool crystal = true;                  // false: no crystal on HSE, HSERDY never sets
    std::vector<chip::Pin> pins = {};     // recorded pins; empty: every pin configured as output
    bool keep_log = true;                 // keep every peripheral access (trace, tests)
    std::uint32_t hse_startup_us = 2000;  // HSE oscillator start-up, until HSERDY sets
    std::uint32_t pll_lock_us = 200;      // PLL lock, until PLLRDY sets
    std::uint32_t hse_hz = 8'000'000;     // the crystal on HSE: 4 to 16 MHz
    std::uint32_t lse_startup_us = 3'000'000;  // LSE oscillator start-up, until LSERDY sets
    // Keep every pin change in chip().edges() (tests). The summary's pin figures are made as
    // the run goes either way; a long run without it keeps no list that grows with time.
    bool keep_edges = true;
    // Input pins driven from outside (drive_spec.h), one waveform per pin. A driven pin that the
    // firmware sets as an output ends the run (EndReason::BadInput).
    std::vector<PinDrive> drives = {};
    // Globals whose values the summary gives (Summary::watched): data symbols of 1, 2, 4 or 8
    // bytes; another name is refused when the simulator is made (LoadError).
    std::vector<std::string> watch = {};
    // BKPT 0xAB is a semihosting call served by the simulator (semihosting.h): the console on
    // stdin, stdout and stderr, the clocks, the heap and stack, and the exit whose code ends the
    // run (EndReason::SemihostExit). Without it BKPT is a debug event with no debugger: a
    // HardFault with HFSR.DEBUGEVT.
    bool semihosting = false;
    // The board the chip is built from (chip/board/board.h); empty: the part's own table. A test
    // adds a row of its own device to the part's rows.
    std::vector<chip::board::Row> board = {};
    // Notes accepted as known (the command's --allow): the part's registers ("EXTI_EMR") or
    // blocks ("EXTI") by name, any case. The summary still lists their notes, marked allowed,
    // and counts them in Summary::allowed; they alone do not make kExitRefused.
    std::vector<std::string> allow = {};
    // Where a raw binary goes and which vector table the core boots from (elf_image.h): a table
    // given is booted as a boot loader hands over, SCB_VTOR set to it, SP and PC from it.
    LoadOptions load = {};
};

// Why a run ended. Running: it has not ended and may go on.
enum class EndReason : std::uint8_t {
    Running,
    TimeLimit,    // the requested time has passed (the command's normal end)
    HandlerSpin,  // a handler branches to itself and nothing can pre-empt it
    Stall,        // the firmware polls a register that cannot change any more
    Lockup,       // a fault where none can be taken (in HardFault or NMI)
    Error,        // something the simulator cannot carry on from
    BadInput,     // the options cannot hold: the firmware sets a driven pin as an output
    // The firmware called SYS_EXIT or SYS_EXIT_EXTENDED (Options::semihosting): End::code.
    SemihostExit,
    Interrupted,  // stopped from outside before its end: a signal, or a debugger's kill
};

// Process exit codes of the command, one per end.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadInput = 1;
inline constexpr int kExitHandlerSpin = 2;
inline constexpr int kExitStall = 3;
inline constexpr int kExitLockup = 4;
inline constexpr int kExitError = 5;
// The run reached its time limit (or a debugger let it end there), but the chip model refused
// accesses on the way (no register there, a width the register does not allow, its clock off)
// or ignored part of a write (a function it does not model): what ran is not what a chip does.
// The other ends keep their own codes, which take precedence.
inline constexpr int kExitRefused = 6;
// The run was stopped from outside (SIGINT, SIGTERM, SIGHUP, a debugger's kill) before its end:
// what it recorded covers the time up to there only.
inline constexpr int kExitInterrupted = 7;

struct End {
    EndReason reason = EndReason::Running;
    std::string message;  // one line
    std::uint32_t pc = 0;
    std::uint64_t cycle = 0;
    std::string where;  // the handler or function, e.g. "UsageFault_Handler"
    int code = 0;       // SemihostExit: the firmware's exit code, 0..255
    int exit_code() const;
};

// How a call of run_* came back. Reached: at the cycle asked for (run_until, run_for,
// run_for_time) or at the address (run_until_pc). Limit: run_until_pc's cycle limit came first.
// Ended: the run is over (end() says why); further calls return Ended at once.
enum class Stop : std::uint8_t { Reached, Limit, Ended };

// The core registers, in the debugger's numbering (core_regs.h, shared with the GDB server).
using armv7m::Reg;

// Exception numbers as the core counts them: 2 NMI, 3 HardFault, 4 MemManage, 5 BusFault,
// 6 UsageFault, 11 SVCall, 12 DebugMon, 14 PendSV, 15 SysTick, 16 + n IRQ n.
// The names come from the part's board table (chip::board::stm32f103()); a simulator built
// on another board names its exceptions from that one (Simulator::chip().exception_name()).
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

inline constexpr std::size_t kTalliedPeriods = 4096;

struct PinStats {
    chip::Pin pin;
    std::string name;
    std::size_t edges = 0;
    std::size_t rising = 0;
    chip::Level final_level = chip::Level::Z;
    std::optional<std::uint64_t> first_edge;  // cycle
    // Rising to rising, over complete periods; absent with fewer than two rising edges.
    std::optional<std::uint64_t> period_min, period_max;
    double period_mean = 0;  // cycles
    // The most frequent period, among the first kTalliedPeriods different periods the pin had
    // (a pin with more counts the later ones in the range and mean only).
    std::optional<std::uint64_t> period_mode;
    double period_mode_share = 0;                      // of the periods, 0..1
    double duty_mean = 0, duty_min = 0, duty_max = 0;  // high time over the period, 0..1
};

// Bytes through a USART since reset, each way (chip::UartCounts), and the line as the firmware
// left it set: BRR over the clock of its bus, and the frame.
struct UartStats {
    unsigned n;        // 1..3
    std::string name;  // "USART1"
    chip::UartCounts counts;
    std::uint16_t brr = 0;
    std::uint32_t pclk_hz = 0;  // PCLK2 (USART1) or PCLK1
    double baud = 0;            // pclk_hz / brr; 0 while BRR < 16 (no baud clock)
    std::string format;         // data bits, parity (N, E, O), stop bits: "8N1", "8E2", "7O1.5"
};

// The first access the chip model refused or partly ignored.
struct RefusedAccess {
    std::uint64_t cycle;
    std::uint32_t addr;
    std::string reg;   // its register ("TIM4_ARR"), or the address ("0x40005414") where none is
    std::string text;  // the model's note, one line
};

// A global's value at the end of the run, read as an unsigned little-endian number.
struct Watched {
    std::string name;
    std::uint32_t addr = 0;
    unsigned size = 0;  // bytes: 1, 2, 4 or 8
    std::uint64_t value = 0;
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
    std::uint32_t stack_top = 0;  // the main stack's region, from the image (stack_region)
    std::uint32_t stack_size = 1024;
    std::optional<std::uint32_t> stack_deepest;  // lowest stack byte left non-zero since main
    std::vector<PinStats> pins;
    std::size_t accesses = 0;
    std::vector<std::string> model_reports;  // accesses the chip model refused, faults
    // A run that ends in a fault handler (or locked up): SCB_CFSR, SCB_HFSR, SCB_MMFAR and
    // SCB_BFAR in words, "BusFault: precise data access at 0x40013804 (PRECISERR)".
    std::vector<std::string> fault_status;
    // Where the run left the part's limits: the flash run with too few wait states.
    std::vector<std::string> warnings;
    std::uint64_t refused = 0;  // refused or partly ignored accesses, in all
    std::uint64_t allowed = 0;  // of those, the accesses whose notes Options::allow accepts
    std::optional<RefusedAccess> first_refused;  // the first not allowed
    std::vector<UartStats> uarts;                // USART1..USART3
    std::vector<Watched> watched;                // Options::watch, in their order
    End end;
    // The command's exit code: end.exit_code(), or kExitRefused for a run that reached its time
    // limit after refused accesses that Options::allow does not accept.
    int exit_code() const;
};

// A debugger's watchpoints: which accesses they catch (watch_kind.h, shared with the GDB server).
using armv7m::WatchKind;

// Why debug_step or debug_run came back.
struct DebugStop {
    enum class Kind : std::uint8_t {
        Step,        // one instruction ran, or an exception was entered before it
        Breakpoint,  // pc is a stop breakpoint; its instruction has not run
        Watchpoint,  // an access matched a watchpoint; the accessing instruction has completed
        Fault,       // a fault exception (3 to 6) was entered; pc is its handler's first
        TimeLimit,   // the time allowed has passed
        Ended,       // the run is over: end() says why
    };
    Kind kind = Kind::Step;
    std::string message;     // Fault: what faulted, where; TimeLimit: the time run
    unsigned exception = 0;  // Fault: the exception entered
    std::uint32_t addr = 0;  // Watchpoint: the access, as the instruction made it
    unsigned size = 0;
    bool write = false;
    WatchKind watch = WatchKind::Write;  // Watchpoint: the kind of the one it matched
};

// What outside the simulation keeps time with it: the command's live serial lines and paced
// inputs. The run loop calls it only where it already decides the core's next horizon (at
// due() at the latest) or skips idle time; never inside the core's own loop.
class HostLink {
public:
    virtual ~HostLink() = default;
    // The run is at `cycle` (simulated time now_ns, the chip brought there) and would go on to
    // until_ns (>= now_ns): idle time to skip, or now_ns itself before the core runs on. Hands
    // the chip what is due, and may wait for the host's clock. Returns the simulated time the
    // run goes to (now_ns..until_ns); below until_ns when bytes came or the wait was cut short.
    virtual double serve(std::uint64_t cycle, double now_ns, double until_ns) = 0;
    // The simulated time by which serve() is to be called again (infinity: no sooner than the
    // next idle skip).
    virtual double due_ns() const = 0;
};

class Simulator {
public:
    // Loads the image (throws LoadError) and resets the core and the chip.
    explicit Simulator(const std::string& elf_path, Options opt = {});
    // The same on an image already loaded (and checked), so that what was checked is what runs.
    Simulator(ElfImage image, Options opt);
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
    // Each pin change as the chip makes it, in cycle order. The chip's own edge listener is the
    // simulator's (the summary's figures, the VCD): listen here rather than there.
    void on_pin_edge(std::function<void(const chip::PinEdge&)> fn);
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

    // ---- Debugging: a debugger halts the simulation between these calls; time stands still ---
    // Reads flash, RAM and peripheral registers without side effects (a register read that
    // clears a flag does not clear it), each register at its own width; bytes of a modelled
    // block that no register holds read 0. False when a byte lies where nothing answers.
    bool peek(std::uint32_t addr, std::span<std::uint8_t> out);
    // Writes RAM, or peripheral registers through the chip model as a store of the firmware at
    // the current cycle (a register partly written keeps its other bytes). False for flash and
    // where nothing answers.
    bool poke(std::uint32_t addr, std::span<const std::uint8_t> data);
    // Flash as a programmer writes it: erased to 0xFF, then written; code decoded there is
    // decoded again. False outside flash.
    bool erase_flash(std::uint32_t addr, std::uint32_t length);
    bool program_flash(std::uint32_t addr, std::span<const std::uint8_t> data);
    // Stop breakpoints: every run stops before the instruction at addr. False outside flash
    // and RAM.
    bool set_stop_breakpoint(std::uint32_t addr, bool on);
    // At most a few; each catches the accesses of its kind that overlap [addr, addr + length).
    void add_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind);
    void remove_watchpoint(std::uint32_t addr, std::uint32_t length, WatchKind kind);
    // Runs exactly one instruction, even with a breakpoint at pc (a core that sleeps waits for
    // its interrupt instead), never past the simulated time limit_ns.
    DebugStop debug_step(double limit_ns);
    // Runs for about max_cycles, never past limit_ns. nullopt: nothing stopped it. resumed: the
    // instruction at pc runs even with a breakpoint there (the first after a halt).
    std::optional<DebugStop> debug_run(std::uint64_t max_cycles, bool resumed, double limit_ns);
    // Resets the core and the chip: time, counts and recordings start again. The flash as it
    // is now (a debugger may have written it), the RAM and the breakpoints stay.
    void reset();

    // ---- The image a debugger loaded: which symbols name the flash's code -------------------
    // Whether the flash holds img's loadable bytes: equal over img's extent, and up to
    // flash_end (the end of what a load erased and wrote) with the erased 0xFF beyond img.
    bool flash_holds(const ElfImage& img, std::uint32_t flash_end = kFlashBase) const;
    // The flash holds img (flash_holds): its symbols, name, stack region and watched globals
    // replace the old ones, and the stack's figures start again. Returns one line for each
    // watched name img has no such global for (left out of the summary).
    std::vector<std::string> use_image(ElfImage img);
    // The flash holds an image whose symbols are not known: the summary's image reads
    // "symbols unknown: <why>", addresses go unnamed, watched globals are left out and the stack
    // is the flash's initial SP, until use_image.
    void forget_image(std::string why);
    bool symbols_known() const;
    // The summary's image: the image file's path, or "symbols unknown: ...".
    std::string image_name() const;

    // ---- Results ------------------------------------------------------------------------------
    bool ended() const;
    const End& end() const;
    // Ends the run where it is (EndReason::Interrupted, at the current cycle), if it has not
    // ended; `cause` opens the message, e.g. "interrupted by SIGTERM".
    void interrupt(std::string_view cause);
    // The run ends (interrupt()) at the first instruction boundary at which *flag is not 0: a
    // signal number, set by a signal handler. The flag is read each time the core is given a
    // new horizon, and at least every kStopPollCycles cycles. nullptr: not watched.
    void stop_on(const volatile std::sig_atomic_t* flag);
    static constexpr std::uint64_t kStopPollCycles = 1U << 20;
    // The host side that keeps time with the run (HostLink); nullptr: none, the run goes as
    // fast as it can and skips idle time at once.
    void link_host(HostLink* host);
    int exit_code() const;  // as Summary::exit_code()
    Summary summary() const;
    // Pins a recording holds: Options::pins, or the outputs the firmware configured and the
    // driven pins.
    std::vector<chip::Pin> recorded_pins() const;
    void write_vcd(std::ostream& out) const;
    void write_trace(std::ostream& out) const;
    void write_json(std::ostream& out) const;  // summary() as JSON
    void write_vcd(const std::string& path) const;
    void write_trace(const std::string& path) const;
    void write_json(const std::string& path) const;

    // ---- Recordings streamed as the run goes, for runs of any length (the command) ------------
    // Set before running; memory then does not grow with simulated time.
    // Writes the trace's header to out now, then each peripheral access as the chip serves it,
    // in write_trace()'s format (through the chip's access hook, which it takes over), so that
    // a long run needs no access log (Options::keep_log false). nullptr stops it. A failed
    // write throws std::system_error out of the run. A reset (debugger) empties the file and
    // starts it again.
    void stream_trace(std::FILE* out);
    // The VCD's pin changes, a few bytes each, go to `spool` (a scratch file open for reading
    // and writing; the caller closes it) instead of a list in memory; write_vcd() reads them
    // back from there. Only the pins of Options::pins when given.
    void spool_edges(std::FILE* spool);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The summary as a person reads it at the end of a run.
std::string format_summary(const Summary& s);
std::string summary_json(const Summary& s);
// "N refused or partly ignored accesses, the first to TIM4_ARR at cycle C: <note>".
std::string refused_text(const Summary& s);
// The text with every mangled C++ name in it ("_ZN12_GLOBAL__N_13fooEv") demangled
// ("(anonymous namespace)::foo()"); other words are kept as they are.
std::string demangle_names(std::string_view text);
// No time limit (a debugger's session without --time): a time no run reaches, some 30 years,
// whose cycle count still fits in 64 bits at any core clock.
inline constexpr double kNoTimeLimitNs = 1e18;

}  // namespace sim
