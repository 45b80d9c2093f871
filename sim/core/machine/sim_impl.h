// The simulator's state, shared by the files that each do one part of it:
//   simulator.cpp   set-up, the public API's registers and memory
//   exceptions.cpp  exception entry and return, faults (the chip model arbitrates)
//   run_loop.cpp    the run loop: events, idle skipping, breakpoints, the bus to the chip
//   outputs.cpp     the summary, the VCD, the trace, the JSON
//   recording.cpp   the observers that record the run as it goes (observers.h): pin figures,
//                   the edge spool, the trace
//   semihosting.cpp the calls of BKPT 0xAB (Options::semihosting)
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chip.h"
#include "cpu.h"
#include "elf_image.h"
#include "events.h"
#include "exception_controller.h"
#include "exception_numbers.h"
#include "gpio.h"
#include "memory_map.h"
#include "nvic.h"
#include "observers.h"
#include "scb.h"
#include "semihosting.h"
#include "simulator.h"
#include "systick.h"
#include "usart.h"

namespace sim {

inline constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
inline constexpr unsigned kExceptions = chip::kExceptionCount;
using chip::kBusFault, chip::kHardFault, chip::kMemManage, chip::kNmi, chip::kPendSv, chip::kReset,
    chip::kSvc, chip::kSysTick, chip::kUsageFault;

// Peripheral space and the core's private peripheral bus: every access goes to the chip model.
inline constexpr std::uint32_t kPeriphBase = chip::map::kPeriphBase;
inline constexpr std::uint32_t kPeriphSize = chip::map::kPeriphSize;
inline constexpr std::uint32_t kPpbBase = chip::map::kPpbBase;
inline constexpr std::uint32_t kPpbSize = chip::map::kPpbSize;

inline constexpr std::uint32_t kSysMemBase = chip::map::kSysMemBase;
inline constexpr std::uint32_t kSysMemSize = chip::map::kSysMemSize;
inline constexpr std::uint32_t kScbCfsr = chip::map::kScb + 0x28;
inline constexpr std::uint32_t kScbHfsr = chip::map::kScb + 0x2C;
inline constexpr std::uint32_t kScbMmfar = chip::map::kScb + 0x34;
inline constexpr std::uint32_t kScbBfar = chip::map::kScb + 0x38;

// SCB_SCR, SCB_CCR and SCB_SHCSR bits the core acts on.
inline constexpr std::uint32_t kSleepOnExit = 1U << 1;
inline constexpr std::uint32_t kSleepDeep = 1U << 2;
inline constexpr std::uint32_t kSevOnPend = 1U << 4;
inline constexpr std::uint32_t kNonBaseThrdEna = 1U << 0;
inline constexpr std::uint32_t kUserSetMPend = 1U << 1;
inline constexpr std::uint32_t kUnalignTrp = 1U << 3;
inline constexpr std::uint32_t kDiv0Trp = 1U << 4;
inline constexpr std::uint32_t kBfhfnmign = 1U << 8;
inline constexpr std::uint32_t kStkAlign = 1U << 9;
inline constexpr std::uint32_t kBusFaultEna = 1U << 17;

inline constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
inline constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
inline constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;

inline constexpr std::uint32_t kXpsrT = 1U << 24;
inline constexpr std::uint32_t kXpsrFlags = 0xF8000000;  // N Z C V Q
inline constexpr std::uint32_t kXpsrIt = 0x0600FC00;     // IT/ICI in 26:25 and 15:10
inline constexpr std::uint32_t kXpsrAlign = 1U << 9;     // stack realigned on entry

inline constexpr std::string_view kTraceHeader =
    "# cycle        time_us       dir width address    register          value\n";

struct Simulator::Impl final : Cpu::Bus, chip::ChipObserver {
    Options opt;
    // The image whose symbols name addresses, stack and watched globals: the one the simulator
    // was made with, or the one a debugger loaded since (Simulator::use_image).
    ElfImage img;
    // Set when a debugger loaded bytes that match no image file read (Simulator::forget_image):
    // why the symbols are unknown. Addresses then go unnamed and watched globals are left out.
    std::optional<std::string> symbols_unknown;
    chip::Chip chip;
    // The core's own blocks: the exception controller the NVIC and the SCB feed, which the core
    // asks at every boundary, and the SCB's configuration and fault status (set in the
    // constructor, from chip).
    chip::ExceptionController& exc;
    chip::Scb& scb;
    chip::SysTick& systick;
    Cpu cpu;

