// The Cortex-M3 core: an interpreter of the ARMv7-M Thumb instruction set as the M3 implements
// it (Thumb and Thumb-2, no DSP or floating-point extension: those encodings are undefined and
// fault as the M3 does).
//
// Decoding. Each instruction is decoded once, into a compact operation (Op) kept in a slot per
// halfword of flash and of RAM; running it again dispatches on the stored operation. A store to
// RAM that holds decoded code drops the slots it overlaps, so code written to RAM and then run
// is decoded again, never run stale.
//
// Time. Core cycles count the whole simulation. Each instruction charges its own cost from the
// cycle model (cycle_model.h) when it completes: the figure for a not-taken branch, plus
// cycle_model::kRefill when it writes PC. A data access outside flash and RAM goes to the Bus
// with the cycle at which its instruction started.
//
// Boundaries. run() executes instructions until the cycle count reaches horizon at an
// instruction boundary (before the first instruction that starts at or after it), or something
// the exception model must handle happens (Exit). An LDM/STM/PUSH/POP outside an IT block with
// an interrupt arriving inside it (the event cycle lies within its transfers) is interrupted
// there as the M3 does it: the transfers already made stay made, the base register is not
// written back, and the number of the next register to transfer is kept as ICI in EPSR (it()
// bits 7:4, bits 3:0 zero); the exception returns to the same instruction, which goes on from
// that register.
//
// A GDB server needs no more than this: step() runs one instruction, set_breakpoint() stops
// before an address, peek() reads flash and RAM without side effects, and run() halts only
// between instructions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cpu_op.h"
#include "elf_image.h"

namespace sim {

class Cpu {
public:
    using Op = cpu::Op;

    // What lies outside flash and RAM: peripherals and the core's private peripheral bus.
    class Bus {
    public:
        virtual ~Bus() = default;
        // A data access by the instruction that started at `cycle`. False: nothing answers at
        // addr, and the core takes a BusFault.
        virtual bool read(std::uint32_t addr, unsigned size, std::uint64_t cycle,
                          std::uint32_t& value) = 0;
        virtual bool write(std::uint32_t addr, unsigned size, std::uint32_t value,
                           std::uint64_t cycle) = 0;
        // A load or store multiple is under way at `cycle` (event() falls inside it): true when
        // an interrupt is to be taken there, interrupting the instruction.
        virtual bool interrupt_at(std::uint64_t cycle) = 0;
        // A bit-band alias access to peripheral bit `bit` of the byte at addr: a read of the
        // register that holds it, and for a write (value bit 0) the register written back with
        // the bit changed. False: nothing answers there.
        virtual bool bit_band(std::uint32_t addr, unsigned bit, bool write, std::uint32_t& value,
                              std::uint64_t cycle) = 0;
        // A buffered store to addr found no memory: an imprecise BusFault, raised once the
        // instruction has completed.
        virtual void imprecise_fault(std::uint32_t addr, unsigned size, std::uint64_t cycle) = 0;
    };

    enum class Exit : std::uint8_t {
        Horizon,     // cycles() reached horizon at an instruction boundary
        Breakpoint,  // a breakpoint on the instruction at pc(), which has not run
        Idle,        // pc() holds a branch to itself, which has not run: the core waits
        Sleep,       // WFI, or WFE with no event, ran: the core sleeps, pc() is the next one
        ExcReturn,   // a branch to 0xFxxxxxxx (exc_return()) by BX, POP/LDM or LDR to PC
        Svc,         // SVC ran; pc() is the next instruction
        Fault,       // a synchronous fault (fault()); pc() is the instruction's address
        Step,        // step(): one instruction ran
        Semihost,    // BKPT 0xAB ran with semihosting on; pc() is the next instruction
    };

