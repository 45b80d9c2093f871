#include "simulator.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "cycle_model.h"

namespace sim {

namespace {

using cycle_model::Block;

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr unsigned kExceptions = 16 + chip::kIrqCount;

// Peripheral space and the core's private peripheral bus: every access goes to the chip model.
constexpr std::uint32_t kPeriphBase = chip::map::kPeriphBase;
constexpr std::uint32_t kPeriphSize = chip::map::kPeriphSize;
constexpr std::uint32_t kPpbBase = chip::map::kPpbBase;
constexpr std::uint32_t kPpbSize = chip::map::kPpbSize;

constexpr std::uint32_t kRccBase = chip::map::kRcc;
constexpr std::uint32_t kFlashIfBase = chip::map::kFlashIf;
constexpr std::uint32_t kShpr1 = 0xE000ED18;

constexpr unsigned kHardFault = 3;
constexpr unsigned kMemManage = 4;
constexpr unsigned kBusFault = 5;
constexpr unsigned kUsageFault = 6;
constexpr unsigned kSvc = 11;

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;
constexpr std::uint32_t kExcReturnThreadMsp = 0xFFFFFFF9;
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;

constexpr std::uint32_t kXpsrT = 1U << 24;
constexpr std::uint32_t kXpsrFlags = 0xF8000000;  // N Z C V Q
constexpr std::uint32_t kXpsrIt = 0x0600FC00;     // IT[1:0] in 26:25, IT[7:2] in 15:10
constexpr std::uint32_t kXpsrAlign = 1U << 9;     // stack realigned on entry

constexpr std::array<std::string_view, kExceptions> kNames = {
    "Thread", "Reset", "NMI", "HardFault", "MemManage", "BusFault", "UsageFault", "Reserved7",
    "Reserved8", "Reserved9", "Reserved10", "SVCall", "DebugMon", "Reserved13", "PendSV", "SysTick",
    // IRQ 0..42
    "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMA1_Channel1", "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4", "DMA1_Channel5",
    "DMA1_Channel6", "DMA1_Channel7", "ADC1_2", "USB_HP_CAN1_TX", "USB_LP_CAN1_RX0", "CAN1_RX1",
    "CAN1_SCE", "EXTI9_5", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4",
    "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3",
    "EXTI15_10", "RTCAlarm", "USBWakeUp"};

int uc_reg_id(Reg r) {
    switch (r) {
        case Reg::SP:
            return UC_ARM_REG_SP;
        case Reg::LR:
            return UC_ARM_REG_LR;
        case Reg::PC:
            return UC_ARM_REG_PC;
        case Reg::XPSR:
            return UC_ARM_REG_XPSR;
        case Reg::MSP:
            return UC_ARM_REG_MSP;
        case Reg::PSP:
            return UC_ARM_REG_PSP;
        case Reg::PRIMASK:
            return UC_ARM_REG_PRIMASK;
        case Reg::BASEPRI:
            return UC_ARM_REG_BASEPRI;
        case Reg::FAULTMASK:
            return UC_ARM_REG_FAULTMASK;
        case Reg::CONTROL:
            return UC_ARM_REG_CONTROL;
        default:
            return UC_ARM_REG_R0 + static_cast<int>(r);
    }
}

bool same_tree(const chip::ClockTree& a, const chip::ClockTree& b) {
    return a.sysclk == b.sysclk && a.hclk == b.hclk && a.pclk1 == b.pclk1 && a.pclk2 == b.pclk2 &&
           a.timclk_apb1 == b.timclk_apb1 && a.timclk_apb2 == b.timclk_apb2 &&
           std::string_view(a.sysclk_source) == b.sysclk_source &&
           a.flash_latency == b.flash_latency && a.prefetch == b.prefetch;
}

}  // namespace

std::string_view exception_name(unsigned number) {
    return number < kExceptions ? kNames[number] : std::string_view("?");
}

int End::exit_code() const {
    switch (reason) {
        case EndReason::Running:
        case EndReason::TimeLimit:
            return kExitOk;
        case EndReason::HandlerSpin:
            return kExitHandlerSpin;
        case EndReason::Stall:
            return kExitStall;
        case EndReason::Lockup:
            return kExitLockup;
        case EndReason::Error:
            return kExitError;
    }
    return kExitError;
}

// ---------------------------------------------------------------------------------------------

struct Simulator::Impl {
    Options opt;
    ElfImage img;
    chip::Chip chip;
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash, ram;  // the memory Unicorn runs on

    // Time and accounting.
    std::uint64_t cycles = 0, insns = 0;
    // The running block: charged in full when it starts, so it began at cycles - block->cost.
    // kNoBlock (size 0) when none runs, as after an exception entry or a stop.
    const Block* block = &kNoBlock;
    // Not 0: the last block ended in a conditional branch, which falls through to here.
    std::uint32_t fallthrough = 0;
    std::uint64_t limit = 0;
    std::optional<double> limit_ns;
    std::uint64_t next_event = kNever;  // the next event that may raise an interrupt line
    std::uint64_t next_check = 0;       // min(next_event, limit): the block hook's fast path
    bool irq_dirty = true;              // pending or enable state may have changed
    std::uint32_t skip_once = 1;        // odd: none; resuming from a stop at this pc skips its hit
    std::uint64_t idle_cycles = 0;

    struct Segment {
        std::uint64_t cycle;
        double ns;
        std::uint32_t hz;
    };
    std::vector<Segment> segments;
    std::vector<ClockChange> clocks;

    // Translated blocks, by start address (halfword index into flash or RAM).
    std::vector<std::unique_ptr<Block>> flash_blocks, ram_blocks;

    // Exceptions.
    unsigned ipsr = 0;
    std::vector<unsigned> active;  // nesting order
    std::array<std::uint64_t, kExceptions> exc_count{}, exc_first{};
    std::uint64_t handler_cycles = 0, handler_since = 0;
    std::function<void(const ExceptionEvent&)> on_exc;

    // Stopping.
    // Boundary: an access made an interrupt takeable (or brought an event into the rest of the
    // block); the core stopped right after its instruction and goes on at resume_pc.
    enum class Cause : std::uint8_t { None, Limit, Pc, End, Fault, Boundary };
    std::uint32_t resume_pc = 0;
    Cause cause = Cause::None;
    End end;
    bool sleeping = false;
    struct Fault {
        unsigned number;
        std::uint32_t pc;
        std::string what;
    };
    std::optional<Fault> fault;
    std::optional<std::string> mem_error;  // set by the unmapped-access hook ...
    std::uint32_t mem_error_pc = 0;        // ... with the instruction that made the access

    // Breakpoints: one code hook per address.
    struct Watch {
        uc_hook hook = 0;
        std::vector<std::pair<int, std::function<void(std::uint32_t, std::uint64_t)>>> fns;
        bool stop = false;      // run_until_pc target
        bool internal = false;  // the simulator's own (start of main)
    };
    std::map<std::uint32_t, Watch> watches;
    int next_bp_id = 1;

    // The one-shot stop at an instruction inside a block, where an event falls: a code hook on
    // that one address, in the block translated again once the hook exists.
    std::uint32_t armed = 1;                     // odd: none
    std::uint32_t armed_from = 0, armed_to = 0;  // the block it was armed in
    uc_hook armed_hook = 0;

    // Stack.
    std::uint32_t stack_top = 0, stack_bottom = 0;
    std::optional<std::uint32_t> deepest;
    bool stack_tracking = false;
    std::uint32_t main_addr = 1;

    std::array<chip::Level, 80> initial_levels{};

    Impl(const std::string& path, Options o)
        : opt(std::move(o)),
          img(path),
          chip(chip::Options{
              .crystal = opt.crystal, .throw_on_stall = false, .keep_log = opt.keep_log}) {}

    ~Impl() {
        if (uc != nullptr) {
            uc_close(uc);
        }
    }

    // ---- Set-up --------------------------------------------------------------------------

    void check(uc_err e, const char* what) {
        if (e != UC_ERR_OK) {
            throw std::runtime_error(fmt::format("Unicorn: {}: {}", what, uc_strerror(e)));
        }
    }

