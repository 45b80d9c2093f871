// The chip: its devices at their places, the bus (decode, access log, reports of refused
// accesses, stall detection), and the public face of Chip.
#include <fmt/format.h>

#include "chip_impl.h"
#include "memory_map.h"

namespace chip {

namespace {

constexpr std::uint32_t width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

std::string where(const Reg& r) {
    return fmt::format("{} ({:#010x})", r.name, r.addr);
}

Timer* timer(const std::array<Timer*, 4>& tim, unsigned n) {
    return n >= 1 && n <= 4 ? tim[n - 1] : nullptr;
}

}  // namespace

std::string Pin::name() const {
    return fmt::format("P{}{}", static_cast<char>('A' + static_cast<int>(port)), n);
}

// The part's blocks: one line each.
Chip::Impl::Impl(Options o) : opt(o) {
    rcc = add<Rcc>({map::kRcc, map::kBlockSize, "RCC"}, opt);
    flash = add<FlashIf>({map::kFlashIf, map::kBlockSize, "FLASH"});
    static constexpr const char* kPortEn[5] = {"IOPAEN", "IOPBEN", "IOPCEN", "IOPDEN", "IOPEEN"};
    for (unsigned p = 0; p < 5; ++p) {
        gpio[p] = add<Gpio>({map::gpio(p),
                             map::kBlockSize,
                             fmt::format("GPIO{}", char('A' + p)),
                             {Bus::Apb2, static_cast<std::uint8_t>(2 + p), kPortEn[p]}},
                            static_cast<Port>(p));
    }
    tim[0] = add<Timer>({map::kTim1, map::kBlockSize, "TIM1", {Bus::Apb2, 11, "TIM1EN"}}, 1);
    tim[1] = add<Timer>({map::kTim2, map::kBlockSize, "TIM2", {Bus::Apb1, 0, "TIM2EN"}}, 2);
    tim[2] = add<Timer>({map::kTim3, map::kBlockSize, "TIM3", {Bus::Apb1, 1, "TIM3EN"}}, 3);
    tim[3] = add<Timer>({map::kTim4, map::kBlockSize, "TIM4", {Bus::Apb1, 2, "TIM4EN"}}, 4);
    nvic = add<Nvic>({map::kNvic, map::kNvicSize, "NVIC"});
    scb = add<Scb>({map::kScb, map::kScbSize, "SCB"});
    links.pins.set_slot(links.sched.add(links.pins));
    reset();
}

void Chip::Impl::attach(std::unique_ptr<Device> d, const Block& where) {
    table.add(*d, where);
    const Scheduler::Slot slot = d->timed() ? links.sched.add(*d) : Scheduler::Slot{0};
    d->attach(links, where, slot);
    devices.push_back(std::move(d));
    poll_reg = nullptr;  // the table may have moved its registers
}

void Chip::Impl::reset() {
    log.clear();
    if (opt.keep_log) log.reserve(4096);
    reports.clear();
    stalled.reset();
    poll_reg = nullptr;
    poll_value = 0;
    poll_count = 0;

    links.sched.reset();
    links.irq.reset();
    links.clocks.reset();
    links.pins.reset(opt.keep_edges);
    for (const auto& d : devices) d->reset();
}

void Chip::Impl::report(std::uint32_t addr, unsigned width, Dir dir, Problem p, std::string text) {
    reports.push_back(
        {links.sched.now(), addr, static_cast<std::uint8_t>(width), dir, p, std::move(text)});
}

void Chip::Impl::check_stall(const Reg& r, std::uint32_t value, bool refused) {
    if (&r == poll_reg && value == poll_value) {
        ++poll_count;
    } else {
        poll_reg = &r;
        poll_value = value;
        poll_count = 1;
    }
    if (opt.stall_polls == 0 || poll_count < opt.stall_polls || stalled) return;
    const std::optional<Stuck> why = refused ? Stuck{"", fmt::format("{} is off", r.gate.name)}
                                             : r.dev->stuck(r, links.sched.next() != kNever);
    if (!why) return;
    const std::string& bit = why->bit;
    const std::string what = bit.empty() ? fmt::format("{} polled {} times: reads {:#x}, {}",
                                                       r.name, poll_count, value, why->reason)
                                         : fmt::format("{} polled {} times: {} {}", r.name,
                                                       poll_count, bit, why->reason);
    stalled.emplace(r.addr, r.name, bit, what);
}

// Decodes an access; reports it, as the chip would refuse it, when no register lies at addr,
// when the register does not allow the width, or when its block's clock is off.
std::pair<const Reg*, Chip::Impl::Admit> Chip::Impl::admit(std::uint32_t addr, unsigned width,
                                                           Dir dir) {
    const bool rd = dir == Dir::Read;
    const char* what = rd ? "read" : "write";
    const char* prep = rd ? "from" : "to";
    const Reg* r = table.decode(addr);
    if (r == nullptr) {
        const Block* b = table.block_of(addr);
        report(addr, width, dir, Problem::UnknownAddress,
               b ? fmt::format("{} of {} bits {} {:#010x}: no register of {} at offset {:#05x}",
                               what, 8 * width, prep, addr, b->name, addr - b->base)
                 : fmt::format("{} of {} bits {} {:#010x}: no modelled register there", what,
                               8 * width, prep, addr));
        return {nullptr, Admit::Refused};
    }
    if (r->addr != addr || r->width != width) {
        report(addr, width, dir, Problem::BadWidth,
               fmt::format("{} of {} bits {} {:#010x} ({}): {} allows {}-bit accesses at "
                           "{:#010x} only",
                           what, 8 * width, prep, addr, r->name, r->name, 8 * r->width, r->addr));
        return {r, Admit::Refused};
    }
    if (!links.clocks.on(r->gate)) {
        report(addr, width, dir, Problem::Unclocked,
               fmt::format("{} of {} bits {} {} while {} is off: {}", what, 8 * width, prep,
                           where(*r), r->gate.name, rd ? "reads 0" : "dropped"));
        return {r, Admit::Unclocked};
    }
    return {r, Admit::Ok};
}

std::uint32_t Chip::Impl::read(std::uint32_t addr, unsigned width) {
    const auto [r, verdict] = admit(addr, width, Dir::Read);
    std::uint32_t v = 0;
    if (verdict == Admit::Ok) {
        v = r->dev->read(*r) & width_mask(width);
    }
    const Access a{links.sched.now(), addr, static_cast<std::uint8_t>(width), v, Dir::Read};
    if (opt.keep_log) log.push_back(a);
    const bool was_stalled = stalled.has_value();
    // a read that a poll loop can repeat: a register, at its width (clocked or not)
    if (verdict != Admit::Refused) check_stall(*r, v, verdict != Admit::Ok);
    if (hook) hook(a);
    if (!was_stalled && stalled && opt.throw_on_stall) throw *stalled;
    return v;
}

void Chip::Impl::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
    value &= width_mask(width);
    poll_reg = nullptr;  // a write ends any poll: what it waits for may change now
    poll_count = 0;
    const Access a{links.sched.now(), addr, static_cast<std::uint8_t>(width), value, Dir::Write};
    if (opt.keep_log) log.push_back(a);
    const auto [r, verdict] = admit(addr, width, Dir::Write);
    if (verdict == Admit::Ok) {
        r->dev->write(*r, value);
    }
    if (hook) hook(a);
}

