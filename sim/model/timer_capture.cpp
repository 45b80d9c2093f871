// Input capture on TIM1 to TIM4, channels 1 to 4.
//
// A channel with CCxS = 01 samples its own input pin TIx (the pin-routing table): it hears each
// change of the pin's level, driven inputs included. CCxP selects the edge (0 rising, 1
// falling) and is read at each edge, so a write of TIMx_CCER takes effect at once. With CCxE
// set, each selected edge (every 2nd, 4th or 8th with ICxPSC = 01, 10, 11) latches the counter
// value of that cycle into CCRx and sets CCxIF; CCxOF sets too when CCxIF already was. The
// prescaler's count restarts while CCxE is 0. A read of CCRx clears CCxIF. Not modelled, and
// reported on the write of TIMx_CCMRx: CCxS = 10 and 11 (the neighbour's input, TRC) and the
// input filter ICxF.
#include <fmt/format.h>

#include "pin_routing.h"
#include "timer.h"

namespace chip {

namespace {

constexpr std::uint32_t kCcmr1 = 0x18, kCcmr2 = 0x1C;  // offsets of TIMx_CCMR1, TIMx_CCMR2

constexpr std::uint16_t ccif(unsigned ch) {
    return static_cast<std::uint16_t>(2u << ch);  // TIMx_SR CCxIF, bits 4:1
}
constexpr std::uint16_t ccof(unsigned ch) {
    return static_cast<std::uint16_t>(0x200u << ch);  // TIMx_SR CCxOF, bits 12:9
}

// A level as the channel's Schmitt trigger takes it: a floating pin reads 0, as in GPIOx_IDR.
constexpr bool high(Level l) {
    return l == Level::High;
}

}  // namespace

// The channel's half of TIMx_CCMRx: CCxS in bits 1:0, ICxPSC in 3:2, ICxF in 7:4.
void Timer::capture_config() {
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (chan_[ch].output || !((ccer_ >> (4 * ch)) & 1u)) ic_edges_[ch] = 0;
    }
}

void Timer::pin_changed(Pin p, Level /*level*/) {
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (route_[ch] < 0 || kTimerRoutes[static_cast<unsigned>(route_[ch])].pin != p) continue;
        const Level was = tix_[ch];
        tix_[ch] = links().pins.input(static_cast<unsigned>(route_[ch]));
        const unsigned half = ccmr_[ch / 2] >> (8 * (ch % 2));
        if ((half & 3u) == 1u && high(was) != high(tix_[ch])) input_edge(ch, high(tix_[ch]));
    }
}

void Timer::input_edge(unsigned ch, bool rising) {
    const unsigned ccer = ccer_ >> (4 * ch);
    if (!(ccer & 1u)) return;               // CCxE clear: no capture
    if (rising == bool(ccer & 2u)) return;  // not the edge CCxP selects
    const unsigned psc = (ccmr_[ch / 2] >> (8 * (ch % 2) + 2)) & 3u;
    if (++ic_edges_[ch] < (1u << psc)) return;  // ICxPSC: every 1, 2, 4 or 8 edges
    ic_edges_[ch] = 0;
    ++epoch_;
    sync(now());  // the counter as it stands at this cycle
    if (sr_ & ccif(ch)) sr_ |= ccof(ch);
    sr_ |= ccif(ch);
    ccr_[ch] = ccr_act_[ch] = cnt_;
    after_change();
}

std::uint16_t Timer::read_ccr(unsigned ch) {
    const std::uint16_t v = ccr_[ch];
    if (!chan_[ch].output && (sr_ & ccif(ch))) {
        ++epoch_;
        sr_ &= static_cast<std::uint16_t>(~ccif(ch));
        lines();
    }
    return v;
}

std::optional<std::string> Timer::unsupported(const Reg& r, std::uint32_t value) const {
    const std::uint32_t off = r.addr - block().base;
    if (off != kCcmr1 && off != kCcmr2) return std::nullopt;
    std::string out;
    for (unsigned i = 0; i < 2; ++i) {
        const unsigned ch = (off == kCcmr1 ? 1 : 3) + i;  // 1..4
        const unsigned half = (value >> (8 * i)) & 0xFFu;
        const unsigned ccs = half & 3u;
        if (ccs == 0) continue;  // output compare
        std::string what;
        if (ccs != 1) {
            what = fmt::format(
                "CC{}S = {} (bits {}:{}): only the channel's own input (01) is modelled, "
                "IC{} captures nothing",
                ch, ccs == 2 ? "10" : "11", 8 * i + 1, 8 * i, ch);
        }
        if (const unsigned f = half >> 4; f != 0) {
            if (!what.empty()) what += "; ";
            what += fmt::format(
                "IC{}F = {} (bits {}:{}): the input filter is not modelled, captures take the "
                "unfiltered input",
                ch, f, 8 * i + 7, 8 * i + 4);
        }
        if (what.empty()) continue;
        if (!out.empty()) out += "; ";
        out += what;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace chip
