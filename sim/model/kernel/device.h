// A device of the chip model: one peripheral block (RCC, a GPIO port, a timer, the NVIC...).
// A device lists its registers; the model's decode table routes each access to the device
// and the register, after the checks every block shares (address, width, clock gate). Devices
// keep their own state and meet only through the links: the scheduler (time and events), the
// interrupt request lines, the clocks and the pins.
//
// Adding a peripheral: a class derived from Device with its registers() and behaviour, and
// one row of the board table that places it (board/stm32f103.cpp, or Chip::add_device).
// A device knows no board facts: it raises its interrupt outputs by name ("UP", "IRQ") and
// drives its pin signals by name ("CH1", "TX"); the board wires them to NVIC lines and pins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exception_controller.h"
#include "links.h"
#include "pins.h"
#include "scheduler.h"

namespace chip {

// Everything the devices meet through.
struct Links {
    // NOLINTNEXTLINE(bugprone-throw-keyword-missing): a member named for exceptions, not thrown
    Links() : pins(sched, events), controller(irq) {}
    Scheduler sched;
    ChipEvents events;  // what the devices tell the chip's observers
    IrqLines irq;
    Clocks clocks;
    PinNet pins;
    ExceptionRequests exceptions;
    TraceEnable trace;
    // The pending, active and priority state of every exception, which the NVIC and the SCB
    // feed, and its arbitration for the core.
    ExceptionController controller;
    // A device refuses part of the write it is serving (Problem::Unsupported), in one line.
    std::function<void(const std::string&)> refuse;
    // RCC_APBxRSTR: the blocks whose reset bit on that bus is set in `bits` go back to their
    // reset state, at now().
    std::function<void(Bus, std::uint32_t bits)> block_reset;
};

// Where a device sits: its block of the address space, the block's name (registers are named
// "<block>_<register>": "TIM4_SR") and the enable bit that clocks it.
struct Block {
    std::uint32_t base;
    std::uint32_t size;
    std::string name;
    Gate gate{};
};

// Access widths, as a mask of byte counts: a register that the chip lets the bus read and
// write by half-word and by word allows kHalf | kWord.
inline constexpr std::uint8_t kByte = 1, kHalf = 2, kWord = 4;

// One register as a device describes it.
struct RegDesc {
    std::uint32_t offset;     // from the block's base
    std::uint8_t width;       // its own width in bytes: the bytes it covers
    std::uint16_t id;         // which register, in the device's own terms
    std::uint8_t index;       // element of a register array: channel, word, IRQ number
    std::string name;         // "SR"
    std::uint8_t widths = 0;  // the access widths it allows (mask, none narrower than width);
                              // 0: width only. A wider access reads the bytes above the
                              // register as 0 and its write to them is ignored.
};

class Device;

// A pin signal as a device names it: whether the device drives it, its level after reset, and
// whether it takes its pin only while it drives (a serial TX, whose Z leaves the pin to the
// signal that holds it) or holds it (a timer channel, whose Z leaves the pad to the outside).
struct PinSignal {
    const char* name;  // "CH1", "TX"
    bool output = true;
    Level reset = Level::Low;
    bool yields = false;
};

// One register as the decode table holds it.
struct Reg {
    std::uint32_t addr;
    std::uint8_t width;
    std::uint8_t widths;  // mask of the access widths it allows (RegDesc::widths, never 0)
    std::uint8_t index;
    std::uint16_t id;
    Device* dev;
    Gate gate;
    std::string name;  // "TIM4_SR"
    // A 32-bit register of the part's APB1 or APB2 blocks that takes word accesses only: the
    // APB bridge widens a byte or half-word access to it into a word access (RM0008 3.1).
    bool apb_widened = false;
};

// Why a polled register can no longer change unless the program writes something: the bit
// waited for ("HSERDY (bit 17)", or "" for the whole register) and the reason.
struct Stuck {
    std::string bit;
    std::string reason;
};

class Device : public EventSource {
public:
    ~Device() override = default;

    // The registers, by offset from the block's base.
    virtual std::vector<RegDesc> registers() const = 0;
    // A device that puts events in the scheduler gets a slot when it is added.
    virtual bool timed() const { return false; }
    // Called once the device is attached to its links: start listening to them here.
    virtual void connected() {}