    struct Fault {
        unsigned number = 0;  // 3 HardFault, 4 MemManage, 5 BusFault, 6 UsageFault
        std::uint32_t pc = 0;
        std::string what;  // "undefined instruction", "read of unmapped 0x30000000, 4 bytes"
        // The status bits it sets: CFSR bits (fault_status.h), or HFSR bits for a HardFault
        // raised directly (BKPT); and the fault address for MMFAR or BFAR, when valid.
        std::uint32_t status = 0;
        std::optional<std::uint32_t> address;
    };

    // What SCB_CCR and FLASH_ACR make of the core's behaviour.
    struct Config {
        bool unaligned_trap = false;  // CCR.UNALIGN_TRP: any unaligned word or halfword faults
        bool div0_trap = false;       // CCR.DIV_0_TRP: SDIV/UDIV by 0 faults (else gives 0)
        bool user_stir = false;       // CCR.USERSETMPEND: unprivileged code may write STIR
    };

    Cpu(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& ram, Bus& bus);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Reset: registers 0, SP and PC given, thread mode, privileged, on the main stack.
    void reset(std::uint32_t sp, std::uint32_t pc);

    Exit run();   // until horizon, or an exit
    Exit step();  // exactly one instruction (a breakpoint on it does not stop it)

    void configure(const Config& c);
    // Flash wait states (FLASH_ACR LATENCY) and the prefetch buffer (PRFTBS): a fetch from flash
    // that does not follow on from the one before (a branch taken to flash, the first
    // instruction of a handler or of the code an exception returns to) and a data read from
    // flash (a literal, a table) wait `latency` cycles. Without the prefetch buffer each 8-byte
    // line of straight-line code waits them too.
    void set_flash_timing(unsigned latency, bool prefetch);
    // After Exit::Sleep: WFE slept (else WFI).
    bool sleep_is_wfe() const { return sleep_wfe_; }
    bool privileged() const { return ipsr_ != 0 || (control_ & 1) == 0; }
    // The wait states of a fetch from target that does not follow on from the last one.
    unsigned fetch_wait(std::uint32_t target) const { return fetch_ws(target); }

    // ---- Time ----------------------------------------------------------------------------------
    std::uint64_t cycles() const { return cycles_; }
    void set_cycles(std::uint64_t c) { cycles_ = c; }
    std::uint64_t instructions() const { return insns_; }
    void set_instructions(std::uint64_t n) { insns_ = n; }
    std::uint64_t horizon = 0;  // run() returns at the first boundary with cycles() >= horizon
    std::uint64_t event = std::numeric_limits<std::uint64_t>::max();  // next interrupt may come

    // ---- Registers -----------------------------------------------------------------------------
    // r15: the PC; a number past it reads 0.
    std::uint32_t reg(unsigned n) const { return n < 15 ? r_[n] : n == 15 ? pc_ : 0; }
    void set_reg(unsigned n, std::uint32_t v);  // 15: a branch there (bit 0 ignored)
    std::uint32_t pc() const { return pc_; }
    void set_pc(std::uint32_t v) { pc_ = v & ~1U; }

    // xPSR: N Z C V Q, IT/ICI, T, and the exception number ipsr().
    std::uint32_t xpsr() const;
    // Flags, IT/ICI and T from v; IPSR stays (set_ipsr).
    void set_xpsr(std::uint32_t v);
    std::uint8_t it() const { return it_; }  // ITSTATE, or ICI << 4
    void set_it(std::uint8_t v) { it_ = v; }
    bool thumb() const { return thumb_; }

    unsigned ipsr() const { return ipsr_; }
    // Handler mode (n != 0) runs on the main stack; thread mode on the one CONTROL.SPSEL picks.
    void set_ipsr(unsigned n);
    std::uint32_t msp() const { return on_psp() ? sp_other_ : r_[13]; }
    std::uint32_t psp() const { return on_psp() ? r_[13] : sp_other_; }
    void set_msp(std::uint32_t v);
    void set_psp(std::uint32_t v);
    std::uint32_t control() const { return control_; }
    void set_control(std::uint32_t v);  // nPRIV and SPSEL, the stack pointer switched
    bool on_psp() const { return ipsr_ == 0 && (control_ & 2) != 0; }

