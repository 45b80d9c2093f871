// The simulator's set-up and its public API: the image loaded into the core's flash and RAM, the
// chip reset, registers and memory as the caller sees them.
#include "simulator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "fault_status.h"
#include "sim_impl.h"

namespace sim {

namespace {

// The part's exception names, from its board table.
const std::vector<std::string>& part_names() {
    static const std::vector<std::string> names =
        chip::board::exception_names(chip::board::stm32f103());
    return names;
}

constexpr std::uint32_t kScbVtor = chip::map::kScb + 0x08;

}  // namespace

std::string_view exception_name(unsigned number) {
    return number < part_names().size() ? std::string_view(part_names()[number])
                                        : std::string_view("?");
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
        case EndReason::BadInput:
            return kExitBadInput;
        case EndReason::SemihostExit:
            return code;
        case EndReason::Interrupted:
            return kExitInterrupted;
    }
    return kExitError;
}

int Summary::exit_code() const {
    const int code = end.exit_code();
    return code == kExitOk && refused > allowed ? kExitRefused : code;
}

// ---- Set-up --------------------------------------------------------------------------------

Simulator::Impl::Impl(ElfImage image, Options o)
    : opt(std::move(o)),
      img(std::move(image)),
      chip(opt.board.empty() ? chip::board::stm32f103() : opt.board,
           chip::Options{.crystal = opt.crystal,
                         .hse_hz = opt.hse_hz,
                         .hse_startup_us = opt.hse_startup_us,
                         .pll_lock_us = opt.pll_lock_us,
                         .lse_startup_us = opt.lse_startup_us,
                         .throw_on_stall = false,
                         .keep_log = opt.keep_log,
                         .keep_edges = opt.keep_edges}),
      exc(chip.device<chip::Nvic>().controller()),
      scb(chip.device<chip::Scb>()),
      systick(chip.device<chip::SysTick>()),
      cpu(img.flash(), img.ram(), *this) {
    cpu.semihosting = opt.semihosting;
    // A pin named twice is recorded once, where it was first named.
    std::vector<chip::Pin> pins;
    for (const chip::Pin& p : opt.pins) {
        if (std::find(pins.begin(), pins.end(), p) == pins.end()) {
            pins.push_back(p);
        }
    }
    opt.pins = std::move(pins);
    chip.observe(figures, chip::kPinEdges);
    chip.observe(*this, chip::kCoreConfigChanged | chip::kClocksChanged | chip::kPinConfigured);
    if (!opt.watch.empty() && !img.has_symbols()) {
        throw LoadError(fmt::format(
            "--watch needs an ELF image with symbols: {} is {}", safe_input::printable(img.path()),
            img.format() == formats::Format::Elf        ? "an ELF image without a symbol table"
            : img.format() == formats::Format::IntelHex ? "an Intel HEX file"
                                                        : "a raw binary"));
    }
    take_symbols(nullptr);
    for (std::size_t i = 0; i < opt.drives.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (opt.drives[i].pin == opt.drives[j].pin) {
                throw LoadError(fmt::format("{} is driven twice", opt.drives[i].pin.name()));
            }
        }
    }
}

// The main stack's region, as the image tells it. Its top: the start-up's __initial_sp, or a
// linker script's __StackTop or _estack, where it lies in RAM or just past its end; else the
// initial SP (which the loader has checked). Its bottom, below the top: a symbol at the
// stack's low end (the start-up's Stack_Mem, a linker script's __StackLimit, _sstack or
// __stack_start__), or the top less a stack size symbol (Stack_Size, _Min_Stack_Size,
// __stack_size__), or the end of what the image's segments take in RAM (.data, .bss) where
// that lies below the top (a stack from the initial SP down to the end of .bss); else 1 KiB
// below the top.
std::pair<std::uint32_t, std::uint32_t> Simulator::Impl::stack_region() const {
    const auto in_ram_or_end = [](std::uint32_t a) { return a - kRamBase - 1 < kRamSize; };
    std::uint32_t top = img.initial_sp();
    for (const char* name : {"__initial_sp", "__StackTop", "_estack"}) {
        if (const auto s = symbol(name); s && in_ram_or_end(s->addr)) {
            top = s->addr;
            break;
        }
    }
    for (const char* name : {"Stack_Mem", "__StackLimit", "_sstack", "__stack_start__"}) {
        if (const auto s = symbol(name); s && s->addr >= kRamBase && s->addr < top) {
            return {top, s->addr};
        }
    }
    for (const char* name : {"Stack_Size", "_Min_Stack_Size", "__stack_size__"}) {
        if (const auto s = symbol(name); s && s->addr != 0 && s->addr <= top - kRamBase) {
            return {top, top - s->addr};
        }
    }
    if (img.ram_end() > kRamBase && img.ram_end() < top) {
        return {top, img.ram_end()};
    }
    return {top, top >= kRamBase + 1024 ? top - 1024 : kRamBase};
}