// ---- Chip -------------------------------------------------------------------------------------

Chip::Chip(Options opt) : impl_(std::make_unique<Impl>(opt)) {}
Chip::~Chip() = default;

void Chip::reset() {
    impl_->reset();
}
const Options& Chip::options() const {
    return impl_->opt;
}
void Chip::add_device(std::unique_ptr<Device> device, const Block& where) {
    Device& d = *device;
    impl_->attach(std::move(device), where);
    d.reset();
}

// ---- Bus

std::uint32_t Chip::read(std::uint32_t addr, unsigned width) {
    return impl_->read(addr, width);
}
void Chip::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
    impl_->write(addr, width, value);
}
std::string Chip::reg_name(std::uint32_t addr) const {
    const Reg* r = impl_->table.decode(addr);
    return r ? r->name : std::string{};
}
std::uint32_t Chip::peek(std::uint32_t addr) const {
    const Reg* r = impl_->table.decode(addr);
    return (r && r->addr == addr) ? r->dev->peek(*r) : 0;
}
std::optional<Chip::RegSpan> Chip::reg_span(std::uint32_t addr) const {
    if (const Reg* r = impl_->table.decode(addr)) return RegSpan{r->addr, r->width};
    if (impl_->table.block_of(addr) != nullptr) return RegSpan{addr, 0};
    return std::nullopt;
}
const std::vector<Access>& Chip::log() const {
    return impl_->log;
}
void Chip::clear_log() {
    impl_->log.clear();
}
const std::vector<Report>& Chip::reports() const {
    return impl_->reports;
}
void Chip::clear_reports() {
    impl_->reports.clear();
}
void Chip::set_access_hook(std::function<void(const Access&)> hook) {
    impl_->hook = std::move(hook);
}
const std::optional<Stall>& Chip::stalled() const {
    return impl_->stalled;
}