    std::uint32_t primask = 0, basepri = 0, faultmask = 0;
    // BKPT 0xAB is a semihosting call (Exit::Semihost) rather than a debug event: a debugger
    // that serves the calls is attached.
    bool semihosting = false;
    bool event_register = false;  // WFE returns at once when set (SEV, exception entry/return)
    void clear_exclusive() { excl_valid_ = false; }

    std::uint32_t exc_return() const { return exc_return_; }
    const Fault& fault() const { return fault_; }

    // ---- Memory --------------------------------------------------------------------------------
    // Flash and RAM only, no side effect; false outside them.
    bool peek(std::uint32_t addr, void* out, std::size_t n) const;
    // RAM only (code decoded there is dropped); false outside it.
    bool poke(std::uint32_t addr, const void* in, std::size_t n);
    std::uint8_t* ram() { return ram_.data(); }
    const std::uint8_t* ram() const { return ram_.data(); }
    const std::uint8_t* flash() const { return flash_.data(); }
    // Drops the decoded instructions overlapping [addr, addr + n).
    void invalidate(std::uint32_t addr, std::size_t n);

    // ---- Breakpoints ---------------------------------------------------------------------------
    void set_breakpoint(std::uint32_t addr, bool on);
    // The next instruction to run, at pc(), passes its breakpoint once (resuming from a stop).
    void pass_breakpoint() { pass_bp_ = pc_; }
    void cancel_pass() { pass_bp_ = 1; }
    // During a Bus call: the address of the instruction making the access.
    std::uint32_t insn_pc() const { return pc_; }
    // The instruction at pc() passes its breakpoint when it runs next.
    bool passes_breakpoint() const { return pass_bp_ == pc_; }

    // ---- Debugging -----------------------------------------------------------------------------
    // Watchpoints: while any is set, run() and step() use a variant of the loop that checks each
    // data access against them (without any, the loop is the one that always runs). An access
    // that matches is kept in watch_hit() and sets halt_request, and the instruction is
    // abandoned before the access, as a fault abandons it: pc() stays at it and run() or step()
    // returns Exit::Horizon. A debugger steps it afterwards with the watchpoint out of the way
    // (or with pass_watch set), then sees the value it wrote. An LDM/STM/PUSH/POP or LDRD/STRD
    // is checked over all its transfers before the first.
    struct Watchpoint {
        std::uint32_t addr;
        std::uint32_t length;
        bool read;
        bool write;
    };
    struct WatchHit {
        std::uint32_t addr;  // the access, as the instruction made it
        unsigned size;
        bool write;
        std::size_t index;  // the first watchpoint it matched
    };
    void set_watchpoints(std::vector<Watchpoint> w) { watches_ = std::move(w); }
    const std::vector<Watchpoint>& watchpoints() const { return watches_; }
    const std::optional<WatchHit>& watch_hit() const { return watch_hit_; }
    void clear_watch_hit() { watch_hit_.reset(); }
    bool pass_watch = false;  // accesses match no watchpoint (stepping over a watchpoint stop)
    // Asks whoever drives run() to stop at the next boundary it sees (a watchpoint hit, or the
    // simulator halting for a debugger); they clear it.
    bool halt_request = false;
    // Flash written from outside (a debugger's load): the bytes, and the decoded code over them
    // dropped. False outside flash.
    bool write_flash(std::uint32_t addr, const void* in, std::size_t n);

private:
    template <bool kSingle, bool kWatch = false>
    Exit loop();
    struct WatchStop {};  // thrown by note_access(): the running instruction is abandoned
    void note_access(std::uint32_t addr, unsigned size, bool write);
    Exit faulted();
    Exit watch_stopped();