    void open() {
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
        flash = img.flash();
        ram = img.ram();
        check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
              "map flash");
        check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_ALL, ram.data()), "map RAM");
        check(uc_mmio_map(uc, kPeriphBase, kPeriphSize, &Impl::mmio_read, this, &Impl::mmio_write,
                          this),
              "map peripherals");
        check(uc_mmio_map(uc, kPpbBase, kPpbSize, &Impl::ppb_read, this, &Impl::ppb_write, this),
              "map core peripherals");
        flash_blocks.resize(kFlashSize / 2);
        ram_blocks.resize(kRamSize / 2);

        uc_hook h = 0;
        check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&Impl::on_block), this, 1,
                          0),
              "block hook");
        check(
            uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_intr), this, 1, 0),
            "interrupt hook");
        check(uc_hook_add(uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&Impl::on_invalid),
                          this, 1, 0),
              "invalid instruction hook");
        check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_WRITE_PROT,
                          reinterpret_cast<void*>(&Impl::on_bad_access), this, 1, 0),
              "unmapped access hook");

        const auto sp_sym = img.symbol("__initial_sp");
        stack_top = sp_sym ? sp_sym->addr : img.initial_sp();
        stack_bottom = stack_top >= kRamBase + 1024 ? stack_top - 1024 : kRamBase;
        // The high-water mark: the start-up's zero fill writes the whole stack, so from main on
        // the deepest byte that is no longer 0 is the deepest the firmware wrote (a slot written
        // with 0 goes unseen). The stack is read when the summary is made, not watched: a
        // memory-write hook would send every store of the core down Unicorn's slow path.
        if (const auto m = img.symbol("main"); m && m->function) {
            main_addr = m->addr;
            Watch& w = watch(main_addr);
            w.internal = true;
        } else {
            stack_tracking = true;
        }
    }

    void reset() {
        chip.reset();
        for (unsigned i = 0; i < 80; ++i) {
            initial_levels[i] =
                chip.pin({static_cast<chip::Port>(i / 16), static_cast<std::uint8_t>(i % 16)});
        }
        const auto tree = chip.clocks();
        clocks = {{0, 0.0, tree}};
        segments = {{0, 0.0, tree.hclk}};
        // Reset: SP from word 0, PC from word 1, thread mode, privileged, on the main stack.
        const std::uint32_t sp = img.initial_sp();
        const std::uint32_t pc = img.reset_vector() & ~1U;
        const std::uint32_t xpsr = kXpsrT;
        const std::uint32_t zero = 0;
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            uc_reg_write(uc, r, &zero);
        }
        const std::uint32_t lr = 0xFFFFFFFF;
        uc_reg_write(uc, UC_ARM_REG_LR, &lr);
        uc_reg_write(uc, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
        uc_reg_write(uc, UC_ARM_REG_PC, &pc);
        refresh_events();
    }

    // ---- Small helpers -------------------------------------------------------------------

    std::uint32_t rd(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void wr(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }

    std::uint32_t* ram_word(std::uint32_t addr) {
        if (addr < kRamBase || addr + 4 > kRamBase + kRamSize || (addr & 3) != 0) {
            return nullptr;
        }
        return reinterpret_cast<std::uint32_t*>(ram.data() + (addr - kRamBase));
    }

    // Only events that can raise an interrupt line need the core's attention at a block
    // boundary; PWM edges and the like are done by the next advance(), in one go.
    void refresh_events() {
        next_event = chip.next_irq_event();
        update_check();
    }
    // The block hook leaves its fast path once cycles reach next_check: at the next event or
    // the limit, or at once when the interrupts must be looked at or a stop is being resumed.
    void update_check() {
        next_check = (irq_dirty || skip_once != 1) ? 0 : std::min(next_event, limit);
    }
    void dirty() {
        irq_dirty = true;
        next_check = 0;
    }

    std::string where(std::uint32_t pc) const { return img.describe(pc); }

    std::string handler_name(std::uint32_t pc) const {
        const Symbol* s = img.symbol_at(pc);
        return s ? s->name : fmt::format("0x{:08X}", pc);
    }

    void finish(EndReason r, std::string msg, std::uint32_t pc) {
        if (end.reason != EndReason::Running) {
            return;
        }
        end.reason = r;
        end.message = std::move(msg);
        end.pc = pc;
        end.cycle = cycles;
        end.where = handler_name(pc);
        cause = Cause::End;
    }

    // Cycle and instruction count at the start of the instruction at pc in the running block.
    std::uint64_t cycle_of(std::uint32_t pc) const {
        if (pc - block->addr < block->size) {
            return cycles - block->cost + block->cost_before(pc - block->addr);
        }
        return cycles;
    }
    // The core stopped before the instruction at pc: take back the rest of the block.
    void rewind_to(std::uint32_t pc) {
        if (pc - block->addr < block->size) {
            cycles = cycles - block->cost + block->cost_before(pc - block->addr);
            insns = insns - block->count + block->count_before(pc - block->addr);
        }
        block = &kNoBlock;
        fallthrough = 0;
    }

    // ---- Time ----------------------------------------------------------------------------

    double time_ns(std::uint64_t c) const {
        auto it = std::upper_bound(segments.begin(), segments.end(), c,
                                   [](std::uint64_t v, const Segment& s) { return v < s.cycle; });
        const Segment& s = *(it - 1);
        return s.ns + static_cast<double>(c - s.cycle) * 1e9 / s.hz;
    }

    std::uint64_t cycle_at(double ns) const {
        auto it = std::upper_bound(segments.begin(), segments.end(), ns,
                                   [](double v, const Segment& s) { return v < s.ns; });
        const Segment& s = *(it - 1);
        const double c = std::ceil((ns - s.ns) * s.hz / 1e9 - 1e-6);
        return s.cycle + static_cast<std::uint64_t>(std::max(0.0, c));
    }

    void check_clocks(std::uint64_t at) {
        const auto tree = chip.clocks();
        if (same_tree(tree, clocks.back().tree)) {
            return;
        }
        clocks.push_back({at, time_ns(at), tree});
        if (tree.hclk != segments.back().hz && tree.hclk != 0) {
            segments.push_back({at, time_ns(at), tree.hclk});
            if (limit_ns) {
                limit = cycle_at(*limit_ns);
                update_check();
            }
        }
    }

    // ---- Blocks --------------------------------------------------------------------------

    const Block* lookup(std::uint32_t addr, std::uint32_t size) {
        std::unique_ptr<Block>* slot = nullptr;
        const std::uint8_t* code = nullptr;
        if (addr - kFlashBase < kFlashSize) {
            slot = &flash_blocks[(addr - kFlashBase) / 2];
            code = flash.data() + (addr - kFlashBase);
            size = std::min(size, kFlashBase + kFlashSize - addr);
        } else if (addr - kRamBase < kRamSize) {
            slot = &ram_blocks[(addr - kRamBase) / 2];
            code = ram.data() + (addr - kRamBase);
            size = std::min(size, kRamBase + kRamSize - addr);
        } else {
            return nullptr;
        }
        if (size == 0) {
            size = cycle_model::decode(code, 4, false).size;
        }
        if (!*slot || (*slot)->size != size || addr - kRamBase < kRamSize) {
            // Code in RAM may have been rewritten since: decode it each time.
            *slot = std::make_unique<Block>(cycle_model::decode_block(addr, code, size));
        }
        return slot->get();
    }

    // The block hook: the hot path of the whole simulation, a few loads and stores when the
    // block is known and nothing is due; everything else goes to block_slow().
    static void on_block(uc_engine* /*uc*/, std::uint64_t address, std::uint32_t size, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        const auto addr = static_cast<std::uint32_t>(address);
        std::uint64_t c = s->cycles;
        if (s->fallthrough != 0) {
            c += addr != s->fallthrough ? cycle_model::kRefill : 0;  // taken: the refill
            s->fallthrough = 0;
        }
        const Block* b = s->block;
        if (addr != b->addr) {
            const std::uint32_t i = (addr - kFlashBase) / 2;
            b = i < kFlashSize / 2 ? s->flash_blocks[i].get() : nullptr;
            if (b == nullptr) [[unlikely]] {
                b = &kNoBlock;
            }
        }
        // Slow when something is due before the block ends: it may have to stop inside it.
        if (c + b->cost > s->next_check || b->fast_size != size) [[unlikely]] {
            s->cycles = c;
            s->guard([&] { s->block_slow(addr, size); });
            s->update_check();
            return;
        }
        s->block = b;
        s->cycles = c + b->cost;
        s->insns += b->count;
        if (b->cond_last) {
            s->fallthrough = addr + b->size;
        }
    }
    static inline const Block kNoBlock{};

    [[gnu::noinline]] void block_slow(std::uint32_t addr, std::uint32_t size) {
        if (skip_once != addr || watches.count(addr) == 0) {
            skip_once = 1;  // the stop's instruction is behind us, or has no hook any more
        }
        if ((cycles >= next_check || irq_dirty) && boundary(addr)) {
            return;
        }
        const Block* b = lookup(addr, size);
        if (b == nullptr) {
            return;
        }
        if (b->idle) {
            // A breakpoint on the idle loop itself: report it before the wait is skipped.
            if (!watches.empty() && watches.count(addr) != 0) {
                block = &kNoBlock;
                hit(addr);
                if (cause == Cause::Pc) {
                    return;
                }
            }
            if (idle(addr)) {
                return;
            }
        }
        if (stop_at_event(addr, *b)) {
            return;
        }
        block = b;
        cycles += b->cost;
        insns += b->count;
        if (b->cond_last) {
            fallthrough = addr + b->size;
        }
        if (b->writes_masks) {  // the masks may change: look again at the next boundary
            masks_known = false;
            dirty();
        }
    }

    // At a block boundary, before the block at addr: events, interrupts, the run's limit.
    // True when the block does not run (an exception was taken or the run stops).
    bool boundary(std::uint32_t addr) {
        if (cycles >= next_event) {
            chip.advance(cycles);
            dirty();
            refresh_events();
        }
        if (irq_dirty) {
            if (const auto n = to_take()) {
                skip_once = 1;
                take(*n, addr, cycles, false);
                return true;
            }
        }
        if (cycles >= limit) {
            stop(Cause::Limit);
            return true;
        }
        return false;
    }

    // ---- Boundaries inside a block ---------------------------------------------------------

    // Thumb code bytes at addr (flash or RAM), for reading an instruction's halfwords.
    const std::uint8_t* code_at(std::uint32_t addr) const {
        if (addr - kFlashBase < kFlashSize) {
            return flash.data() + (addr - kFlashBase);
        }
        if (addr - kRamBase < kRamSize) {
            return ram.data() + (addr - kRamBase);
        }
        return nullptr;
    }

    // Is instruction i of block b conditional on an IT instruction of the block? The emulator
    // keeps the IT state only at the block's end, so the core is not stopped inside one.
    bool in_it(const Block& b, std::size_t i) const {
        const std::uint8_t* code = code_at(b.addr);
        if (code == nullptr) {
            return true;
        }
        unsigned left = 0;
        for (std::size_t k = 0; k < i; ++k) {
            std::uint16_t h = 0;
            std::memcpy(&h, code + b.offset[k], 2);
            if (left > 0) {
                --left;
            } else if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0) {
                left = 4 - static_cast<unsigned>(std::countr_zero(static_cast<unsigned>(h & 0xF)));
            }
        }
        return left > 0;
    }

    // The block at addr starts now and the next event falls inside it: stop before the first
    // instruction that starts at or after the event, so that the interrupt it raises is taken
    // there. The hook only reaches code translated after it exists: drop the block's
    // translation and start it again (nothing charged yet). True when the block does not run now.
    bool stop_at_event(std::uint32_t addr, const Block& b) {
        if (next_event <= cycles || next_event - cycles >= b.cost || !could_preempt()) {
            return false;  // not inside, or nothing enabled could interrupt what runs now
        }
        const auto d = static_cast<std::uint32_t>(next_event - cycles);
        std::size_t i = static_cast<std::size_t>(
            std::lower_bound(b.before.begin(), b.before.end(), d) - b.before.begin());
        while (i < b.count && in_it(b, i)) {
            ++i;  // not inside an IT block: the first instruction after it
        }
        if (i >= b.count) {
            return false;  // the next block's start is the first boundary at or after the event
        }
        const std::uint32_t target = addr + b.offset[i];
        if (armed == target && armed_from == addr) {
            return false;  // translated with the hook: the block runs and stops there
        }
        disarm();
        check(uc_hook_add(uc, &armed_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_armed),
                          this, target, target),
              "stop inside a block");
        armed = target;
        armed_from = addr;
        armed_to = addr + b.size;
        uc_ctl_remove_cache(uc, armed_from, armed_to);
        wr(UC_ARM_REG_PC, addr | 1);
        return true;
    }

    void disarm() {
        if ((armed & 1) != 0) {
            return;
        }
        uc_hook_del(uc, armed_hook);
        uc_ctl_remove_cache(uc, armed_from, armed_to);
        armed = 1;
    }

    static void on_armed(uc_engine* /*uc*/, std::uint64_t address, std::uint32_t /*size*/,
                         void* ud) {
        auto* s = static_cast<Impl*>(ud);
        s->guard([&] { s->armed_hit(static_cast<std::uint32_t>(address)); });
    }

    // The instruction at addr is about to start: when the event is due by then, the running
    // block ends here (the rest is taken back) and the block that starts at addr looks at it
    // as at any boundary.
    void armed_hit(std::uint32_t addr) {
        if (addr != armed) {
            return;
        }
        disarm();
        if (addr - block->addr >= block->size || addr == block->addr) {
            return;  // not inside the running block
        }
        if (cycle_of(addr) < next_event && !irq_dirty) {
            return;  // the event moved on (an access rescheduled it): nothing due here
        }
        rewind_to(addr);
        wr(UC_ARM_REG_PC, addr | 1);
    }

    // An access of the running block's instruction `located` made an interrupt takeable, or
    // brought the next event inside the rest of the block: stop right after that instruction.
    // The emulator leaves a block after any single load or store once asked to stop; a multiple
    // or dual transfer, or one inside an IT block, is left to run to the block's end.
    void boundary_after_access() {
        if (cause != Cause::None || block->size == 0 || located >= block->count) {
            return;
        }
        if (block->mem[located].kind != cycle_model::MemOp::Single || in_it(*block, located)) {
            return;
        }
        const std::uint32_t next = located + 1 < block->count
                                       ? block->addr + block->offset[located + 1]
                                       : block->addr + block->size;
        rewind_to(next);
        resume_pc = next;
        cause = Cause::Boundary;
        uc_emu_stop(uc);
    }

    void stop(Cause c) {
        cause = c;
        block = &kNoBlock;
        uc_emu_stop(uc);
    }

    // ---- Waiting: branch to self, WFI ----------------------------------------------------

    enum class Wait : std::uint8_t { Took, Limit, Ended, Woke };

    // The core waits at pc (a branch to itself, or after WFI) for an interrupt: skip to each
    // peripheral event until one can be taken.
    Wait wait_at(std::uint32_t pc, bool wfi) {
        for (;;) {
            if (cycles >= next_event) {
                chip.advance(cycles);
                refresh_events();
            }
            dirty();
            if (const auto n = to_take()) {
                take(*n, pc, cycles, false);
                return Wait::Took;
            }
            if (wfi && masked_wakeup()) {
                return Wait::Woke;  // PRIMASK holds it off, but WFI wakes
            }
            if (cycles >= limit) {
                return Wait::Limit;
            }
            if (!could_preempt()) {
                if (ipsr != 0) {
                    finish(EndReason::HandlerSpin,
                           fmt::format("stopped in {} at 0x{:08X}, after {} cycles",
                                       handler_name(pc), pc, cycles),
                           pc);
                    return Wait::Ended;
                }
                skip_to(limit);  // thread mode, nothing can ever interrupt: time just passes
                return Wait::Limit;
            }
            const std::uint64_t t = chip.next_irq_event();
            if (t >= limit) {
                skip_to(limit);
                return Wait::Limit;
            }
            skip_to(std::max(t, cycles + 1));  // never stand still, whatever the horizon
        }
    }

    void skip_to(std::uint64_t c) {
        if (c > cycles) {
            idle_cycles += c - cycles;
            cycles = c;
        }
        chip.advance(cycles);
        refresh_events();
    }

    bool idle(std::uint32_t addr) {
        switch (wait_at(addr, false)) {
            case Wait::Took:
                return true;
            case Wait::Limit:
                stop(Cause::Limit);
                return true;
            case Wait::Ended:
                stop(Cause::End);
                return true;
            case Wait::Woke:
                return false;
        }
        return false;
    }

    // ---- Exception priorities --------------------------------------------------------------

    int group(int prio) const {
        if (prio < 0) {
            return prio;
        }
        const unsigned sub_bits = chip.prigroup() + 1;  // PRIGROUP n: bits n..0 are sub-priority
        return prio & static_cast<int>(~((1U << sub_bits) - 1) & 0xFF);
    }

    int priority(unsigned n) const {
        if (n == 1) return -3;
        if (n == 2) return -2;
        if (n == kHardFault) return -1;
        if (n >= 16) return chip.irq_priority(n - 16);
        const std::uint32_t reg = kShpr1 + ((n - 4) & ~3U);
        return static_cast<int>((chip.peek(reg) >> (8 * ((n - 4) & 3))) & 0xFF);
    }

    // Execution priority from the active exceptions alone, and with the mask registers.
    int active_priority() const {
        int p = 256;
        for (unsigned n : active) {
            p = std::min(p, group(priority(n)));
        }
        return p;
    }
    int exec_priority() const {
        int p = active_priority();
        if (!masks_known) {  // only MSR and CPS change them: read again after such a block
            static constexpr int kMasks[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI,
                                              UC_ARM_REG_FAULTMASK};
            void* ptrs[3] = {&masks[0], &masks[1], &masks[2]};
            uc_reg_read_batch(uc, const_cast<int*>(kMasks), ptrs, 3);
            masks_known = true;
        }
        const std::uint32_t basepri = masks[1] & 0xFF;
        if (basepri != 0) {
            p = std::min(p, group(static_cast<int>(basepri)));
        }
        if (masks[0] & 1) {
            p = std::min(p, 0);
        }
        if (masks[2] & 1) {
            p = std::min(p, -1);
        }
        return p;
    }
    mutable bool masks_known = false;
    mutable std::uint32_t masks[3] = {};  // PRIMASK, BASEPRI, FAULTMASK

    // The pending, enabled exception that goes first: lowest priority value, then lowest number.
    std::optional<unsigned> best_pending() const {
        std::uint64_t cand = chip.irq_pending() & chip.irq_enabled();
        std::optional<unsigned> best;
        int best_prio = 0;
        while (cand != 0) {
            const unsigned irq = static_cast<unsigned>(std::countr_zero(cand));
            cand &= cand - 1;
            const int p = priority(16 + irq);
            if (!best || p < best_prio) {
                best = 16 + irq;
                best_prio = p;
            }
        }
        return best;
    }

    std::optional<unsigned> to_take() {
        irq_dirty = false;
        const auto best = best_pending();
        if (!best) {
            return std::nullopt;
        }
        const int g = group(priority(*best));
        if (g < exec_priority()) {
            return best;
        }
        if (g < active_priority()) {
            dirty();  // held off by PRIMASK/BASEPRI/FAULTMASK only: look again each block
        }
        return std::nullopt;
    }

    bool masked_wakeup() const {
        const auto best = best_pending();
        return best && group(priority(*best)) < active_priority();
    }

    // Could an enabled interrupt ever pre-empt what runs now?
    bool could_preempt() const {
        const int exec = exec_priority();
        std::uint64_t en = chip.irq_enabled();
        while (en != 0) {
            const unsigned irq = static_cast<unsigned>(std::countr_zero(en));
            en &= en - 1;
            if (group(priority(16 + irq)) < exec) {
                return true;
            }
        }
        return false;
    }

    // ---- Exception entry and return ----------------------------------------------------------

    void event(ExceptionEvent::Kind k, unsigned n, std::uint64_t cyc, std::uint64_t taken,
               bool tail, std::uint32_t addr) {
        if (on_exc) {
            on_exc({k, n, exception_name(n), cyc, taken, tail, addr});
        }
    }

    std::uint32_t vector_table() const {
        // VTOR is not modelled: it keeps its reset value 0, where flash is aliased at boot.
        return kFlashBase;
    }

    std::optional<std::uint32_t> handler_of(unsigned n) {
        const std::uint32_t at = vector_table() + 4 * n;
        std::uint32_t v = 0;
        if (at - kFlashBase + 4 <= kFlashSize) {
            std::memcpy(&v, flash.data() + (at - kFlashBase), 4);
        } else if (at - kRamBase + 4 <= kRamSize) {
            std::memcpy(&v, ram.data() + (at - kRamBase), 4);
        }
        if ((v & 1) == 0 || v == 1) {
            finish(EndReason::Error,
                   fmt::format("vector {} ({}) holds 0x{:08X}, not a Thumb handler address", n,
                               exception_name(n), v),
                   rd(UC_ARM_REG_PC));
            return std::nullopt;
        }
        return v & ~1U;
    }

    // Takes exception n at cycle `at`, returning to ret. Stacks the frame unless tail-chaining.
    void take(unsigned n, std::uint32_t ret, std::uint64_t at, bool tail,
              std::uint32_t exc_return = 0) {
        const auto handler = handler_of(n);
        if (!handler) {
            stop(Cause::End);
            return;
        }
        // R0-R3, R12, LR, SP, xPSR, CONTROL in one call
        static constexpr int kIn[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,
                                       UC_ARM_REG_R3, UC_ARM_REG_R12,  UC_ARM_REG_LR,
                                       UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL};
        std::uint32_t in[9] = {};
        void* in_ptrs[9];
        for (int i = 0; i < 9; ++i) {
            in_ptrs[i] = &in[i];
        }
        uc_reg_read_batch(uc, const_cast<int*>(kIn), in_ptrs, 9);
        const std::uint32_t xpsr = in[7];
        std::uint32_t sp = in[6];
        if (!tail) {
            if ((in[8] & 2) != 0 && ipsr == 0) {
                finish(EndReason::Error,
                       "thread mode runs on the process stack (CONTROL.SPSEL): not simulated", ret);
                stop(Cause::End);
                return;
            }
            const bool realign = (sp & 4) != 0;
            const std::uint32_t frame = (sp - 32) & ~(realign ? 4U : 0U);
            std::uint32_t* f = ram_word(frame);
            if (f == nullptr || ram_word(frame + 28) == nullptr) {
                finish(EndReason::Lockup,
                       fmt::format("stack overflow: the {} frame at 0x{:08X} lies outside RAM, "
                                   "after {} cycles",
                                   exception_name(n), frame, at),
                       ret);
                stop(Cause::End);
                return;
            }
            std::memcpy(f, in, 6 * sizeof(std::uint32_t));
            f[6] = ret;
            f[7] = (xpsr & ~(0x1FFU | kXpsrAlign)) | ipsr | (realign ? kXpsrAlign : 0);
            if (stack_tracking && (!deepest || frame < *deepest)) {
                deepest = frame;
            }
            exc_return = ipsr != 0 ? kExcReturnHandler : kExcReturnThreadMsp;
            sp = frame;
        }
        if (ipsr == 0 && !tail) {
            handler_since = at;
        }
        active.push_back(n);
        ipsr = n;
        if (n >= 16) {
            chip.irq_acknowledge(n - 16);
        }
        dirty();
        cycles = at + (tail ? cycle_model::kTailChain : cycle_model::kEntry);
        block = &kNoBlock;
        fallthrough = 0;
        // SP, LR = EXC_RETURN, xPSR with the IT bits cleared, PC = handler (bit 0: Thumb)
        static constexpr int kOut[4] = {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR,
                                        UC_ARM_REG_PC};
        std::uint32_t out[4] = {sp, exc_return, (xpsr & kXpsrFlags) | kXpsrT, *handler | 1};
        void* out_ptrs[4] = {&out[0], &out[1], &out[2], &out[3]};
        uc_reg_write_batch(uc, const_cast<int*>(kOut), out_ptrs, 4);
        if (exc_count[n]++ == 0) {
            exc_first[n] = cycles;
        }
        event(ExceptionEvent::Entry, n, cycles, at, tail, *handler);
    }

    // The running handler branched to EXC_RETURN.
    void exception_return(std::uint32_t exc_return) {
        if (fallthrough != 0) {  // a conditional branch got here: it was taken
            cycles += cycle_model::kRefill;
            fallthrough = 0;
        }
        block = &kNoBlock;
        if (ipsr == 0) {
            finish(EndReason::Error,
                   fmt::format("branch to 0x{:08X} in thread mode (no exception to return from)",
                               exc_return),
                   rd(UC_ARM_REG_LR));
            stop(Cause::End);
            return;
        }
        const bool to_thread = exc_return != kExcReturnHandler;
        if (exc_return == kExcReturnThreadPsp ||
            (exc_return != kExcReturnHandler && exc_return != kExcReturnThreadMsp)) {
            finish(
                EndReason::Error,
                fmt::format("exception return with EXC_RETURN 0x{:08X}: not simulated", exc_return),
                rd(UC_ARM_REG_LR));
            stop(Cause::End);
            return;
        }
        const unsigned n = ipsr;
        active.pop_back();
        if (n >= 16) {
            chip.irq_complete(n - 16);
        }
        dirty();
        if (to_thread != active.empty()) {
            finish(EndReason::Error,
                   fmt::format("return from {} to {} mode with {} other exception(s) active",
                               exception_name(n), to_thread ? "thread" : "handler", active.size()),
                   rd(UC_ARM_REG_PC));
            stop(Cause::End);
            return;
        }
        ipsr = active.empty() ? 0 : active.back();
        if (cycles >= next_event) {
            chip.advance(cycles);
            refresh_events();
        }
        // Tail-chain: a pending exception that may pre-empt what we would return to.
        if (const auto m = to_take()) {
            event(ExceptionEvent::Return, n, cycles, cycles, true, 0);
            take(*m, 0, cycles, true, exc_return);
            return;
        }
        const std::uint32_t sp = rd(UC_ARM_REG_SP);
        const std::uint32_t* f = ram_word(sp);
        if (f == nullptr || ram_word(sp + 28) == nullptr) {
            finish(EndReason::Lockup,
                   fmt::format("exception return: frame at 0x{:08X} lies outside RAM", sp),
                   rd(UC_ARM_REG_PC));
            stop(Cause::End);
            return;
        }
        std::uint32_t fr[8];
        std::memcpy(fr, f, sizeof fr);
        const std::uint32_t new_sp = sp + 32 + ((fr[7] & kXpsrAlign) ? 4 : 0);
        int regs[9] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3, UC_ARM_REG_R12,
                       UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
        std::uint32_t vals[9] = {
            fr[0],     fr[1], fr[2],  fr[3],
            fr[4],     fr[5], new_sp, (fr[7] & (kXpsrFlags | kXpsrIt)) | kXpsrT,
            fr[6] | 1U};
        void* ptrs[9];
        for (int i = 0; i < 9; ++i) {
            ptrs[i] = &vals[i];
        }
        uc_reg_write_batch(uc, regs, ptrs, 9);
        const unsigned stacked_ipsr = fr[7] & 0x1FF;
        if (stacked_ipsr != ipsr) {
            finish(EndReason::Error,
                   fmt::format("exception return: stacked IPSR {} but {} is active", stacked_ipsr,
                               ipsr),
                   fr[6]);
            stop(Cause::End);
            return;
        }
        cycles += cycle_model::kReturn;
        if (to_thread) {
            handler_cycles += cycles - handler_since;
        }
        event(ExceptionEvent::Return, n, cycles, cycles, false, fr[6] & ~1U);
    }

    // A synchronous fault at pc: its own handler when enabled and able to pre-empt, else
    // HardFault; lockup when even that cannot be taken.
    void take_fault(unsigned n, std::uint32_t pc, const std::string& what) {
        rewind_to(pc);
        if (cycles >= next_event) {
            chip.advance(cycles);
            refresh_events();
        }
        const int exec = exec_priority();
        unsigned target = n;
        if (n != kHardFault) {
            const bool enabled = (chip.shcsr() >> (16 + (n - kMemManage))) & 1;
            if (!enabled || group(priority(n)) >= exec) {
                target = kHardFault;
            }
        }
        if (target == kHardFault && exec <= -1) {
            finish(EndReason::Lockup,
                   fmt::format("lockup: {} ({}) at {} (0x{:08X}) in {}, after {} cycles",
                               exception_name(n), what, where(pc), pc,
                               ipsr ? exception_name(ipsr) : "thread mode", cycles),
                   pc);
            return;
        }
        last_fault =
            fmt::format("{} ({}) at {} (0x{:08X}), cycle {}{}", exception_name(n), what, where(pc),
                        pc, cycles, target != n ? ", escalated to HardFault" : "");
        faults.push_back(last_fault);
        take(target, pc, cycles, false);
    }
    std::string last_fault;
    std::vector<std::string> faults;

    // ---- Unicorn hooks ---------------------------------------------------------------------
    // No C++ exception may unwind through Unicorn's C frames: a hook keeps what it caught (from
    // the chip model or a caller's callback), stops the core, and run() throws it again.

    std::exception_ptr pending;

    template <typename F>
    auto guard(F&& f) noexcept -> decltype(f()) {
        try {
            return f();
        } catch (...) {
            if (!pending) {
                pending = std::current_exception();
            }
            stop(Cause::End);
            if constexpr (!std::is_void_v<decltype(f())>) {
                return {};
            }
        }
    }

    static void on_intr(uc_engine* /*uc*/, std::uint32_t intno, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        s->guard([&] { s->intr(intno); });
    }

    void intr(std::uint32_t intno) {
        Impl* s = this;
        const std::uint32_t pc = s->rd(UC_ARM_REG_PC);
        switch (intno) {
            case 8:  // the core branched into the EXC_RETURN range
                s->exception_return(pc | 1);
                return;
            case 2: {  // SVC: pc is the next instruction
                s->block = &kNoBlock;
                s->fallthrough = 0;
                const int exec = s->exec_priority();
                if (s->group(s->priority(kSvc)) < exec) {
                    s->take(kSvc, pc, s->cycles, false);
                } else {
                    s->fault = Fault{kHardFault, pc - 2, "SVC where it cannot be taken"};
                    s->stop(Cause::Fault);
                }
                return;
            }
            case 7:  // BKPT with no debugger attached
                s->fault = Fault{kHardFault, pc, "BKPT instruction"};
                s->stop(Cause::Fault);
                return;
            case 17:  // coprocessor instruction: no coprocessor on this core
                s->fault = Fault{kUsageFault, pc, "coprocessor instruction (NOCP)"};
                s->stop(Cause::Fault);
                return;
            default:
                s->fault = Fault{kUsageFault, pc, fmt::format("core exception {}", intno)};
                s->stop(Cause::Fault);
                return;
        }
    }

    static bool on_invalid(uc_engine* /*uc*/, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        const std::uint32_t pc = s->rd(UC_ARM_REG_PC);
        s->fault = Fault{kUsageFault, pc, "undefined instruction"};
        s->stop(Cause::Fault);
        return true;
    }

    static bool on_bad_access(uc_engine* /*uc*/, uc_mem_type type, std::uint64_t address, int size,
                              std::int64_t /*value*/, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        const char* kind = "access to";
        switch (type) {
            case UC_MEM_READ_UNMAPPED:
                kind = "read of unmapped";
                break;
            case UC_MEM_WRITE_UNMAPPED:
                kind = "write to unmapped";
                break;
            case UC_MEM_FETCH_UNMAPPED:
                kind = "instruction fetch from unmapped";
                break;
            case UC_MEM_WRITE_PROT:
                kind = "write to flash at";
                break;
            default:
                break;
        }
        s->mem_error = fmt::format("{} 0x{:08X}, {} bytes", kind, address, size);
        s->mem_error_pc = s->guard([&] {
            return type == UC_MEM_FETCH_UNMAPPED
                       ? static_cast<std::uint32_t>(address)
                       : s->locate(static_cast<std::uint32_t>(address), static_cast<unsigned>(size),
                                   type == UC_MEM_READ_UNMAPPED);
        });
        return false;
    }

    static void on_code(uc_engine* /*uc*/, std::uint64_t address, std::uint32_t /*size*/,
                        void* ud) {
        auto* s = static_cast<Impl*>(ud);
        s->guard([&] { s->hit(static_cast<std::uint32_t>(address)); });
    }

    void hit(std::uint32_t addr) {
        if (addr == skip_once) {
            skip_once = 1;
            return;
        }
        auto it = watches.find(addr);
        if (it == watches.end()) {
            return;
        }
        Watch& w = it->second;
        if (w.internal && addr == main_addr) {
            stack_tracking = true;
        }
        const std::uint64_t c = cycle_of(addr);
        for (auto& [id, fn] : w.fns) {
            fn(addr, c);
        }
        if (w.stop) {
            rewind_to(addr);
            skip_once = addr;
            next_check = 0;
            stop(Cause::Pc);
        }
    }

    Watch& watch(std::uint32_t addr) {
        auto [it, fresh] = watches.try_emplace(addr);
        if (fresh) {
            check(uc_hook_add(uc, &it->second.hook, UC_HOOK_CODE,
                              reinterpret_cast<void*>(&Impl::on_code), this, addr, addr),
                  "breakpoint");
            uc_ctl_remove_cache(uc, addr, addr + 4);  // translated code gets the hook from now on
        }
        return it->second;
    }

    void unwatch_if_unused(std::uint32_t addr) {
        auto it = watches.find(addr);
        if (it != watches.end() && it->second.fns.empty() && !it->second.stop &&
            !it->second.internal) {
            uc_hook_del(uc, it->second.hook);
            uc_ctl_remove_cache(uc, addr, addr + 4);
            watches.erase(it);
        }
    }

    // ---- Bus ---------------------------------------------------------------------------------

    // The instruction of the running block that makes this access. Unicorn leaves PC at the
    // block's start until the block ends, but the other registers are exact when an access is
    // made: the load or store whose address they give is the one (in program order).
    std::uint32_t locate(std::uint32_t addr, unsigned size, bool load) {
        located = ~std::size_t{0};
        if (block->size == 0) {
            return rd(UC_ARM_REG_PC);
        }
        if (cursor_tag != insns) {  // the first access of this run of the block
            cursor_tag = insns;
            mem_cursor = 0;
        }
        std::size_t first = block->mem.size(), candidates = 0;
        for (std::size_t i = mem_cursor; i < block->mem.size(); ++i) {
            const auto& m = block->mem[i];
            if (m.kind != cycle_model::MemOp::None && m.load == load &&
                (m.kind == cycle_model::MemOp::Single ? size == m.size : size <= m.size)) {
                first = std::min(first, i);
                ++candidates;
            }
        }
        std::size_t found = first;
        if (candidates > 1) {
            static constexpr int kRegs[15] = {
                UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
            std::uint32_t regs[16] = {};
            void* ptrs[15];
            for (int i = 0; i < 15; ++i) {
                ptrs[i] = &regs[i];
            }
            uc_reg_read_batch(uc, const_cast<int*>(kRegs), ptrs, 15);
            for (std::size_t i = first; i < block->mem.size(); ++i) {
                if (block->mem[i].matches(addr, size, load, regs)) {
                    found = i;
                    break;
                }
            }
        }
        located = found;
        if (found >= block->mem.size()) {
            return block->addr;
        }
        // A multiple transfer may make more accesses; a single one is behind us.
        mem_cursor = block->mem[found].kind == cycle_model::MemOp::Single ? found + 1 : found;
        return block->addr + block->offset[found];
    }
    std::size_t mem_cursor = 0;
    std::size_t located = ~std::size_t{0};  // the instruction locate() found, by index
    std::uint64_t cursor_tag = ~0ULL;       // insns when mem_cursor was set: one per run of a block

    std::uint32_t bus_read(std::uint32_t addr, unsigned size) {
        const std::uint32_t insn = locate(addr, size, true);
        const std::uint64_t at = cycle_of(insn);
        chip.advance(std::max(at, chip.now()));
        const std::uint32_t v = chip.read(addr, size);
        after_access(addr, at, false);
        if (chip.stalled()) {
            const std::uint32_t pc = insn;
            rewind_to(pc);
            finish(EndReason::Stall,
                   fmt::format("stalled in {} at 0x{:08X}, after {} cycles: {}", where(pc), pc,
                               cycles, chip.stalled()->what()),
                   pc);
            stop(Cause::End);
        }
        return v;
    }

    void bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) {
        const std::uint64_t at = cycle_of(locate(addr, size, false));
        chip.advance(std::max(at, chip.now()));
        chip.write(addr, size, value);
        after_access(addr, at, true);
    }

    // After an access: the core looks at the interrupts again only if the access may have
    // changed them (a write to the core's own registers, or a change of the pending and enabled
    // lines); the event horizon moves only on a write or past it. When the access made an
    // interrupt takeable, or moved the next event inside the rest of the block, the block ends
    // right after this instruction.
    void after_access(std::uint32_t addr, std::uint64_t at, bool write) {
        ++accesses;
        const std::uint64_t lines = chip.irq_pending() & chip.irq_enabled();
        bool takeable = false;
        if (lines != seen_lines || (write && addr >= kPpbBase)) {
            seen_lines = lines;
            takeable = to_take().has_value();
            if (block->writes_masks) {
                masks_known = false;  // read mid-block: an MSR or CPS after it may change them
            }
            dirty();
        }
        const std::uint64_t before = next_event;
        if (write || at >= next_event) {
            refresh_events();
        }
        if ((addr & 0xFFFFF000) == kRccBase || (addr & 0xFFFFF000) == kFlashIfBase) {
            check_clocks(at);
        }
        if (takeable || (next_event != before && next_event > at && next_event < cycles)) {
            boundary_after_access();
        }
    }
    std::size_t accesses = 0;
    std::uint64_t seen_lines = 0;

    static std::uint64_t mmio_read(uc_engine* /*uc*/, std::uint64_t off, unsigned size, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        return s->guard(
            [&] { return s->bus_read(kPeriphBase + static_cast<std::uint32_t>(off), size); });
    }
    static void mmio_write(uc_engine* /*uc*/, std::uint64_t off, unsigned size, std::uint64_t v,
                           void* ud) {
        auto* s = static_cast<Impl*>(ud);
        s->guard([&] {
            s->bus_write(kPeriphBase + static_cast<std::uint32_t>(off), size,
                         static_cast<std::uint32_t>(v));
        });
    }
    static std::uint64_t ppb_read(uc_engine* /*uc*/, std::uint64_t off, unsigned size, void* ud) {
        auto* s = static_cast<Impl*>(ud);
        return s->guard(
            [&] { return s->bus_read(kPpbBase + static_cast<std::uint32_t>(off), size); });
    }
    static void ppb_write(uc_engine* /*uc*/, std::uint64_t off, unsigned size, std::uint64_t v,
                          void* ud) {
        auto* s = static_cast<Impl*>(ud);
        s->guard([&] {
            s->bus_write(kPpbBase + static_cast<std::uint32_t>(off), size,
                         static_cast<std::uint32_t>(v));
        });
    }

    // ---- The run loop ------------------------------------------------------------------------

    Stop run() {
        cause = Cause::None;
        for (;;) {
            if (end.reason != EndReason::Running) {
                return Stop::Ended;
            }
            if (cycles >= limit) {
                settle();
                return Stop::Reached;
            }
            const std::uint32_t pc = rd(UC_ARM_REG_PC);
            if (sleeping) {
                switch (wait_at(pc, true)) {
                    case Wait::Took:
                    case Wait::Woke:
                        sleeping = false;
                        continue;
                    case Wait::Limit:
                        settle();
                        return Stop::Reached;
                    case Wait::Ended:
                        return Stop::Ended;
                }
            }
            cause = Cause::None;
            masks_known = false;
            fault.reset();
            mem_error.reset();
            refresh_events();
            fallthrough = 0;
            block = &kNoBlock;
            const uc_err err = uc_emu_start(uc, pc | 1, 0xFFFFFFFF, 0, 0);
            if (pending) {  // thrown inside a hook: the run cannot go on
                auto e = std::exchange(pending, nullptr);
                finish(EndReason::Error, "stopped by an exception inside the simulation", pc);
                std::rethrow_exception(e);
            }
            switch (cause) {
                case Cause::Limit:
                case Cause::Pc:
                    settle();
                    return Stop::Reached;
                case Cause::End:
                    settle();
                    return Stop::Ended;
                case Cause::Fault:
                    take_fault(fault->number, fault->pc, fault->what);
                    continue;
                case Cause::Boundary:  // the next block's boundary takes the interrupt
                    wr(UC_ARM_REG_PC, resume_pc | 1);
                    continue;
                case Cause::None:
                    break;
            }
            const std::uint32_t now_pc = rd(UC_ARM_REG_PC);
            if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED ||
                err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_WRITE_PROT ||
                err == UC_ERR_READ_PROT || err == UC_ERR_FETCH_PROT) {
                take_fault(kBusFault, mem_error ? mem_error_pc : now_pc,
                           mem_error.value_or(uc_strerror(err)));
                continue;
            }
            if (err != UC_ERR_OK) {
                rewind_to(now_pc);
                finish(EndReason::Error,
                       fmt::format("the emulated core stopped at {} (0x{:08X}): {}", where(now_pc),
                                   now_pc, uc_strerror(err)),
                       now_pc);
                return Stop::Ended;
            }
            // The core halted by itself: WFI.
            if (block->wfi_last && now_pc == block->addr + block->size) {
                block = &kNoBlock;
                sleeping = true;
                continue;
            }
            rewind_to(now_pc);
            finish(EndReason::Error,
                   fmt::format("the emulated core stopped unexpectedly at {} (0x{:08X})",
                               where(now_pc), now_pc),
                   now_pc);
            return Stop::Ended;
        }
    }

    // Bring the chip up to the reported cycle, so that pins and logs are complete.
    void settle() {
        if (cycles > chip.now()) {
            chip.advance(cycles);
        }
        refresh_events();
    }

    Stop run_until(std::uint64_t c) {
        limit = c;
        limit_ns.reset();
        return run();
    }
};