    // ---- Time
    std::uint64_t limit = 0;
    std::optional<double> limit_ns;
    std::uint64_t next_event = kNever;  // the next event that may raise an interrupt line
    // Simulator::stop_on(): the flag, and the cycle by which the core comes back to read it.
    const volatile std::sig_atomic_t* stop_flag = nullptr;
    std::uint64_t poll_at = kNever;
    // Simulator::link_host(): served at host_at (a horizon exit) or at an idle skip.
    HostLink* host = nullptr;
    std::uint64_t host_at = kNever;
    bool irq_dirty = true;  // pending, enable or mask state may have changed: ask exc again
    std::uint64_t idle_cycles = 0;
    struct Segment {
        std::uint64_t cycle;
        double ns;
        std::uint32_t hz;
    };
    std::vector<Segment> segments;
    std::vector<ClockChange> clocks;

    // ---- Exceptions
    std::array<std::uint64_t, kExceptions> exc_count{}, exc_first{};
    // The handlers each exception ran, in the order first run, at most kNamedHandlers of them (a
    // firmware that moves SCB_VTOR runs another table's): the summary names these.
    static constexpr std::size_t kNamedHandlers = 4;
    std::array<std::array<std::uint32_t, kNamedHandlers>, kExceptions> exc_handlers{};
    std::array<std::uint8_t, kExceptions> exc_handler_count{};
    std::uint64_t handler_cycles = 0, handler_since = 0;
    std::function<void(const ExceptionEvent&)> on_exc;
    std::vector<std::string> faults;
    // SLEEPONEXIT: the return to thread mode is held (the frame stays stacked) while the core
    // sleeps; what wakes it chains onto that frame. Its EXC_RETURN.
    std::optional<std::uint32_t> exit_sleep;
    bool reset_pending = false;  // SYSRESETREQ written: the reset follows the instruction
    Semihost semihost;           // the calls of BKPT 0xAB, with Options::semihosting

    // ---- Run state
    End end;
    bool sleeping = false;   // after WFI/WFE, until an interrupt wakes the core
    bool sleep_wfe = false;  // that was WFE: only an exception taken, or SEVONPEND, wakes it
    std::vector<std::string> warnings;  // the clock tree runs the part out of its limits
    bool flash_too_fast = false;
    bool stopped_at = false;  // the last run stopped at a run_until_pc address
    struct Rewind {           // an access ended the run: back to its instruction's start
        std::uint32_t pc;
        std::uint64_t cycle, insns;
    };
    std::optional<Rewind> rewind;

    // ---- Breakpoints
    struct Watch {
        std::vector<std::pair<int, std::function<void(std::uint32_t, std::uint64_t)>>> fns;
        bool stop = false;      // run_until_pc target
        bool internal = false;  // the simulator's own (start of main)
        bool debugger = false;  // a debugger's: every run stops here
    };
    std::map<std::uint32_t, Watch> watches;
    int next_bp_id = 1;

    // ---- A debugger's run (debug.cpp): faults halt it, and check_clocks keeps its slice's end
    bool debugging = false;
    unsigned debug_fault = 0;         // the fault exception entered, which halted the run
    std::uint32_t watch_stop_pc = 1;  // the instruction a watchpoint stopped before (odd: none)
    std::uint64_t slice_end = kNever;

    // ---- Stack and outputs
    std::uint32_t stack_top = 0, stack_bottom = 0;
    std::optional<std::uint32_t> deepest;
    bool stack_tracking = false;
    std::uint32_t main_addr = 1;
    std::vector<Symbol> watched;  // Options::watch's globals in img, in their order
    std::array<chip::Level, chip::kPinCount> initial_levels{};
    std::size_t accesses = 0;
    std::uint64_t seen_lines = 0;
    std::size_t outputs_seen = 0;    // chip.output_pins() checked against the driven pins
    std::size_t faults_dropped = 0;  // faults beyond kKeptFaults, counted only

    // ---- What watches the chip (observers.h, recording.cpp): each subscribed to the chip's
    // events it needs; the summary, the VCD and the JSON read them at the end.
    PinFigures figures;        // always: the summary's pin figures
    EdgeSpool spool;           // Simulator::spool_edges: the VCD's changes
    EdgeCallback edge_fn;      // Simulator::on_pin_edge
    TraceWriter trace{*this};  // Simulator::stream_trace
    bool tracing = false;

    static constexpr std::size_t kKeptFaults = 1000;

    Impl(ElfImage image, Options o);

    // simulator.cpp
    // The stack region, the start of main and the watched globals, from img. A watched name img
    // has no data symbol of 1, 2, 4 or 8 bytes for: thrown as LoadError, or with notes given,
    // one line there and left out of the summary.
    std::pair<std::uint32_t, std::uint32_t> stack_region() const;  // top, bottom
    void take_symbols(std::vector<std::string>* notes);
    const Symbol* symbol_at(std::uint32_t addr) const {
        return symbols_unknown ? nullptr : img.symbol_at(addr);
    }
    std::optional<Symbol> symbol(std::string_view name) const {
        return symbols_unknown ? std::nullopt : img.symbol(name);
    }
    void reset();
    std::uint32_t reset_core();
    void check_reset_vector(std::uint32_t pc);
    std::string where(std::uint32_t pc) const;
    std::string handler_name(std::uint32_t pc) const;
    // Exception n entered its handler at entry (Thumb bit clear), from the table VTOR points to.
    void note_handler(unsigned n, std::uint32_t entry);
    // The names of the handlers exception n ran, "SysTick_Handler" or "A, B" after a VTOR move.
    std::string handlers_text(unsigned n) const;
    void finish(EndReason r, std::string msg, std::uint32_t pc, std::uint64_t cycle);
    void finish(EndReason r, std::string msg, std::uint32_t pc) {
        finish(r, std::move(msg), pc, cpu.cycles());
    }