    Op decode_at(std::uint32_t pc) const;
    Op decode32(std::uint32_t pc, std::uint16_t h1, std::uint16_t h2) const;
    Op decode16(std::uint32_t pc, std::uint16_t h) const;
    Op* slot(std::uint32_t pc);
    void drop_ram_code(std::uint32_t off, unsigned n);

    Op* alias_slot(std::uint32_t pc);
    std::uint32_t load_slow(std::uint32_t addr, unsigned size, std::uint64_t cycle);
    void store_slow(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint64_t cycle);
    bool ram_bit_band(std::uint32_t addr, bool write, std::uint32_t& value);
    [[noreturn]] void raise(unsigned number, std::string what, std::uint32_t status,
                            std::optional<std::uint32_t> address = std::nullopt);
    [[noreturn]] void fetch_fault(std::uint32_t pc);
    // Wait states of a non-sequential fetch at target.
    unsigned fetch_ws(std::uint32_t target) const {
        const bool flash = target - kFlashBase < kFlashSize || target < kFlashSize;
        return flash ? ((target & 7) != 0 ? ws_ : ws_line_) : 0;
    }

    std::uint32_t r_[16] = {};
    std::uint32_t pc_ = 0;
    std::uint32_t sp_other_ = 0;
    // Flags as the loop computes them: N is bit 63 of nz_ and Z is set when its low word is 0
    // (a result sign-extended, so one store sets both), C is cf_ (0 or 1), V is bit 31 of vf_.
    std::uint64_t nz_ = 1;
    std::uint32_t cf_ = 0, vf_ = 0;
    bool q_ = false;
    std::uint8_t it_ = 0;
    bool thumb_ = true;
    unsigned ipsr_ = 0;
    std::uint32_t control_ = 0;
    std::uint64_t cycles_ = 0, insns_ = 0;

    bool excl_valid_ = false;
    std::uint32_t excl_addr_ = 0;
    std::uint32_t exc_return_ = 0;
    Fault fault_;
    std::uint32_t pass_bp_ = 1;  // odd: none
    bool sleep_wfe_ = false;

    // Configuration (Config, set_flash_timing)
    std::uint32_t ua_trap_ = 0;  // 3: unaligned accesses trap (the mask of a word's low bits)
    bool div0_trap_ = false, user_stir_ = false;
    unsigned ws_ = 0;       // flash wait states
    unsigned ws_line_ = 0;  // at an 8-byte line's start: ws_ with the prefetch buffer, else 0
    bool prefetch_ = true;

    std::vector<Watchpoint> watches_;
    std::optional<WatchHit> watch_hit_;
    std::uint8_t it_start_ = 0;      // ITSTATE before the running instruction, if in IT
    std::uint64_t it_insn_ = ~0ULL;  // the instruction count when that one started

    std::vector<std::uint8_t> flash_, ram_;
    // Zeroed by the allocator (an all-zero slot is Undecoded), so that only the pages holding
    // code are ever touched.
    template <typename T>
    struct Zeroed {
        struct Free {
            void operator()(T* p) const { std::free(p); }
        };
        std::unique_ptr<T[], Free> p;
        explicit Zeroed(std::size_t n) : p(static_cast<T*>(std::calloc(n, sizeof(T)))) {
            if (!p) throw std::bad_alloc();
        }
        T& operator[](std::size_t i) { return p[i]; }
        const T& operator[](std::size_t i) const { return p[i]; }
        T* data() { return p.get(); }
    };
    Zeroed<Op> flash_ops_, ram_ops_;  // one slot per halfword, and a last one that faults
    Op fault_slot_;                   // for any other address
    std::vector<Op> alias_ops_;       // flash as seen at 0 (the boot alias), made when first run
    Zeroed<std::uint8_t> ram_code_;   // per 32 bytes of RAM: decoded code lies there
    Zeroed<std::uint8_t> bp_flash_, bp_ram_;  // per halfword: a breakpoint
    Bus& bus_;
};

}  // namespace sim
