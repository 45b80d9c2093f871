// The chip: its devices at their places, the bus (decode, access log, reports of refused
// accesses, stall detection), and the public face of Chip.
#include <fmt/format.h>

#include <stdexcept>

#include "chip_impl.h"
#include "memory_map.h"

namespace chip {

namespace {

constexpr std::uint32_t width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

// "16-bit", "16- or 32-bit"
std::string widths_text(unsigned widths) {
    std::string out;
    for (const unsigned w : {1u, 2u, 4u}) {
        if ((widths & w) == 0) continue;
        const bool last = (widths & ~(2 * w - 1)) == 0;
        if (!out.empty()) out += last ? " or " : ", ";
        out += fmt::format("{}", 8 * w);
        out += last ? "-bit" : "-";
    }
    return out;
}

std::string where(const Reg& r) {
    return fmt::format("{} ({:#010x})", r.name, r.addr);
}

Timer* timer(const std::array<Timer*, 4>& tim, unsigned n) {
    return n >= 1 && n <= 4 ? tim[n - 1] : nullptr;
}

Usart& usart_n(const std::array<Usart*, 3>& u, unsigned n) {
    if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no USART{} on this part", n));
    return *u[n - 1];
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
    Exti* exti = add<Exti>({map::kExti, map::kBlockSize, "EXTI"});
    add<Afio>({map::kAfio, map::kBlockSize, "AFIO", {Bus::Apb2, 0, "AFIOEN"}}, *exti);
    usart[0] = add<Usart>({map::kUsart1, map::kBlockSize, "USART1", {Bus::Apb2, 14, "USART1EN"}}, 1,
                          Pin{Port::A, 9}, 37);
    usart[1] = add<Usart>({map::kUsart2, map::kBlockSize, "USART2", {Bus::Apb1, 17, "USART2EN"}}, 2,
                          Pin{Port::A, 2}, 38);
    usart[2] = add<Usart>({map::kUsart3, map::kBlockSize, "USART3", {Bus::Apb1, 18, "USART3EN"}}, 3,
                          Pin{Port::B, 10}, 39);
    nvic = add<Nvic>({map::kNvic, map::kNvicSize, "NVIC"});
    scb = add<Scb>({map::kScb, map::kScbSize, "SCB"});
    systick = add<SysTick>({map::kSysTick, map::kSysTickSize, "SYST"});
    add<Stir>({map::kStir, map::kStirSize, "NVIC"});
    add<Dcb>({map::kDcb, map::kDcbSize, "DCB"});
    add<Dwt>({map::kDwt, map::kDwtSize, "DWT"});
    add<Signature>({map::kSignature, map::kSignatureSize, "ESIG"});
    links.pins.set_slot(links.sched.add(links.pins));
    links.refuse = [this](const std::string& text) {
        report(current.addr, current.width, current.dir, Problem::Unsupported, [&] {
            return fmt::format("{} of {} bits {} {:#010x} ({}): {}",
                               current.dir == Dir::Read ? "read" : "write", 8 * current.width,
                               current.dir == Dir::Read ? "from" : "to", current.addr,
                               reg_name_at(current.addr), text);
        });
    };
    reset();
}

void Chip::Impl::attach(std::unique_ptr<Device> d, const Block& where) {
    table.add(*d, where);
    const Scheduler::Slot slot = d->timed() ? links.sched.add(*d) : Scheduler::Slot{0};
    d->attach(links, where, slot);
    devices.push_back(std::move(d));
    poll_width = 0;  // no poll across a change of the table
}

void Chip::Impl::reset() {
    log.clear();
    if (opt.keep_log) log.reserve(4096);
    notes.clear();
    stalled.reset();
    poll_width = 0;
    poll_value = 0;
    poll_count = 0;

    links.sched.reset();
    links.irq.reset();
    links.clocks.reset();
    links.trace.reset();
    links.pins.reset(opt.keep_edges);
    for (const auto& d : devices) d->reset();
}

// A system reset in the middle of a run (SCB_AIRCR.SYSRESETREQ): every device back to its
// reset state at the current cycle. Time goes on; the access log, the notes, the pin record
// and the levels driven from outside stay, as the world outside the chip is not reset.
void Chip::Impl::system_reset() {
    stalled.reset();
    poll_width = 0;
    poll_value = 0;
    poll_count = 0;
    links.sched.clear();
    links.irq.reset();
    links.clocks.reset();
    links.trace.reset();
    links.pins.system_reset();
    for (const auto& d : devices) d->reset();
}

std::string Chip::Impl::reg_name_at(std::uint32_t addr) const {
    const Reg* r = table.decode(addr);
    return r ? r->name : fmt::format("{:#010x}", addr);
}

void Chip::Impl::check_stall(std::uint32_t addr, unsigned width, const Reg* r, Admit verdict,
                             std::uint32_t value) {
    if (addr == poll_addr && width == poll_width && value == poll_value) {
        ++poll_count;
    } else {
        poll_addr = addr;
        poll_width = width;
        poll_value = value;
        poll_count = 1;
    }
    if (opt.stall_polls == 0 || poll_count < opt.stall_polls || stalled) return;
    std::optional<Stuck> why;
    std::string name;
    if (verdict == Admit::Refused) {
        // nothing the model does can make a refused read give anything but 0
        const Block* b = r ? nullptr : table.block_of(addr);
        name = r ? r->name : fmt::format("{:#010x}", addr);
        why = Stuck{"", r   ? fmt::format("the {}-bit read is refused ({} allows {} accesses at "
                                            "{:#010x} only) and nothing changes that",
                                          8 * width, r->name, widths_text(r->widths), r->addr)
                        : b ? fmt::format("no register of {} at offset {:#05x}: the read is "
                                          "refused and nothing changes that",
                                          b->name, addr - b->base)
                            : std::string("no modelled register there: the read is refused and "
                                          "nothing changes that")};
    } else {
        name = r->name;
        why = verdict == Admit::Unclocked
                  ? Stuck{"", fmt::format("{} is off", r->gate.name)}
                  : r->dev->stuck(*r, links.sched.next() != kNever || links.pins.lazy_pending());
    }
    if (!why) return;
    const std::string& bit = why->bit;
    const std::string what =
        bit.empty() ? fmt::format("{} polled {} times: reads {:#x}, {}", name, poll_count, value,
                                  why->reason)
                    : fmt::format("{} polled {} times: {} {}", name, poll_count, bit, why->reason);
    stalled.emplace(addr, name, bit, what);
}

// Decodes an access; reports it, as the chip would refuse it, when no register lies at addr,
// when the register does not allow the width, or when its block's clock is off. A register
// whose device allows it is also reached by a narrower access within it, or by a wider one that
// spans it and the registers after it (the core's registers, as the architecture has them).
Chip::Impl::Plan Chip::Impl::admit(std::uint32_t addr, unsigned width, Dir dir) {
    const bool rd = dir == Dir::Read;
    const char* what = rd ? "read" : "write";
    const char* prep = rd ? "from" : "to";
    const Reg* r = table.decode(addr);
    if (r == nullptr) {
        const Block* b = table.block_of(addr);
        report(addr, width, dir, Problem::UnknownAddress, [&] {
            return b ? fmt::format(
                           "{} of {} bits {} {:#010x}: no register of {} at offset "
                           "{:#05x}",
                           what, 8 * width, prep, addr, b->name, addr - b->base)
                     : fmt::format("{} of {} bits {} {:#010x}: no modelled register there", what,
                                   8 * width, prep, addr);
        });
        return {nullptr, Shape::Exact, Admit::Refused};
    }
    // Exact: the register's address at one of the widths it allows (a word to a half-word timer
    // register, say). Otherwise a device may take part of a register (a byte of SCB_SHPRx) or
    // a row of its registers in one access (a word over four NVIC_IPR bytes).
    Shape shape = Shape::Exact;
    const bool aligned = (addr & (width - 1)) == 0;
    if (r->addr != addr || (r->widths & width) == 0) {
        shape = Shape::Refused;
        if (aligned && width < r->width && r->dev->narrow(*r)) {
            shape = Shape::Narrow;
        } else if (aligned && r->addr == addr && width > r->width && r->dev->joined(*r)) {
            shape = Shape::Joined;
            for (std::uint32_t p = addr + r->width; p < addr + width;) {
                const Reg* n = table.decode(p);
                if (n == nullptr || n->dev != r->dev || n->addr != p ||
                    p + n->width > addr + width) {
                    shape = Shape::Refused;
                    break;
                }
                p += n->width;
            }
        }
    }
    if (shape == Shape::Refused) {
        report(addr, width, dir, Problem::BadWidth, [&] {
            return fmt::format(
                "{} of {} bits {} {:#010x} ({}): {} allows {} accesses at "
                "{:#010x} only",
                what, 8 * width, prep, addr, r->name, r->name, widths_text(r->widths), r->addr);
        });
        return {r, shape, Admit::Refused};
    }
    if (!links.clocks.on(r->gate)) {
        report(addr, width, dir, Problem::Unclocked, [&] {
            return fmt::format("{} of {} bits {} {} while {} is off: {}", what, 8 * width, prep,
                               where(*r), r->gate.name, rd ? "reads 0" : "dropped");
        });
        return {r, shape, Admit::Unclocked};
    }
    return {r, shape, Admit::Ok};
}

std::uint32_t Chip::Impl::read(std::uint32_t addr, unsigned width) {
    current = {addr, width, Dir::Read};
    const Plan p = admit(addr, width, Dir::Read);
    std::uint32_t v = 0;
    if (p.verdict == Admit::Ok) {
        switch (p.shape) {
            case Shape::Exact:
                // a word access to a half-word register: the upper half reads 0
                v = p.reg->dev->read(*p.reg) & width_mask(p.reg->width);
                break;
            case Shape::Narrow:
                v = p.reg->dev->read(*p.reg) >> (8 * (addr - p.reg->addr));
                break;
            default:
                for (std::uint32_t a = addr; a < addr + width;) {
                    const Reg* part = table.decode(a);
                    v |= (part->dev->read(*part) & width_mask(part->width)) << (8 * (a - addr));
                    a += part->width;
                }
                break;
        }
        v &= width_mask(width);
    }
    const Access a{links.sched.now(), addr, static_cast<std::uint8_t>(width), v, Dir::Read};
    if (opt.keep_log) log.push_back(a);
    const bool was_stalled = stalled.has_value();
    check_stall(addr, width, p.reg, p.verdict, v);
    if (hook) hook(a);
    if (!was_stalled && stalled && opt.throw_on_stall) throw *stalled;
    return v;
}

void Chip::Impl::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
    value &= width_mask(width);
    poll_width = 0;  // a write ends any poll: what it waits for may change now
    poll_count = 0;
    const Access a{links.sched.now(), addr, static_cast<std::uint8_t>(width), value, Dir::Write};
    if (opt.keep_log) log.push_back(a);
    current = {addr, width, Dir::Write};
    const Plan p = admit(addr, width, Dir::Write);
    if (p.verdict == Admit::Ok) {
        switch (p.shape) {
            case Shape::Exact: {
                // a word access to a half-word register: the write to the upper half is ignored
                const std::uint32_t v = value & width_mask(p.reg->width);
                if (std::optional<std::string> why = p.reg->dev->unsupported(*p.reg, v)) {
                    report(addr, width, Dir::Write, Problem::Unsupported, [&, reg = p.reg] {
                        return fmt::format("write of {:#x} to {}: {}; ignored", v, where(*reg),
                                           *why);
                    });
                }
                p.reg->dev->write(*p.reg, v);
                break;
            }
            case Shape::Narrow: {
                const unsigned shift = 8 * (addr - p.reg->addr);
                p.reg->dev->write_narrow(*p.reg, value << shift, width_mask(width) << shift);
                break;
            }
            default:
                for (std::uint32_t at = addr; at < addr + width;) {
                    const Reg* part = table.decode(at);
                    part->dev->write(*part, (value >> (8 * (at - addr))) & width_mask(part->width));
                    at += part->width;
                }
                break;
        }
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
std::vector<Chip::RegInfo> Chip::registers() const {
    std::vector<RegInfo> out;
    for (const Reg& r : impl_->table.regs()) out.push_back({r.addr, r.width, r.widths, r.name});
    return out;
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
    return impl_->notes.reports();
}
std::uint64_t Chip::refused_count() const {
    return impl_->notes.total();
}
void Chip::clear_reports() {
    impl_->notes.clear();
}
void Chip::set_access_hook(std::function<void(const Access&)> hook) {
    impl_->hook = std::move(hook);
}
unsigned Chip::polls() const {
    return impl_->poll_width == 0 ? 0u : impl_->poll_count;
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
    impl_->links.pins.flush(impl_->links.sched.now());  // the PWM edges up to now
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
std::uint32_t Chip::sys_pending() const {
    return impl_->scb->pending();
}
void Chip::sys_pend(unsigned exception) {
    impl_->scb->pend(exception);
}
void Chip::sys_acknowledge(unsigned exception) {
    impl_->scb->acknowledge(exception);
}
void Chip::sys_complete(unsigned exception) {
    impl_->scb->complete(exception);
}
bool Chip::systick_will_request() const {
    return impl_->systick->will_request();
}
std::uint32_t Chip::vtor() const {
    return impl_->scb->vtor();
}
std::uint32_t Chip::scr() const {
    return impl_->scb->scr();
}
std::uint32_t Chip::ccr() const {
    return impl_->scb->ccr();
}
void Chip::record_fault(std::uint32_t cfsr, std::uint32_t hfsr, std::optional<std::uint32_t> mmfar,
                        std::optional<std::uint32_t> bfar) {
    impl_->scb->record_fault(cfsr, hfsr, mmfar, bfar);
}
bool Chip::take_reset_request() {
    return impl_->scb->take_reset_request();
}
void Chip::system_reset() {
    impl_->system_reset();
}
void Chip::attach_core(const CoreView* core) {
    impl_->links.core = core;
}
std::optional<Chip::RegSpan> Chip::register_at(std::uint32_t addr) const {
    const Reg* r = impl_->table.decode(addr);
    if (r == nullptr) return std::nullopt;
    return RegSpan{r->addr, r->width};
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

// ---- USARTs

void Chip::set_uart_listener(unsigned n, std::function<void(const UartFrame&)> listener) {
    usart_n(impl_->usart, n).set_listener(std::move(listener));
}
void Chip::uart_send(unsigned n, std::span<const std::uint8_t> bytes, std::uint64_t start_cycle) {
    usart_n(impl_->usart, n).send(bytes, start_cycle);
}
UartCounts Chip::uart_counts(unsigned n) const {
    return usart_n(impl_->usart, n).counts();
}
std::pair<std::size_t, std::uint64_t> Chip::uart_rx_progress(unsigned n) const {
    return usart_n(impl_->usart, n).rx_progress();
}
void Chip::set_uart_rx_live(unsigned n, bool live) {
    usart_n(impl_->usart, n).set_rx_live(live);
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
void Chip::drive_pin(Pin p, std::unique_ptr<DriveSource> source) {
    impl_->links.pins.drive(p, std::move(source));
}
void Chip::requeue_drives() {
    impl_->links.pins.requeue();
}
Level Chip::driven(Pin p) const {
    return impl_->links.pins.driven({p.port, static_cast<std::uint8_t>(p.n & 15u)});
}

}  // namespace chip
