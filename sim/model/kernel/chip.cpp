// The chip: its devices at their places, the bus (decode, access log, reports of refused
// accesses, stall detection), and the public face of Chip.
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "chip_impl.h"
#include "memory_map.h"
#include "register_map.h"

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

}  // namespace

// A byte outside every modelled block, as the part's register description places it: its block
// and the register that covers it (null between registers). The block is "not modelled" when no
// device of the model bears its name; else (a part of a modelled block beyond the device's own
// span) the register alone is.
std::optional<Chip::Impl::Absent> Chip::Impl::absent(std::uint32_t addr) const {
    if (table.block_of(addr) != nullptr) return std::nullopt;
    const std::optional<regmap::Location> at = regmap::find(addr);
    if (!at) return std::nullopt;
    Absent a{at->block->name, at->reg ? at->reg->name : std::string{}, {}};
    const bool has_device = std::any_of(devices.begin(), devices.end(),
                                        [&](const auto& d) { return d->name() == a.block; });
    a.why = fmt::format("{} is not modelled", has_device && at->reg ? a.reg : a.block);
    if (!at->reg) {
        a.why = fmt::format("no register of {} at offset {:#05x}, and {}", a.block,
                            addr - at->block->base, a.why);
    }
    return a;
}

std::string Pin::name() const {
    return fmt::format("P{}{}", static_cast<char>('A' + static_cast<int>(port)), n);
}

// The part's blocks, as the board's rows place them.
Chip::Impl::Impl(const std::vector<board::Row>& board_rows, Options o) : opt(o), rows(board_rows) {
    for (const board::Row& row : rows) place(row);
    for (const auto& d : devices) {
        if (auto* r = dynamic_cast<Rcc*>(d.get())) rcc = r;
        if (auto* f = dynamic_cast<FlashIf*>(d.get())) flash = f;
    }
    names = board::exception_names(rows);
    links.pins.set_slot(links.sched.add(links.pins));
    links.refuse = [this](const std::string& text) {
        report(current.addr, current.width, current.dir, Problem::Unsupported, [&] {
            return fmt::format("{} of {} bits {} {:#010x} ({}): {}",
                               current.dir == Dir::Read ? "read" : "write", 8 * current.width,
                               current.dir == Dir::Read ? "from" : "to", current.addr,
                               reg_name_at(current.addr), text);
        });
    };
    links.block_reset = [this](Bus bus, std::uint32_t bits) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const Gate& g = resets[i];
            if (g.bus == bus && ((bits >> g.bit) & 1u)) devices[i]->reset_pulse();
        }
        poll_width = 0;  // what a poll waits for may have changed
    };
    reset();
}

// The row's interrupt outputs go to their NVIC lines, as masks the device raises, and its pin
// signals join the route table at their pins; a device output that the row does not wire, or
// a row's output that the device does not have (not modelled), stays unconnected.
void Chip::Impl::place(const board::Row& row) {
    if (!row.make) return;
    const board::Build build{opt, [this](std::string_view name) -> Device* {
                                 for (const auto& d : devices) {
                                     if (d->name() == name) return d.get();
                                 }
                                 return nullptr;
                             }};
    std::unique_ptr<Device> d = row.make(build);
    std::vector<std::uint64_t> masks;
    std::uint64_t mine = 0;
    for (const char* out : d->irq_outputs()) {
        std::uint64_t m = 0;
        for (const board::Irq& i : row.irqs) {
            if (std::string_view(i.output) != out) continue;
            if (i.line >= kIrqCount || ((driven_lines | mine) >> i.line) & 1u) {
                throw std::invalid_argument(fmt::format(
                    "{} {}: NVIC line {} {}", row.name, out, i.line,
                    i.line >= kIrqCount ? "is not on this part" : "is driven by another device"));
            }
            m = 1ull << i.line;
        }
        mine |= m;
        masks.push_back(m);
    }
    std::vector<int> routes;
    for (const PinSignal& ps : d->pin_signals()) {
        int r = -1;
        for (const board::Signal& sig : row.signals) {
            if (std::string_view(sig.signal) == ps.name) {
                r = static_cast<int>(links.pins.add_route({sig.pin, ps.reset, ps.yields}));
            }
        }
        routes.push_back(r);
    }
    d->wire(std::move(masks), std::move(routes));
    attach(std::move(d), {row.base, row.size, row.name, row.clock}, row.instance, row.reset);
    driven_lines |= mine;
}

void Chip::Impl::attach(std::unique_ptr<Device> d, const Block& where, unsigned instance,
                        Gate reset_bit) {
    table.add(*d, where);
    const Scheduler::Slot slot = d->timed() ? links.sched.add(*d) : Scheduler::Slot{0};
    d->attach(links, where, slot);
    devices.push_back(std::move(d));
    instances.push_back(instance);
    resets.push_back(reset_bit);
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
    // the backup domain and the reset flags live through it (RM0008 7.1.2, 7.3.9, 7.3.10)
    const std::optional<Rcc::Kept> kept = rcc ? std::optional(rcc->kept()) : std::nullopt;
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
    if (kept) rcc->software_reset(*kept);
}