// ---------------------------------------------------------------------------------------------

Simulator::Simulator(const std::string& elf_path, Options opt)
    : impl_(std::make_unique<Impl>(elf_path, std::move(opt))) {
    impl_->open();
    impl_->reset();
}

Simulator::~Simulator() = default;

chip::Chip& Simulator::chip() {
    return impl_->chip;
}
const chip::Chip& Simulator::chip() const {
    return impl_->chip;
}
const ElfImage& Simulator::image() const {
    return impl_->img;
}
std::optional<Symbol> Simulator::symbol(std::string_view name) const {
    return impl_->img.symbol(name);
}
std::uint32_t Simulator::address_of(std::string_view name) const {
    const auto s = impl_->img.symbol(name);
    if (!s) {
        throw std::invalid_argument(fmt::format("{} has no symbol {}", impl_->img.path(), name));
    }
    return s->addr;
}

Stop Simulator::run_until(std::uint64_t cycle) {
    return impl_->run_until(cycle);
}
Stop Simulator::run_for(std::uint64_t n) {
    return impl_->run_until(impl_->cycles + n);
}
Stop Simulator::run_for_time(double ns) {
    impl_->limit_ns = ns;
    impl_->limit = impl_->cycle_at(ns);
    return impl_->run();
}

Stop Simulator::run_until_pc(std::uint32_t addr, std::uint64_t cycle_limit) {
    addr &= ~1U;
    auto& w = impl_->watch(addr);
    w.stop = true;
    const Stop r = impl_->run_until(cycle_limit);
    if (auto it = impl_->watches.find(addr); it != impl_->watches.end()) {
        it->second.stop = false;
    }
    impl_->unwatch_if_unused(addr);
    if (r == Stop::Reached && impl_->cause != Impl::Cause::Pc) {
        return Stop::Limit;
    }
    return r;
}
Stop Simulator::run_until_pc(std::string_view sym, std::uint64_t cycle_limit) {
    return run_until_pc(address_of(sym), cycle_limit);
}