// ---- Time

std::uint64_t Chip::now() const {
    return impl_->links.sched.now();
}
void Chip::advance(std::uint64_t cycle) {
    impl_->links.sched.advance(cycle);
}
std::uint64_t Chip::next_event() const {
    return impl_->links.sched.next();
}
std::uint64_t Chip::next_irq_event() const {
    return impl_->links.sched.next_irq();
}
std::uint64_t Chip::events_processed() const {
    return impl_->links.sched.events();
}

// ---- Clock tree

ClockTree Chip::clocks() const {
    return impl_->rcc->clocks(impl_->flash->acr());
}

// ---- NVIC and SCB

std::uint64_t Chip::irq_lines() const {
    return impl_->links.irq.level();
}
std::uint64_t Chip::irq_pending() const {
    return impl_->nvic->pending();
}
std::uint64_t Chip::irq_enabled() const {
    return impl_->nvic->enabled();
}
std::uint64_t Chip::irq_active() const {
    return impl_->nvic->active();
}
std::uint8_t Chip::irq_priority(unsigned irq) const {
    return impl_->nvic->priority(irq);
}
void Chip::irq_acknowledge(unsigned irq) {
    impl_->nvic->acknowledge(irq);
}
void Chip::irq_complete(unsigned irq) {
    impl_->nvic->complete(irq);
}
std::uint32_t Chip::shcsr() const {
    return impl_->scb->shcsr();
}
std::uint32_t Chip::aircr() const {
    return impl_->scb->aircr();
}
unsigned Chip::prigroup() const {
    return impl_->scb->prigroup();
}
std::uint8_t Chip::system_priority(unsigned exception) const {
    return impl_->scb->system_priority(exception);
}

// ---- Timers

std::uint64_t Chip::timer_next_update(unsigned n) const {
    const Timer* t = timer(impl_->tim, n);
    return t ? t->next_update() : kNever;
}
void Chip::timer_raise_flags(unsigned n, std::uint16_t flags) {
    if (Timer* t = timer(impl_->tim, n)) t->raise_flags(flags);
}
Level Chip::timer_input(unsigned n, unsigned channel) const {
    const Timer* t = timer(impl_->tim, n);
    return t && channel >= 1 && channel <= 4 ? t->input(channel - 1) : Level::Z;
}

// ---- Pins

Level Chip::pin(Pin p) const {
    return impl_->links.pins.level({p.port, static_cast<std::uint8_t>(p.n & 15u)});
}
std::vector<Pin> Chip::output_pins() const {
    return impl_->links.pins.outputs();
}
const std::vector<PinEdge>& Chip::edges() const {
    return impl_->links.pins.edges();
}
void Chip::set_edge_listener(std::function<void(const PinEdge&)> listener) {
    impl_->links.pins.set_edge_listener(std::move(listener));
}
void Chip::drive_pin(Pin p, Level level, std::uint64_t cycle) {
    impl_->links.pins.drive(p, level, cycle);
}
void Chip::undrive_pin(Pin p, std::uint64_t cycle) {
    impl_->links.pins.drive(p, Level::Z, cycle);
}
Level Chip::driven(Pin p) const {
    return impl_->links.pins.driven({p.port, static_cast<std::uint8_t>(p.n & 15u)});
}

}  // namespace chip