void Simulator::Impl::take_symbols(std::vector<std::string>* notes) {
    const auto [top, bottom] = stack_region();
    stack_top = top;
    stack_bottom = bottom;
    // The high-water mark: the start-up's zero fill writes the whole stack, so from main on the
    // deepest byte that is no longer 0 is the deepest the firmware wrote (a slot written with 0
    // goes unseen). The stack is read when the summary is made, not watched store by store.
    if (main_addr != 1) {
        watches[main_addr].internal = false;
        unwatch_if_unused(main_addr);
        main_addr = 1;
    }
    if (const auto m = symbol("main"); m && m->function) {
        main_addr = m->addr;
        watch(main_addr).internal = true;
    }
    stack_tracking = main_addr == 1;
    deepest.reset();
    watched.clear();
    for (const std::string& name : opt.watch) {
        const auto sym = symbol(name);
        std::string why;
        if (!sym || sym->function) {
            why = fmt::format("{} has no global {}", img.path(), name);
        } else if (sym->size != 1 && sym->size != 2 && sym->size != 4 && sym->size != 8) {
            why = fmt::format("{} is {} bytes: a watched global has 1, 2, 4 or 8", name, sym->size);
        } else {
            watched.push_back(*sym);
            continue;
        }
        if (notes == nullptr) {
            throw LoadError(why);
        }
        notes->push_back(fmt::format("--watch {}: {}; left out of the summary", name, why));
    }
}

std::string Simulator::Impl::where(std::uint32_t pc) const {
    return symbols_unknown ? fmt::format("0x{:08X}", pc) : img.describe(pc);
}

void Simulator::Impl::reset() {
    chip.reset();
    exc_handler_count.fill(0);
    const auto tree = chip.clocks();
    clocks = {{0, 0.0, tree}};
    segments = {{0, 0.0, tree.hclk}};
    // The driven pins take their levels of cycle 0 before the initial levels are read.
    for (const PinDrive& d : opt.drives) {
        chip.drive_pin(d.pin, drive_source(d, [this](double ns) { return cycle_at(ns); }));
    }
    outputs_seen = 0;
    for (unsigned i = 0; i < chip::kPinCount; ++i) initial_levels[i] = chip.pin(chip::pin_at(i));
    restart_recordings();
    changes = {};
    const std::uint32_t pc = reset_core();
    cpu.set_flash_timing(tree.flash_latency, tree.prefetch);
    configure_core();
    refresh_events();
    check_reset_vector(pc);
}

// SP from word 0, PC from word 1 of the vector table as the flash holds it now, thread mode,
// privileged, on the main stack. Returns the reset vector. The part boots from flash with VTOR 0,
// flash aliased there; an image behind a boot loader (LoadOptions::vector_table) starts as the
// boot loader hands over to it: SCB_VTOR written with its table's address (a write the chip's
// access log keeps), then MSP and PC loaded from that table. A system reset boots so again.
std::uint32_t Simulator::Impl::reset_core() {
    const std::uint32_t table = img.vector_table();
    if (img.options().vector_table) {
        chip.write(kScbVtor, 4, table);
    }
    std::uint32_t vectors[2] = {};
    cpu.peek(table, vectors, sizeof vectors);
    cpu.reset(vectors[0], vectors[1]);
    note_handler(1, vectors[1] & ~1U);
    return vectors[1];
}

// A reset vector without the Thumb bit clears EPSR.T, and the first instruction faults as the
// core's does: a UsageFault (INVSTATE), taken as HardFault since UsageFault is disabled at reset.
void Simulator::Impl::check_reset_vector(std::uint32_t pc) {
    if ((pc & 1U) == 0) {
        take_fault({kUsageFault, pc,
                    fmt::format("the reset vector 0x{:08X} has bit 0 clear, not a Thumb "
                                "address (INVSTATE)",
                                pc),
                    fault::INVSTATE, std::nullopt});
    }
}

std::string Simulator::Impl::handler_name(std::uint32_t pc) const {
    if (!img.has_symbols()) {
        return fmt::format("0x{:08X} (no symbols)", pc);
    }
    const Symbol* s = symbol_at(pc);
    return s ? safe_input::printable(s->name) : fmt::format("0x{:08X}", pc);
}

// The handler comes from the table SCB_VTOR pointed to when the exception was taken: a firmware
// that moves VTOR (to a table in RAM, or its own behind a boot loader) has its exceptions named
// from the table they ran from.
void Simulator::Impl::note_handler(unsigned n, std::uint32_t entry) {
    auto& seen = exc_handlers[n];
    auto& count = exc_handler_count[n];
    if (std::find(seen.begin(), seen.begin() + count, entry) == seen.begin() + count &&
        count < kNamedHandlers) {
        seen[count++] = entry;
    }
}