std::uint64_t Simulator::cycles() const {
    return impl_->cycles;
}
std::uint64_t Simulator::instructions() const {
    return impl_->insns;
}
std::uint32_t Simulator::pc() const {
    return impl_->rd(UC_ARM_REG_PC);
}
bool Simulator::in_handler() const {
    return impl_->ipsr != 0;
}
unsigned Simulator::current_exception() const {
    return impl_->ipsr;
}
double Simulator::time_ns(std::uint64_t c) const {
    return impl_->time_ns(c);
}
std::uint64_t Simulator::cycle_at(double ns) const {
    return impl_->cycle_at(ns);
}

void Simulator::on_exception(std::function<void(const ExceptionEvent&)> fn) {
    impl_->on_exc = std::move(fn);
}

int Simulator::add_breakpoint(std::uint32_t addr,
                              std::function<void(std::uint32_t, std::uint64_t)> fn) {
    addr &= ~1U;
    const int id = impl_->next_bp_id++;
    impl_->watch(addr).fns.emplace_back(id, std::move(fn));
    return id;
}

void Simulator::remove_breakpoint(int id) {
    for (auto& [addr, w] : impl_->watches) {
        auto it =
            std::find_if(w.fns.begin(), w.fns.end(), [id](const auto& p) { return p.first == id; });
        if (it != w.fns.end()) {
            w.fns.erase(it);
            const std::uint32_t a = addr;
            impl_->unwatch_if_unused(a);
            return;
        }
    }
}

