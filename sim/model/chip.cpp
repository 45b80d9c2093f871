// The bus of the chip model: decode, access log, reports of refused accesses, stall detection,
// and the public face of Chip.
#include <fmt/format.h>

#include "chip_impl.h"

namespace chip {

namespace {

constexpr std::uint32_t width_mask(unsigned width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

std::string where(const Reg& r) {
    return fmt::format("{} ({:#010x})", r.name, r.addr);
}

}  // namespace

std::string Pin::name() const {
    return fmt::format("P{}{}", static_cast<char>('A' + static_cast<int>(port)), n);
}

void Chip::Impl::reset() {
    now = 0;
    log.clear();
    if (opt.keep_log) log.reserve(4096);
    reports.clear();
    stalled.reset();
    poll_reg = nullptr;
    poll_value = 0;
    poll_count = 0;

    rcc_cr = 0x00000083;  // HSION, HSIRDY, HSITRIM = 16
    rcc_cfgr = 0;
    rcc_cir = 0;
    apb2enr = 0;
    apb1enr = 0;
    hse = {};
    pll = {};
    flash_acr = 0x00000030;  // prefetch buffer on, as the chip leaves reset

    lines = pending = enabled = active = 0;
    ipr.fill(0);
    prigroup = 0;
    shcsr = 0;

    for (unsigned i = 0; i < tim.size(); ++i) {
        tim[i] = Timer{};
        tim[i].index = i;
        tim[i].advanced = i == 0;
    }
    next_event = kNever;
    next_timer = 0;
    events = 0;
    recording = nullptr;

    gpio.fill(Gpio{});
    edges.clear();
    // A PWM run makes edges by the hundred thousand: room for them up front spares the copies
    // (and fresh pages) of each doubling. Untouched capacity costs no memory.
    if (opt.keep_edges) edges.reserve(kEdgeReserve);
    outputs.clear();
}

bool Chip::Impl::clocked(const Reg& r) const {
    switch (r.gate) {
        case Gate::None:
            return true;
        case Gate::Apb2:
            return (apb2enr >> r.gate_bit) & 1u;
        case Gate::Apb1:
            return (apb1enr >> r.gate_bit) & 1u;
    }
    return true;
}

void Chip::Impl::report(std::uint32_t addr, unsigned width, Dir dir, Problem p, std::string text) {
    reports.push_back({now, addr, static_cast<std::uint8_t>(width), dir, p, std::move(text)});
}

std::uint32_t Chip::Impl::peek_reg(const Reg& r) const {
    switch (group_of(r.kind)) {
        case Group::Gpio:
            return gpio_peek(r);
        case Group::Tim:
            return tim_peek(r);
        case Group::Nvic:
            return nvic_peek(r);
        default:
            break;
    }
    switch (r.kind) {
        case Kind::RccCr:
            return rcc_cr;
        case Kind::RccCfgr:
            return rcc_cfgr;
        case Kind::RccCir:
            return rcc_cir;
        case Kind::RccApb2enr:
            return apb2enr;
        case Kind::RccApb1enr:
            return apb1enr;
        case Kind::FlashAcr:
            return flash_acr;
        default:
            return 0;
    }
}

std::uint32_t Chip::Impl::read_reg(const Reg& r) {
    switch (r.kind) {
        case Kind::RccCr:
            return rcc_cr_read();
        case Kind::RccCfgr:
            rcc_cr_read();  // a wait on SWS sees the oscillators and the PLL come up too
            return rcc_cfgr;
        case Kind::TimCr1:
        case Kind::TimSr:
        case Kind::TimCnt:
            tim_sync(tim[r.unit], now);
            return tim_peek(r);
        default:
            return peek_reg(r);
    }
}

void Chip::Impl::write_reg(const Reg& r, std::uint32_t v) {
    switch (group_of(r.kind)) {
        case Group::Gpio:
            return gpio_write(r, v);
        case Group::Tim:
            return tim_write(r, v);
        case Group::Nvic:
            return nvic_write(r, v);
        default:
            break;
    }
    switch (r.kind) {
        case Kind::RccCr:
            rcc_cr_write(v);
            break;
        case Kind::RccCfgr:
            rcc_cfgr_write(v);
            break;
        case Kind::RccCir:
            rcc_cir_write(v);
            break;
        case Kind::RccApb2enr:
            rcc_enr_write(true, v);
            break;
        case Kind::RccApb1enr:
            rcc_enr_write(false, v);
            break;
        case Kind::FlashAcr:
            // PRFTBS (bit 5) reports the prefetch buffer as PRFTBE (bit 4) asks for it.
            flash_acr = (v & 0x1Fu) | ((v & 0x10u) << 1);
            break;
        default:
            break;
    }
}

// Why the register can no longer change unless the program writes something; nullopt while a
// running timer, a coming ready flag or the PLL lock can still change it.
std::optional<std::pair<std::string, std::string>> Chip::Impl::stuck(const Reg& r,
                                                                     bool refused) const {
    using Why = std::pair<std::string, std::string>;
    const Why generic{"", "nothing changes it without a write"};
    if (refused) return Why{"", fmt::format("{} is off", r.gate_name)};
    const bool any_timer = tim[0].running || tim[1].running || tim[2].running || tim[3].running;
    if (group_of(r.kind) == Group::Tim) {
        const Timer& t = tim[r.unit];
        if (t.running) return std::nullopt;
        const unsigned n = t.index + 1;
        if (!(t.cr1 & 1u)) {
            return Why{"", fmt::format("nothing changes it: TIM{} is not counting (CEN is 0)", n)};
        }
        return Why{"",
                   fmt::format("nothing changes it: TIM{}_ARR is 0, the counter is blocked", n)};
    }
    switch (r.kind) {
        case Kind::RccCr:
            if (hse.pending || pll.pending) return std::nullopt;
            if ((rcc_cr & (1u << 16)) && !(rcc_cr & (1u << 17))) {
                return Why{"HSERDY (bit 17)", "never sets (no crystal on HSE)"};
            }
            if ((rcc_cr & (1u << 24)) && !(rcc_cr & (1u << 25))) {
                return Why{"PLLRDY (bit 25)", (rcc_cfgr & (1u << 16))
                                                  ? "never sets (its source HSE is not ready)"
                                                  : "never sets (its source HSI is off)"};
            }
            return generic;
        case Kind::RccCfgr: {
            if (hse.pending || pll.pending) return std::nullopt;
            const unsigned sw = rcc_cfgr & 3u;
            if (sw != ((rcc_cfgr >> 2) & 3u)) {
                static constexpr const char* kSrc[4] = {"HSI", "HSE", "PLL", "no clock"};
                return Why{"SWS (bits 3:2)",
                           fmt::format("never follows SW = {} ({} is not ready)", sw, kSrc[sw])};
            }
            return generic;
        }
        case Kind::GpioIdr:
        case Kind::NvicIspr:
        case Kind::NvicIcpr:
        case Kind::NvicIabr:
            if (any_timer) return std::nullopt;
            return generic;
        default:
            return generic;
    }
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
    const auto why = stuck(r, refused);
    if (!why) return;
    const std::string& bit = why->first;
    const std::string what = bit.empty() ? fmt::format("{} polled {} times: reads {:#x}, {}",
                                                       r.name, poll_count, value, why->second)
                                         : fmt::format("{} polled {} times: {} {}", r.name,
                                                       poll_count, bit, why->second);
    stalled.emplace(r.addr, r.name, bit, what);
}

// Decodes an access; reports it, as the chip would refuse it, when no register lies at addr,
// when the register does not allow the width, or when its block's clock is off.
std::pair<const Reg*, Chip::Impl::Admit> Chip::Impl::admit(std::uint32_t addr, unsigned width,
                                                           Dir dir) {
    const bool rd = dir == Dir::Read;
    const char* what = rd ? "read" : "write";
    const char* prep = rd ? "from" : "to";
    const Reg* r = regmap().decode(addr);
    if (r == nullptr) {
        const Block* b = regmap().block_of(addr);
        report(addr, width, dir, Problem::UnknownAddress,
               b ? fmt::format("{} of {} bits {} {:#010x}: no register of {} at offset {:#05x}",
                               what, 8 * width, prep, addr, b->name, addr - b->base)
                 : fmt::format("{} of {} bits {} {:#010x}: no modelled register there", what,
                               8 * width, prep, addr));
        return {nullptr, Admit::Refused};
    }
    if (r->addr != addr || r->size != width) {
        report(addr, width, dir, Problem::BadWidth,
               fmt::format("{} of {} bits {} {:#010x} ({}): {} allows {}-bit accesses at "
                           "{:#010x} only",
                           what, 8 * width, prep, addr, r->name, r->name, 8 * r->size, r->addr));
        return {r, Admit::Refused};
    }
    if (!clocked(*r)) {
        report(addr, width, dir, Problem::Unclocked,
               fmt::format("{} of {} bits {} {} while {} is off: {}", what, 8 * width, prep,
                           where(*r), r->gate_name, rd ? "reads 0" : "dropped"));
        return {r, Admit::Unclocked};
    }
    return {r, Admit::Ok};
}

std::uint32_t Chip::Impl::read(std::uint32_t addr, unsigned width) {
    const auto [r, verdict] = admit(addr, width, Dir::Read);
    std::uint32_t v = 0;
    if (verdict == Admit::Ok) {
        v = read_reg(*r) & width_mask(width);
    }
    const Access a{now, addr, static_cast<std::uint8_t>(width), v, Dir::Read};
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
    const Access a{now, addr, static_cast<std::uint8_t>(width), value, Dir::Write};
    if (opt.keep_log) log.push_back(a);
    const auto [r, verdict] = admit(addr, width, Dir::Write);
    if (verdict == Admit::Ok) {
        write_reg(*r, value);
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

std::uint32_t Chip::read(std::uint32_t addr, unsigned width) {
    return impl_->read(addr, width);
}
void Chip::write(std::uint32_t addr, unsigned width, std::uint32_t value) {
    impl_->write(addr, width, value);
}

std::string Chip::reg_name(std::uint32_t addr) const {
    const Reg* r = regmap().decode(addr);
    return r ? r->name : std::string{};
}

std::uint32_t Chip::peek(std::uint32_t addr) const {
    const Reg* r = regmap().decode(addr);
    return (r && r->addr == addr) ? impl_->peek_reg(*r) : 0;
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

std::uint64_t Chip::now() const {
    return impl_->now;
}
void Chip::advance(std::uint64_t cycle) {
    impl_->advance(cycle);
}
std::uint64_t Chip::next_event() const {
    return impl_->next_event;
}
std::uint64_t Chip::events_processed() const {
    return impl_->events;
}

ClockTree Chip::clocks() const {
    return impl_->clocks();
}

}  // namespace chip