    // run_loop.cpp: time, the loop, waiting, breakpoints, the bus
    double time_ns(std::uint64_t c) const;
    std::uint64_t cycle_at(double ns) const;
    void check_clocks(std::uint64_t at);
    void refresh_events();
    void update_horizon();
    void interrupt(std::string_view cause);
    void interrupt_by(int sig);
    // stop_on()'s flag: true (the run ended) when it is set; else the next poll is scheduled.
    bool stop_requested(std::uint64_t now);
    Stop run();
    Stop run_until(std::uint64_t c);
    void settle();
    enum class Wait : std::uint8_t { Took, Limit, Ended, Woke };
    enum class Idle : std::uint8_t { Branch, Wfi, Wfe };  // a branch to itself, or asleep
    Wait wait_at(std::uint32_t pc, Idle how);
    void system_reset();
    void check_flash(const chip::ClockTree& tree, std::uint64_t at);
    void skip_to(std::uint64_t c);
    std::uint64_t serve_host(std::uint64_t to);
    bool idle_to(std::uint64_t c);
    bool hit(std::uint32_t addr);  // true: the run stops here
    Watch& watch(std::uint32_t addr);
    void unwatch_if_unused(std::uint32_t addr);
    bool read(std::uint32_t addr, unsigned size, std::uint64_t cycle,
              std::uint32_t& value) override;
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value,
               std::uint64_t cycle) override;
    bool interrupt_at(std::uint64_t cycle) override;
    bool bit_band(std::uint32_t addr, unsigned bit, bool write, std::uint32_t& value,
                  std::uint64_t cycle) override;
    void imprecise_fault(std::uint32_t addr, unsigned size, std::uint64_t cycle) override;
    void access_done(std::uint64_t at, bool write);
    // What the chip said changed during the access under way, for access_done.
    struct Changes {
        bool core = false;    // SCB or NVIC written
        bool clocks = false;  // RCC or FLASH_ACR
        bool pads = false;    // a pin's mode
    } changes;
    void on_core_config_changed() override { changes.core = true; }
    void on_clocks_changed() override { changes.clocks = true; }
    void on_pin_configured(chip::Pin /*p*/, chip::Pad /*pad*/) override { changes.pads = true; }
    void check_driven(std::uint64_t at);

    // recording.cpp
    void restart_recordings();
    void for_each_edge(const std::function<void(const chip::PinEdge&)>& fn) const;
    void append_trace_line(std::string& out, const chip::Access& a) const;

    // The exception's name, from the board the chip was built on.
    std::string_view exception_name(unsigned n) const { return chip.exception_name(n); }

    // exceptions.cpp
    // What the core shows the exception controller: IPSR, PRIMASK, FAULTMASK, BASEPRI.
    chip::CoreState core_state() const {
        return {cpu.ipsr(), (cpu.primask & 1) != 0, (cpu.faultmask & 1) != 0,
                static_cast<std::uint8_t>(cpu.basepri & 0xFF)};
    }
    int exec_priority() const { return exc.execution_priority(core_state()); }
    std::optional<unsigned> to_take();
    bool masked_wakeup() const;
    bool could_preempt(bool ignore_primask) const;
    bool newly_pending() const;
    std::uint32_t vector_table() const;
    std::optional<std::uint32_t> handler_of(unsigned n);
    unsigned late_arrival(unsigned n, std::uint64_t at);
    void take(unsigned n, std::uint32_t ret, std::uint64_t at, bool tail,
              std::uint32_t exc_return = 0);
    void exception_return(std::uint32_t exc_return);
    void unstack(std::uint32_t exc_return, unsigned n);
    void return_fault(unsigned n, std::uint32_t status, std::uint32_t exc_return,
                      const std::string& what);
    void take_fault(const Cpu::Fault& f);
    void take_svc();
    void configure_core();
    void event(ExceptionEvent::Kind k, unsigned n, std::uint64_t cyc, std::uint64_t taken,
               bool tail, std::uint32_t addr);
};

// outputs.cpp: whether Options::allow accepts the i-th of the chip's reports, and how many
// accesses those it accepts count.
bool allowed_report(const Simulator::Impl& I, std::size_t i);
std::uint64_t allowed_accesses(const Simulator::Impl& I);

}  // namespace sim