std::vector<std::uint8_t> Simulator::read_memory(std::uint32_t addr, std::size_t n) const {
    const auto& I = *impl_;
    if (addr >= kFlashBase && addr - kFlashBase + n <= kFlashSize) {
        return {I.flash.begin() + (addr - kFlashBase), I.flash.begin() + (addr - kFlashBase) + n};
    }
    if (addr >= kRamBase && addr - kRamBase + n <= kRamSize) {
        return {I.ram.begin() + (addr - kRamBase), I.ram.begin() + (addr - kRamBase) + n};
    }
    throw std::out_of_range(fmt::format("0x{:08X}+{}: not flash or RAM", addr, n));
}

std::uint32_t Simulator::read_u32(std::uint32_t addr) const {
    const auto b = read_memory(addr, 4);
    std::uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}

void Simulator::write_ram(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    if (addr < kRamBase || addr - kRamBase + bytes.size() > kRamSize) {
        throw std::out_of_range(fmt::format("0x{:08X}+{}: not RAM", addr, bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), impl_->ram.begin() + (addr - kRamBase));
}

void Simulator::write_u32(std::uint32_t addr, std::uint32_t value) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &value, 4);
    write_ram(addr, b);
}

std::uint32_t Simulator::reg(Reg r) const {
    std::uint32_t v = impl_->rd(uc_reg_id(r));
    if (r == Reg::XPSR) {
        v = (v & ~0x1FFU) | impl_->ipsr;
    }
    return v;
}

