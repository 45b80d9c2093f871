// USART1..USART3: registers, frames in time, the TX line and the interrupt line (see usart.h).
#include "usart.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace chip {

namespace {

enum RegId : std::uint16_t { SR, DR, BRR, CR1, CR2, CR3, GTPR };

// USART_SR
constexpr std::uint16_t PE = 1u << 0;
constexpr std::uint16_t FE = 1u << 1;
constexpr std::uint16_t NE = 1u << 2;
constexpr std::uint16_t ORE = 1u << 3;
constexpr std::uint16_t IDLE = 1u << 4;
constexpr std::uint16_t RXNE = 1u << 5;
constexpr std::uint16_t TC = 1u << 6;
constexpr std::uint16_t TXE = 1u << 7;
constexpr std::uint16_t LBD = 1u << 8;
constexpr std::uint16_t CTS = 1u << 9;
constexpr std::uint16_t SR_RESET = TXE | TC;
constexpr std::uint16_t SR_W0 = CTS | LBD | TC | RXNE;          // rc_w0: cleared by writing 0
constexpr std::uint16_t SR_ERRORS = ORE | IDLE | NE | FE | PE;  // cleared by SR then DR read

// USART_CR1
constexpr std::uint16_t SBK = 1u << 0;
constexpr std::uint16_t RWU = 1u << 1;
constexpr std::uint16_t RE = 1u << 2;
constexpr std::uint16_t TE = 1u << 3;
constexpr std::uint16_t IDLEIE = 1u << 4;
constexpr std::uint16_t RXNEIE = 1u << 5;
constexpr std::uint16_t TCIE = 1u << 6;
constexpr std::uint16_t TXEIE = 1u << 7;
constexpr std::uint16_t PEIE = 1u << 8;
constexpr std::uint16_t PS = 1u << 9;
constexpr std::uint16_t PCE = 1u << 10;
constexpr std::uint16_t M = 1u << 12;
constexpr std::uint16_t UE = 1u << 13;
constexpr std::uint16_t CR1_RW = 0x3FFF;

// USART_CR2: STOP (bits 13:12)
constexpr unsigned STOP_SHIFT = 12;
constexpr std::uint16_t CR2_RW = 0x7F6F;
constexpr std::uint16_t CR3_RW = 0x07FF;

// What a write may ask for that the model does not do.
struct Missing {
    RegId reg;
    std::uint16_t bit;
    const char* text;
};
constexpr Missing kMissing[] = {
    {CR1, SBK, "SBK (bit 0): break frames are not modelled"},
    {CR1, RWU, "RWU (bit 1): mute mode is not modelled"},
    {CR2, 1u << 11, "CLKEN (bit 11): synchronous mode (CK pin) is not modelled"},
    {CR2, 1u << 14, "LINEN (bit 14): LIN mode is not modelled"},
    {CR3, 1u << 1, "IREN (bit 1): IrDA is not modelled"},
    {CR3, 1u << 3, "HDSEL (bit 3): half-duplex mode is not modelled"},
    {CR3, 1u << 5, "SCEN (bit 5): smartcard mode is not modelled"},
    {CR3, 1u << 6, "DMAR (bit 6): DMA requests are not modelled"},
    {CR3, 1u << 7, "DMAT (bit 7): DMA requests are not modelled"},
    {CR3, 1u << 8, "RTSE (bit 8): hardware flow control is not modelled"},
    {CR3, 1u << 9, "CTSE (bit 9): hardware flow control is not modelled"},
};

}  // namespace

std::vector<RegDesc> Usart::registers() const {
    constexpr std::uint8_t w = kHalf | kWord;
    return {{0x00, 2, SR, 0, "SR", w},    {0x04, 2, DR, 0, "DR", w},   {0x08, 2, BRR, 0, "BRR", w},
            {0x0C, 2, CR1, 0, "CR1", w},  {0x10, 2, CR2, 0, "CR2", w}, {0x14, 2, CR3, 0, "CR3", w},
            {0x18, 2, GTPR, 0, "GTPR", w}};
}

void Usart::connected() {
    tx_route_ = route(0);
    links().clocks.listen(*this);
}