    // Back to the reset state, at cycle 0, with the links reset.
    virtual void reset() = 0;
    // Back to the reset state in the middle of a run, by its RCC reset bit: what the device set
    // on the links (pads, say) follows.
    virtual void reset_pulse() { reset(); }
    // A read as the bus makes it (it may have side effects), a write, and a look at the value
    // without a bus access (no side effect). The bus has checked address, width and clock.
    virtual std::uint32_t read(const Reg& r) { return peek(r); }
    virtual void write(const Reg& r, std::uint32_t value) = 0;
    virtual std::uint32_t peek(const Reg& r) const = 0;
    // Accesses of another width than the register's, where the architecture allows them (the
    // core's registers). narrow: an aligned byte or halfword within the register, its read the
    // register's read shifted, its write write_narrow (a read-modify-write by default; a
    // write-1-to-clear register writes the bytes alone, zeros elsewhere). joined: an aligned
    // halfword or word at the register spanning it and the registers that follow it in the
    // same device, each read or written in turn.
    virtual bool narrow(const Reg& /*r*/) const { return false; }
    virtual bool joined(const Reg& /*r*/) const { return false; }
    // value and mask in the register's bit positions
    virtual void write_narrow(const Reg& r, std::uint32_t value, std::uint32_t mask) {
        write(r, (peek(r) & ~mask) | (value & mask));
    }
    // The device's event is due (see EventSource); timed devices override it.
    void run_event(std::uint64_t until) override;
    // A poll loop reads r again and again with the same value: nullopt while something can
    // still change it. events_pending: the scheduler holds an event of some source.
    virtual std::optional<Stuck> stuck(const Reg& r, bool events_pending) const;
    // What of a write of value to r the model does not do ("DMAT (bit 7): DMA requests are
    // not modelled"), nullopt when it does all of it. The bus reports it; the write goes on,
    // and the device leaves out what it does not do.
    virtual std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const;

    // The cycle of its next event in the scheduler, kNever when none.
    std::uint64_t next_event() const;
    const Block& block() const { return block_; }
    const std::string& name() const { return block_.name; }

    // Its interrupt outputs and pin signals, by name: the board wires them.
    virtual std::vector<const char*> irq_outputs() const { return {}; }
    virtual std::vector<PinSignal> pin_signals() const { return {}; }

    // The model's side: the links, where the device sits, its scheduler slot; then the NVIC
    // line of each interrupt output (as a mask, 0: not wired) and the route of each pin signal
    // (-1: none), in the order the device lists them.
    void attach(Links& links, Block where, Scheduler::Slot slot);
    void wire(std::vector<std::uint64_t> irq_masks, std::vector<int> routes) {
        irq_masks_ = std::move(irq_masks);
        routes_ = std::move(routes);
    }
    // The pin-routing entry of signal i, -1 when it reaches no pin (AFIO_MAPR moves it).
    int signal_route(unsigned i) const { return i < routes_.size() ? routes_[i] : -1; }

protected:
    Links& links() const { return *links_; }
    std::uint64_t now() const { return links_->sched.now(); }
    // The next event and the earliest cycle it can raise an interrupt line (kNever: none).
    void schedule(std::uint64_t at, std::uint64_t irq_at) { links_->sched.post(slot_, at, irq_at); }
    Scheduler::Slot slot() const { return slot_; }
    // The request line mask of interrupt output i (irq_outputs() order), 0 when not wired.
    std::uint64_t irq_mask(unsigned i) const { return irq_masks_[i]; }
    // Output i takes the level `up`.
    void raise(unsigned i, bool up) { links_->irq.set(irq_masks_[i], up ? irq_masks_[i] : 0); }
    // The pin-routing entry of signal i (pin_signals() order), -1 when it reaches no pin.
    int route(unsigned i) const { return routes_[i]; }

private:
    std::vector<std::uint64_t> irq_masks_;
    std::vector<int> routes_;
    Links* links_ = nullptr;
    Block block_{};
    Scheduler::Slot slot_ = 0;
};

}  // namespace chip