void Simulator::set_reg(Reg r, std::uint32_t value) {
    if (r == Reg::XPSR) {
        value = (value & (kXpsrFlags | kXpsrIt)) | kXpsrT;  // IPSR stays the simulator's
    }
    impl_->masks_known = false;
    impl_->dirty();
    if (r == Reg::PC) {
        value |= 1U;  // Thumb state
        impl_->block = &Impl::kNoBlock;
        impl_->sleeping = false;
        impl_->skip_once = 1;
    }
    impl_->wr(uc_reg_id(r), value);
}

bool Simulator::ended() const {
    return impl_->end.reason != EndReason::Running;
}
const End& Simulator::end() const {
    return impl_->end;
}
int Simulator::exit_code() const {
    return impl_->end.exit_code();
}

std::vector<chip::Pin> Simulator::recorded_pins() const {
    return impl_->opt.pins.empty() ? impl_->chip.output_pins() : impl_->opt.pins;
}

Summary Simulator::summary() const {
    const auto& I = *impl_;
    Summary s;
    s.image = I.img.path();
    s.cycles = I.cycles;
    s.time_ns = I.time_ns(I.cycles);
    s.instructions = I.insns;
    s.idle_cycles = I.idle_cycles;
    s.handler_cycles = I.handler_cycles + (I.ipsr != 0 ? I.cycles - I.handler_since : 0);
    s.cpu_load = I.cycles ? static_cast<double>(s.handler_cycles) / I.cycles : 0.0;
    s.clocks = I.clocks;
    for (unsigned n = 1; n < kExceptions; ++n) {
        if (I.exc_count[n] == 0) {
            continue;
        }
        const std::uint32_t v = I.img.vector(n);
        s.exceptions.push_back({n, std::string(exception_name(n)), I.img.describe(v & ~1U),
                                I.exc_count[n], I.exc_first[n]});
    }
    s.stack_top = I.stack_top;
    s.stack_size = I.stack_top - I.stack_bottom;
    s.stack_deepest = I.deepest;
    if (I.stack_tracking) {
        const auto bytes = read_memory(I.stack_bottom, I.stack_top - I.stack_bottom);
        const auto nz =
            std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
        if (nz != bytes.end()) {
            const auto at = I.stack_bottom + static_cast<std::uint32_t>(nz - bytes.begin());
            s.stack_deepest = s.stack_deepest ? std::min(*s.stack_deepest, at) : at;
        }
    }
    s.accesses = I.accesses;
    for (const auto& r : I.chip.reports()) {
        s.model_reports.push_back(fmt::format("cycle {}: {}", r.cycle, r.text));
    }
    for (const auto& f : I.faults) {
        s.model_reports.push_back("fault: " + f);
    }

    // Pins: edges, rising-to-rising periods and the high time within each.
    const auto& edges = I.chip.edges();
    for (const chip::Pin& p : recorded_pins()) {
        PinStats ps;
        ps.pin = p;
        ps.name = p.name();
        chip::Level level = I.initial_levels[static_cast<unsigned>(p.port) * 16 + p.n];
        std::optional<std::uint64_t> rise, fall;
        std::unordered_map<std::uint64_t, std::size_t> period_counts;
        double sum_period = 0, sum_duty = 0;
        std::size_t periods = 0;
        // The pin's changes, a pulse of no width (two changes in one cycle) left out, as in
        // the VCD.
        std::vector<chip::PinEdge> own;
        for (const auto& e : edges) {
            if (!(e.pin == p)) {
                continue;
            }
            if (!own.empty() && own.back().cycle == e.cycle) {
                own.back().level = e.level;
            } else {
                own.push_back(e);
            }
        }
        for (const auto& e : own) {
            if (e.level == level) {
                continue;
            }
            ++ps.edges;
            if (!ps.first_edge) {
                ps.first_edge = e.cycle;
            }
            const bool was_high = level == chip::Level::High;
            level = e.level;
            if (e.level == chip::Level::High) {
                ++ps.rising;
                if (rise && fall && *fall > *rise) {
                    const std::uint64_t period = e.cycle - *rise;
                    const double duty = static_cast<double>(*fall - *rise) / period;
                    ps.period_min = std::min(ps.period_min.value_or(period), period);
                    ps.period_max = std::max(ps.period_max.value_or(period), period);
                    ps.duty_min = periods ? std::min(ps.duty_min, duty) : duty;
                    ps.duty_max = periods ? std::max(ps.duty_max, duty) : duty;
                    sum_period += period;
                    sum_duty += duty;
                    ++periods;
                    ++period_counts[period];
                }
                rise = e.cycle;
            } else if (was_high) {
                fall = e.cycle;
            }
        }
        ps.final_level = level;
        if (periods) {
            ps.period_mean = sum_period / periods;
            ps.duty_mean = sum_duty / periods;
            const auto mode = std::max_element(
                period_counts.begin(), period_counts.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second || (a.second == b.second && a.first > b.first);
                });
            ps.period_mode = mode->first;
            ps.period_mode_share = static_cast<double>(mode->second) / periods;
        }
        s.pins.push_back(ps);
    }

    s.end = I.end;
    if (s.end.reason == EndReason::Running) {
        s.end.reason = EndReason::TimeLimit;
        s.end.cycle = I.cycles;
        s.end.pc = reg(Reg::PC);
        s.end.where = I.handler_name(s.end.pc);
        s.end.message = fmt::format("time limit: ran {:.3f} ms ({} cycles), core in {}",
                                    s.time_ns / 1e6, I.cycles, I.where(s.end.pc));
    }
    return s;
}

}  // namespace sim