void Usart::reset() {
    sr_ = SR_RESET;
    rdr_ = tdr_ = brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
    sr_seen_ = 0;
    was_on_ = preamble_ = false;
    line_ = Level::Z;
    tx_ = {};
    rx_ = {};
    rx_queue_.clear();
    rx_free_ = 0;
    rx_start_ = idle_at_ = kNever;
    idle_armed_ = false;
    counts_ = {};
    schedule(kNever, kNever);
}

// ---- Timing ------------------------------------------------------------------------------------

bool Usart::clocked() const {
    return links().clocks.on(block().gate);
}
bool Usart::tx_on() const {
    return clocked() && (cr1_ & UE) && (cr1_ & TE);
}
bool Usart::rx_on() const {
    return clocked() && (cr1_ & UE) && (cr1_ & RE) && baud_ok();
}
std::uint64_t Usart::bit_cycles() const {
    return std::uint64_t{brr_} * links().clocks.pclk_div(block().gate.bus);
}
unsigned Usart::data_bits() const {
    return (cr1_ & M) ? 9u : 8u;
}
std::uint64_t Usart::frame_cycles() const {
    static constexpr unsigned kStopHalves[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    const unsigned halves = 2 * (1 + data_bits()) + kStopHalves[(cr2_ >> STOP_SHIFT) & 3u];
    return halves * bit_cycles() / 2;
}
std::uint16_t Usart::framed(std::uint16_t data) const {
    const unsigned n = data_bits();
    data &= static_cast<std::uint16_t>((1u << n) - 1u);
    if (!(cr1_ & PCE)) return data;
    const unsigned low = data & ((1u << (n - 1)) - 1u);
    const unsigned parity =
        (static_cast<unsigned>(__builtin_popcount(low)) & 1u) ^ ((cr1_ & PS) ? 1u : 0u);
    return static_cast<std::uint16_t>(low | (parity << (n - 1)));
}

// ---- Transmitter -------------------------------------------------------------------------------

void Usart::set_line(Level l) {
    if (l == line_) return;
    line_ = l;
    if (tx_route_ >= 0) links().pins.set_output(static_cast<unsigned>(tx_route_), l);
}

// The frame's levels on the TX line: start bit low, the data bits from bit 0, stop bits high.
void Usart::begin_tx(bool idle, std::uint16_t data) {
    const std::uint64_t t = now();
    const std::uint64_t bit = bit_cycles();
    tx_ = {};
    tx_.active = true;
    tx_.idle = idle;
    tx_.data = data;
    tx_.start = t;
    tx_.end = t + frame_cycles();
    if (!idle) {
        const unsigned n = data_bits();
        Level prev = Level::High;
        for (unsigned j = 0; j <= n + 1; ++j) {
            const Level l = j == 0 ? Level::Low
                                   : (j <= n ? (((data >> (j - 1)) & 1u) ? Level::High : Level::Low)
                                             : Level::High);
            if (l != prev) tx_.changes[tx_.count++] = {t + j * bit, l};
            prev = l;
        }
    }
}

// The shift register is empty: the idle frame first after the transmitter starts, then TDR.
void Usart::start_tx() {
    if (tx_.active || !tx_on() || !baud_ok()) return;
    if (preamble_) {
        preamble_ = false;
        begin_tx(true, 0);
    } else if (!(sr_ & TXE)) {
        sr_ |= TXE;
        begin_tx(false, framed(tdr_));
    }
}

void Usart::end_tx() {
    const TxFrame f = tx_;
    tx_.active = false;
    if (f.idle) return;
    ++counts_.sent;
    if (sr_ & TXE) sr_ |= TC;
    if (listener_) {
        const bool af =
            tx_route_ >= 0 && is_af(links().pins.route_pad(static_cast<unsigned>(tx_route_)));
        listener_({f.start, f.end, f.data, af});
    }
}

// ---- Receiver ----------------------------------------------------------------------------------

void Usart::send(std::span<const std::uint8_t> bytes, std::uint64_t start) {
    if (start < now()) {
        throw std::invalid_argument(fmt::format(
            "bytes for {} from cycle {}: the model is at cycle {}", name(), start, now()));
    }
    for (const std::uint8_t b : bytes) rx_queue_.emplace_back(start, b);
    settle();
}

UartCounts Usart::counts() const {
    UartCounts c = counts_;
    c.waiting = rx_queue_.size() + (rx_.active && !rx_.sampled ? 1u : 0u);
    return c;
}

void Usart::begin_rx() {
    rx_start_ = kNever;
    if (rx_queue_.empty() || !rx_on()) return;
    const std::uint64_t t = now();
    const std::uint64_t bit = bit_cycles();
    rx_ = {};
    rx_.active = true;
    rx_.data = framed(rx_queue_.front().second);
    rx_queue_.pop_front();
    // the stop bit is sampled in its middle
    rx_.sample = t + (2 * (1 + data_bits()) + 1) * bit / 2;
    rx_.length = frame_cycles();
    rx_.end = t + rx_.length;
    idle_at_ = kNever;
}

void Usart::sample_rx() {
    rx_.sampled = true;
    if (!rx_on()) {
        ++counts_.lost;  // the receiver stopped during the frame
        return;
    }
    if (sr_ & RXNE) {
        sr_ |= ORE;
        ++counts_.lost;
        return;
    }
    rdr_ = rx_.data;
    sr_ |= RXNE;
    ++counts_.received;
    idle_armed_ = true;
}

void Usart::end_rx() {
    rx_.active = false;
    rx_free_ = rx_.end;
    if (idle_armed_) idle_at_ = rx_.end + rx_.length;
}

// ---- Both --------------------------------------------------------------------------------------

void Usart::lines() {
    const bool irq = ((cr1_ & TXEIE) && (sr_ & TXE)) || ((cr1_ & TCIE) && (sr_ & TC)) ||
                     ((cr1_ & RXNEIE) && (sr_ & (RXNE | ORE))) ||
                     ((cr1_ & IDLEIE) && (sr_ & IDLE)) || ((cr1_ & PEIE) && (sr_ & PE));
    raise(0, irq);
}

void Usart::settle() {
    const bool on = tx_on();
    if (on != was_on_) {
        was_on_ = on;
        preamble_ = on;
        if (!on) tx_.active = false;  // the frame in the shift register is lost
    }
    start_tx();
    if (!on) {
        set_line(Level::Z);
    } else if (!tx_.active || tx_.idle) {
        set_line(Level::High);
    } else {
        // a frame that starts now drives its start bit at once
        while (tx_.pos < tx_.count && tx_.changes[tx_.pos].first <= now()) {
            set_line(tx_.changes[tx_.pos++].second);
        }
    }
    rx_start_ = kNever;
    if (!rx_.active && !rx_queue_.empty() && rx_on()) {
        rx_start_ = std::max({rx_queue_.front().first, rx_free_, now()});
    }
    lines();
    reschedule();
}

void Usart::reschedule() {
    std::uint64_t at = kNever;
    std::uint64_t irq_at = kNever;
    if (tx_.active) {
        if (tx_.pos < tx_.count) {
            const std::uint64_t c = tx_.changes[tx_.pos].first;
            at = std::min(at, c);
            // an edge on the pin may be heard by an external interrupt line
            if (tx_route_ >= 0 && links().pins.listened(static_cast<unsigned>(tx_route_))) {
                irq_at = std::min(irq_at, c);
            }
        }
        at = std::min(at, tx_.end);
        if (cr1_ & (TXEIE | TCIE)) irq_at = std::min(irq_at, tx_.end);
    }
    // a received frame begins, is sampled (RXNE) and ends (then the idle line): each step may
    // lead to the line
    const bool rx_irq = cr1_ & (RXNEIE | IDLEIE);
    at = std::min(at, rx_start_);
    if (rx_irq) irq_at = std::min(irq_at, rx_start_);
    if (rx_.active) {
        const std::uint64_t c = rx_.sampled ? rx_.end : rx_.sample;
        at = std::min(at, c);
        if (rx_irq) irq_at = std::min(irq_at, c);
    }
    if (idle_at_ != kNever) {
        at = std::min(at, idle_at_);
        if (cr1_ & IDLEIE) irq_at = std::min(irq_at, idle_at_);
    }
    schedule(at, irq_at);
}

void Usart::run_event(std::uint64_t /*until*/) {
    const std::uint64_t t = now();
    while (tx_.active && tx_.pos < tx_.count && tx_.changes[tx_.pos].first <= t) {
        set_line(tx_.changes[tx_.pos++].second);
    }
    if (tx_.active && tx_.end <= t) end_tx();  // the next frame, if any, starts in settle()
    if (rx_start_ <= t) begin_rx();
    if (rx_.active && !rx_.sampled && rx_.sample <= t) sample_rx();
    if (rx_.active && rx_.sampled && rx_.end <= t) end_rx();
    if (idle_at_ <= t) {
        idle_at_ = kNever;
        if (idle_armed_ && rx_on()) {
            sr_ |= IDLE;
            idle_armed_ = false;
        }
    }
    settle();
}

// ---- Registers ---------------------------------------------------------------------------------

std::uint32_t Usart::peek(const Reg& r) const {
    switch (r.id) {
        case SR:
            return sr_;
        case DR:
            return rdr_;
        case BRR:
            return brr_;
        case CR1:
            return cr1_;
        case CR2:
            return cr2_;
        case CR3:
            return cr3_;
        case GTPR:
            return gtpr_;
        default:
            return 0;
    }
}

std::uint32_t Usart::read(const Reg& r) {
    if (r.id == SR) {
        sr_seen_ = sr_;
    } else if (r.id == DR) {
        const std::uint16_t v = rdr_;
        sr_ &= static_cast<std::uint16_t>(~(RXNE | (sr_seen_ & SR_ERRORS)));
        sr_seen_ = 0;
        settle();
        return v;
    }
    return peek(r);
}

void Usart::write(const Reg& r, std::uint32_t value) {
    const auto v = static_cast<std::uint16_t>(value);
    switch (r.id) {
        case SR:
            sr_ &= static_cast<std::uint16_t>(v | ~SR_W0);
            break;
        case DR:
            tdr_ = v & 0x1FFu;
            sr_ &= static_cast<std::uint16_t>(~(TXE | (sr_seen_ & TC)));
            sr_seen_ = 0;
            break;
        case BRR:
            brr_ = v;
            break;
        case CR1:
            cr1_ = v & CR1_RW;
            break;
        case CR2:
            cr2_ = v & CR2_RW;
            break;
        case CR3:
            cr3_ = v & CR3_RW;
            break;
        case GTPR:
            gtpr_ = v;
            break;
        default:
            break;
    }
    settle();
}

void Usart::clock_changed() {
    settle();
}

std::optional<std::string> Usart::unsupported(const Reg& r, std::uint32_t value) const {
    std::string out;
    for (const Missing& m : kMissing) {
        if (m.reg == r.id && (value & m.bit)) {
            if (!out.empty()) out += "; ";
            out += m.text;
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A poll of SR ends while a frame is on its way. Otherwise the flag it waits for, guessed from
// what SR shows, can no longer change.
std::optional<Stuck> Usart::stuck(const Reg& r, bool events_pending) const {
    if (r.id != SR) return Device::stuck(r, events_pending);
    if (next_event() != kNever) return std::nullopt;
    const char* why_off = !(cr1_ & UE) ? "UE is clear" : nullptr;
    if (!(sr_ & TXE)) {
        const char* why = why_off        ? why_off
                          : !(cr1_ & TE) ? "TE is clear"
                          : !baud_ok()   ? "BRR is below 16: no baud clock"
                                         : "the transmitter is stopped";
        return Stuck{"TXE (bit 7)", fmt::format("never sets: {}", why)};
    }
    if (!(sr_ & TC)) {
        return Stuck{"TC (bit 6)", "never sets: no frame is being sent"};
    }
    if (!(sr_ & RXNE) && rx_live_) return std::nullopt;
    if (!(sr_ & RXNE)) {
        const char* why = why_off        ? why_off
                          : !(cr1_ & RE) ? "RE is clear"
                          : !baud_ok()   ? "BRR is below 16: no baud clock"
                                         : nullptr;
        return Stuck{"RXNE (bit 5)",
                     why ? fmt::format("never sets: {}", why)
                         : fmt::format("never sets: nothing is sent to {}'s receiver", name())};
    }
    return Device::stuck(r, events_pending);
}

}  // namespace chip