std::string Chip::Impl::reg_name_at(std::uint32_t addr) const {
    if (const Reg* r = table.decode(addr)) return r->name;
    const std::optional<Absent> a = absent(addr);
    return a && !a->reg.empty() ? a->reg : fmt::format("{:#010x}", addr);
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
        const std::optional<Absent> gone = r || b ? std::nullopt : absent(addr);
        name = r ? r->name : reg_name_at(addr);
        why = Stuck{
            "", r      ? fmt::format("the {}-bit read is refused ({} allows {} accesses at "
                                          "{:#010x} only) and nothing changes that",
                                     8 * width, r->name, widths_text(r->widths), r->addr)
                : b    ? fmt::format("no register of {} at offset {:#05x}: the read is "
                                        "refused and nothing changes that",
                                     b->name, addr - b->base)
                : gone ? fmt::format("{}: the read is refused and nothing changes that", gone->why)
                       : std::string("no modelled register there: the read is refused "
                                     "and nothing changes that")};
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
// spans it and the registers after it (the core's registers, as the architecture has them). An
// aligned byte or half-word to a word-only register of an APB block is widened by the bridge.
Chip::Impl::Plan Chip::Impl::admit(std::uint32_t addr, unsigned width, Dir dir) {
    const bool rd = dir == Dir::Read;
    const char* what = rd ? "read" : "write";
    const char* prep = rd ? "from" : "to";
    const Reg* r = table.decode(addr);
    if (r == nullptr) {
        const Block* b = table.block_of(addr);
        report(addr, width, dir, Problem::UnknownAddress, [&] {
            if (b) {
                return fmt::format("{} of {} bits {} {:#010x}: no register of {} at offset {:#05x}",
                                   what, 8 * width, prep, addr, b->name, addr - b->base);
            }
            if (const std::optional<Absent> gone = absent(addr)) {
                return gone->reg.empty() ? fmt::format("{} of {} bits {} {:#010x}: {}", what,
                                                       8 * width, prep, addr, gone->why)
                                         : fmt::format("{} of {} bits {} {:#010x} ({}): {}", what,
                                                       8 * width, prep, addr, gone->reg, gone->why);
            }
            return fmt::format("{} of {} bits {} {:#010x}: no modelled register there", what,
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
        if (aligned && width < r->width && r->apb_widened) {
            shape = Shape::Widened;
        } else if (aligned && width < r->width && r->dev->narrow(*r)) {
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
            case Shape::Widened:  // the word read, its lanes at addr returned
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
    links.events.access(a);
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
            case Shape::Exact:
            case Shape::Widened: {
                // a word access to a half-word register: the write to the upper half is ignored;
                // a byte or half-word through the APB bridge: written as a word, its data in
                // every lane (0xAB: 0xABABABAB, 0x1234: 0x12341234)
                const std::uint32_t v = p.shape == Shape::Widened
                                            ? value * (width == 1 ? 0x01010101u : 0x00010001u)
                                            : value & width_mask(p.reg->width);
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
    links.events.access(a);
}

// ---- Chip -------------------------------------------------------------------------------------

Chip::Chip(Options opt) : impl_(std::make_unique<Impl>(board::stm32f103(), opt)) {}
Chip::Chip(const std::vector<board::Row>& rows, Options opt)
    : impl_(std::make_unique<Impl>(rows, opt)) {}
Chip::~Chip() = default;

void Chip::reset() {
    impl_->reset();
}
const Options& Chip::options() const {
    return impl_->opt;
}
void Chip::add_device(std::unique_ptr<Device> device, const Block& where) {
    Device& d = *device;
    // no row: its interrupt outputs and pin signals stay unconnected
    d.wire(std::vector<std::uint64_t>(d.irq_outputs().size(), 0),
           std::vector<int>(d.pin_signals().size(), -1));
    impl_->attach(std::move(device), where);
    d.reset();
}
void Chip::add_device(const board::Row& row) {
    const std::size_t before = impl_->devices.size();
    impl_->rows.push_back(row);
    impl_->place(impl_->rows.back());
    impl_->names = board::exception_names(impl_->rows);
    for (std::size_t i = before; i < impl_->devices.size(); ++i) impl_->devices[i]->reset();
}
Device* Chip::find(unsigned instance, bool (*is)(const Device*)) const {
    for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
        if (impl_->instances[i] == instance && is(impl_->devices[i].get())) {
            return impl_->devices[i].get();
        }
    }
    throw std::invalid_argument(
        fmt::format("no device of the type asked for with instance {} on this chip", instance));
}
const std::vector<board::Row>& Chip::board() const {
    return impl_->rows;
}
const std::string& Chip::exception_name(unsigned number) const {
    static const std::string unknown = "?";
    return number < impl_->names.size() ? impl_->names[number] : unknown;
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
    if (const Reg* r = impl_->table.decode(addr)) return r->name;
    const std::optional<Impl::Absent> a = impl_->absent(addr);
    return a ? a->reg : std::string{};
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

// ---- Observers

void Chip::observe(ChipObserver& o, unsigned kinds) {
    impl_->links.events.add(o, kinds);
}
void Chip::unobserve(ChipObserver& o) {
    impl_->links.events.remove(o);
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
    if (impl_->rcc == nullptr || impl_->flash == nullptr) {
        throw std::logic_error("clock tree of a board without RCC or FLASH");
    }
    return impl_->rcc->clocks(impl_->flash->acr());
}

// ---- NVIC and SCB

std::uint64_t Chip::irq_lines() const {
    return impl_->links.irq.level();
}
void Chip::system_reset() {
    impl_->system_reset();
}
std::optional<Chip::RegSpan> Chip::register_at(std::uint32_t addr) const {
    const Reg* r = impl_->table.decode(addr);
    if (r == nullptr) return std::nullopt;
    return RegSpan{r->addr, r->width};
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
    impl_->links.events.remove(impl_->edge_fn);
    impl_->edge_fn.fn = std::move(listener);
    if (impl_->edge_fn.fn) impl_->links.events.add(impl_->edge_fn, kPinEdges);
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