std::string Simulator::Impl::handlers_text(unsigned n) const {
    std::string out;
    for (std::size_t i = 0; i < exc_handler_count[n]; ++i) {
        out += (i == 0 ? "" : ", ") + where(exc_handlers[n][i]);
    }
    if (out.empty()) {  // counted without an entry: named from the table VTOR points to now
        std::uint32_t v = 0;
        cpu.peek(vector_table() + 4 * n, &v, 4);
        out = where(v & ~1U);
    }
    return out;
}

void Simulator::Impl::finish(EndReason r, std::string msg, std::uint32_t pc, std::uint64_t cycle) {
    if (end.reason != EndReason::Running) {
        return;
    }
    end.reason = r;
    end.message = std::move(msg);
    end.pc = pc;
    end.cycle = cycle;
    end.where = handler_name(pc);
    cpu.horizon = 0;  // the core stops at the next boundary
}

void Simulator::Impl::interrupt(std::string_view cause) {
    const std::uint32_t pc = cpu.pc();
    finish(EndReason::Interrupted,
           fmt::format("{}: ran {:.3f} ms ({} cycles), core in {}", cause,
                       time_ns(cpu.cycles()) / 1e6, cpu.cycles(), where(pc)),
           pc, cpu.cycles());
}

void Simulator::Impl::interrupt_by(int sig) {
    const char* name = sig == SIGINT    ? "SIGINT"
                       : sig == SIGTERM ? "SIGTERM"
                       : sig == SIGHUP  ? "SIGHUP"
                                        : nullptr;
    interrupt(name != nullptr ? fmt::format("interrupted by {}", name)
                              : fmt::format("interrupted by signal {}", sig));
}

// ---- The public API ------------------------------------------------------------------------

Simulator::Simulator(const std::string& elf_path, Options opt) {
    ElfImage image(elf_path, opt.load);  // read before opt is handed on
    impl_ = std::make_unique<Impl>(std::move(image), std::move(opt));
    impl_->reset();
}

Simulator::Simulator(ElfImage image, Options opt)
    : impl_(std::make_unique<Impl>(std::move(image), std::move(opt))) {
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
    return impl_->symbol(name);
}
std::uint32_t Simulator::address_of(std::string_view name) const {
    const auto s = impl_->symbol(name);
    if (!s) {
        throw std::invalid_argument(fmt::format("{} has no symbol {}", impl_->img.path(), name));
    }
    return s->addr;
}

bool Simulator::flash_holds(const ElfImage& img, std::uint32_t flash_end) const {
    const std::size_t n = std::max<std::size_t>(
        img.flash_used(), std::clamp(flash_end, kFlashBase, kFlashBase + kFlashSize) - kFlashBase);
    return std::equal(img.flash().begin(), img.flash().begin() + static_cast<std::ptrdiff_t>(n),
                      impl_->cpu.flash());
}

std::vector<std::string> Simulator::use_image(ElfImage img) {
    auto& I = *impl_;
    I.img = std::move(img);
    I.symbols_unknown.reset();
    std::vector<std::string> notes;
    I.take_symbols(&notes);
    return notes;
}

void Simulator::forget_image(std::string why) {
    auto& I = *impl_;
    I.symbols_unknown = std::move(why);
    std::vector<std::string> none_watched;  // no symbol is known: every watched name is left out
    I.take_symbols(&none_watched);
    // The stack from the flash's own vector table, where word 0 is a RAM address.
    std::uint32_t sp = 0;
    I.cpu.peek(kFlashBase, &sp, sizeof sp);
    if (sp - kRamBase - 1 < kRamSize) {
        I.stack_top = sp;
        I.stack_bottom = sp >= kRamBase + 1024 ? sp - 1024 : kRamBase;
    }
}

bool Simulator::symbols_known() const {
    return !impl_->symbols_unknown;
}

std::string Simulator::image_name() const {
    const auto& I = *impl_;
    return I.symbols_unknown ? "symbols unknown: " + *I.symbols_unknown : I.img.path();
}

Stop Simulator::run_until(std::uint64_t cycle) {
    return impl_->run_until(cycle);
}
Stop Simulator::run_for(std::uint64_t n) {
    return impl_->run_until(impl_->cpu.cycles() + n);
}
Stop Simulator::run_for_time(double ns) {
    impl_->limit_ns = ns;
    impl_->limit = impl_->cycle_at(ns);
    return impl_->run();
}