// ---- Recordings --------------------------------------------------------------------------------

namespace sim {

namespace {

char vcd_level(chip::Level l) {
    switch (l) {
        case chip::Level::Low:
            return '0';
        case chip::Level::High:
            return '1';
        default:
            return 'z';
    }
}

std::string vcd_id(std::size_t i) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + i % 94));
        i /= 94;
    } while (i != 0);
    return id;
}

template <typename F>
void to_file(const std::string& path, F&& write) {
    std::ofstream out(path, std::ios::binary);
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
    write(out);
    out.flush();
    if (!out) {
        throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
    }
}

}  // namespace

void Simulator::write_vcd(std::ostream& out) const {
    const auto& I = *impl_;
    const auto pins = recorded_pins();
    std::string module = I.img.path();
    if (const auto slash = module.find_last_of('/'); slash != std::string::npos) {
        module.erase(0, slash + 1);
    }
    if (const auto dot = module.find('.'); dot != std::string::npos) {
        module.erase(dot);
    }
    out << "$version stm32sim $end\n$timescale 1ns $end\n";
    out << fmt::format("$scope module {} $end\n", module.empty() ? "chip" : module);
    std::array<int, 80> slot;
    slot.fill(-1);
    std::vector<char> last(pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        slot[static_cast<unsigned>(pins[i].port) * 16 + pins[i].n] = static_cast<int>(i);
        out << fmt::format("$var wire 1 {} {} $end\n", vcd_id(i), pins[i].name());
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < pins.size(); ++i) {
        last[i] = vcd_level(I.initial_levels[static_cast<unsigned>(pins[i].port) * 16 + pins[i].n]);
        out << last[i] << vcd_id(i) << '\n';
    }
    out << "$end\n";
    // Changes grouped by their time in ns; a pin that changes twice within one ns shows its
    // last level.
    std::int64_t t_now = 0;
    std::vector<std::pair<std::size_t, char>> pending;
    auto flush = [&] {
        bool stamped = false;
        for (auto& [i, v] : pending) {
            if (v != last[i]) {
                if (!stamped) {
                    out << '#' << t_now << '\n';
                    stamped = true;
                }
                out << v << vcd_id(i) << '\n';
                last[i] = v;
            }
        }
        pending.clear();
    };
    for (const auto& e : I.chip.edges()) {
        const int k = slot[static_cast<unsigned>(e.pin.port) * 16 + e.pin.n];
        if (k < 0) {
            continue;
        }
        const auto t = static_cast<std::int64_t>(std::llround(I.time_ns(e.cycle)));
        if (t != t_now) {
            flush();
            t_now = t;
        }
        auto it = std::find_if(pending.begin(), pending.end(), [k](const auto& p) {
            return p.first == static_cast<std::size_t>(k);
        });
        if (it != pending.end()) {
            it->second = vcd_level(e.level);
        } else {
            pending.emplace_back(static_cast<std::size_t>(k), vcd_level(e.level));
        }
    }
    flush();
    const auto t_end = static_cast<std::int64_t>(std::llround(I.time_ns(I.cycles)));
    out << '#' << std::max(t_end, t_now) << '\n';
}

void Simulator::write_trace(std::ostream& out) const {
    const auto& I = *impl_;
    out << "# cycle        time_us       dir width address    register          value\n";
    for (const auto& a : I.chip.log()) {
        const std::string name = I.chip.reg_name(a.addr);
        out << fmt::format("{:>12} {:>14.3f} {} {:>2}    0x{:08X} {:<17} 0x{:0{}X}\n", a.cycle,
                           I.time_ns(a.cycle) / 1000.0, a.dir == chip::Dir::Read ? "R" : "W",
                           a.width * 8, a.addr, name.empty() ? "?" : name, a.value, a.width * 2);
    }
}

void Simulator::write_json(std::ostream& out) const {
    out << summary_json(summary());
}

void Simulator::write_vcd(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_vcd(o); });
}
void Simulator::write_trace(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_trace(o); });
}
void Simulator::write_json(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_json(o); });
}

}  // namespace sim