Stop Simulator::run_until_pc(std::uint32_t addr, std::uint64_t cycle_limit) {
    addr &= ~1U;
    impl_->watch(addr).stop = true;
    const Stop r = impl_->run_until(cycle_limit);
    if (auto it = impl_->watches.find(addr); it != impl_->watches.end()) {
        it->second.stop = false;
    }
    impl_->unwatch_if_unused(addr);
    if (r == Stop::Reached && !impl_->stopped_at) {
        return Stop::Limit;
    }
    return r;
}
Stop Simulator::run_until_pc(std::string_view sym, std::uint64_t cycle_limit) {
    return run_until_pc(address_of(sym), cycle_limit);
}

std::uint64_t Simulator::cycles() const {
    return impl_->cpu.cycles();
}
std::uint64_t Simulator::instructions() const {
    return impl_->cpu.instructions();
}
std::uint32_t Simulator::pc() const {
    return impl_->cpu.pc();
}
bool Simulator::in_handler() const {
    return impl_->cpu.ipsr() != 0;
}
unsigned Simulator::current_exception() const {
    return impl_->cpu.ipsr();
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
    std::vector<std::uint8_t> out(n);
    if (!impl_->cpu.peek(addr, out.data(), n)) {
        throw std::out_of_range(fmt::format("0x{:08X}+{}: not flash or RAM", addr, n));
    }
    return out;
}

std::uint32_t Simulator::read_u32(std::uint32_t addr) const {
    const auto b = read_memory(addr, 4);
    std::uint32_t v;
    std::memcpy(&v, b.data(), 4);
    return v;
}

void Simulator::write_ram(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    if (!impl_->cpu.poke(addr, bytes.data(), bytes.size())) {
        throw std::out_of_range(fmt::format("0x{:08X}+{}: not RAM", addr, bytes.size()));
    }
}

void Simulator::write_u32(std::uint32_t addr, std::uint32_t value) {
    std::vector<std::uint8_t> b(4);
    std::memcpy(b.data(), &value, 4);
    write_ram(addr, b);
}

std::uint32_t Simulator::reg(Reg r) const {
    const Cpu& c = impl_->cpu;
    switch (r) {
        case Reg::XPSR:
            return c.xpsr();
        case Reg::MSP:
            return c.msp();
        case Reg::PSP:
            return c.psp();
        case Reg::PRIMASK:
            return c.primask;
        case Reg::BASEPRI:
            return c.basepri;
        case Reg::FAULTMASK:
            return c.faultmask;
        case Reg::CONTROL:
            return c.control();
        default:
            return c.reg(static_cast<unsigned>(r));
    }
}

void Simulator::set_reg(Reg r, std::uint32_t value) {
    Cpu& c = impl_->cpu;
    impl_->irq_dirty = true;
    switch (r) {
        case Reg::XPSR:  // IPSR stays the simulator's
            c.set_xpsr((value & (kXpsrFlags | kXpsrIt)) | kXpsrT);
            break;
        case Reg::MSP:
            c.set_msp(value);
            break;
        case Reg::PSP:
            c.set_psp(value);
            break;
        case Reg::PRIMASK:
            c.primask = value & 1;
            break;
        case Reg::BASEPRI:
            c.basepri = value & 0xF0;
            break;
        case Reg::FAULTMASK:
            c.faultmask = value & 1;
            break;
        case Reg::CONTROL:
            c.set_control(value);
            break;
        case Reg::PC:
            c.set_pc(value);
            c.cancel_pass();
            impl_->sleeping = false;
            break;
        default:
            c.set_reg(static_cast<unsigned>(r), value);
            break;
    }
    impl_->exc.show(impl_->core_state());  // the masks SCB_ICSR's VECTPENDING counts
}

bool Simulator::ended() const {
    return impl_->end.reason != EndReason::Running;
}
const End& Simulator::end() const {
    return impl_->end;
}
void Simulator::interrupt(std::string_view cause) {
    impl_->interrupt(cause);
}
void Simulator::stop_on(const volatile std::sig_atomic_t* flag) {
    impl_->stop_flag = flag;
    impl_->poll_at = kNever;
}
int Simulator::exit_code() const {
    const int code = impl_->end.exit_code();
    return code == kExitOk && impl_->chip.refused_count() > allowed_accesses(*impl_) ? kExitRefused
                                                                                     : code;
}

std::vector<chip::Pin> Simulator::recorded_pins() const {
    if (!impl_->opt.pins.empty()) {
        return impl_->opt.pins;
    }
    std::vector<chip::Pin> pins = impl_->chip.output_pins();
    for (const PinDrive& d : impl_->opt.drives) {
        if (std::find(pins.begin(), pins.end(), d.pin) == pins.end()) {
            pins.push_back(d.pin);
        }
    }
    return pins;
}

}  // namespace sim
