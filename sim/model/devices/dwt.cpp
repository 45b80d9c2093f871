// DWT_CTRL and DWT_CYCCNT.
#include "dwt.h"

namespace chip {

namespace {

enum RegId : std::uint16_t { CTRL, CYCCNT };

constexpr std::uint32_t CYCCNTENA = 1u << 0;
// NUMCOMP: the four comparators of the Cortex-M3's DWT (read-only; not modelled further).
constexpr std::uint32_t kNumComp = 4u << 28;
// The counter and sampling controls software may write (POSTPRESET, POSTINIT, CYCTAP,
// SYNCTAP, PCSAMPLENA, the event counter enables, CYCEVTENA); only CYCCNTENA acts here.
constexpr std::uint32_t CTRL_RW = 0x007F1FFFu;

}  // namespace

std::vector<RegDesc> Dwt::registers() const {
    return {{0x0, 4, CTRL, 0, "CTRL"}, {0x4, 4, CYCCNT, 0, "CYCCNT"}};
}

void Dwt::connected() {
    links().trace.listen(*this);
}

void Dwt::reset() {
    ctrl_ = 0;
    count_ = 0;
    anchor_ = now();
}

bool Dwt::counting() const {
    return (ctrl_ & CYCCNTENA) && links().trace.on();
}

std::uint32_t Dwt::cyccnt() const {
    return counting() ? static_cast<std::uint32_t>(count_ + (now() - anchor_)) : count_;
}

void Dwt::anchor() {
    count_ = cyccnt();
    anchor_ = now();
}

std::uint32_t Dwt::peek(const Reg& r) const {
    return r.id == CTRL ? kNumComp | ctrl_ : cyccnt();
}

void Dwt::write(const Reg& r, std::uint32_t v) {
    anchor();
    if (r.id == CTRL) {
        ctrl_ = v & CTRL_RW;
    } else {
        count_ = v;
    }
}

// A running counter changes at every cycle.
std::optional<Stuck> Dwt::stuck(const Reg& r, bool events_pending) const {
    if (r.id == CYCCNT && counting()) return std::nullopt;
    return Device::stuck(r, events_pending);
}

// TRCENA changed at now(): the count up to now ran (or stood) with TRCENA as it was.
void Dwt::trace_changed(bool enabled) {
    if ((ctrl_ & CYCCNTENA) && !enabled) {
        count_ = static_cast<std::uint32_t>(count_ + (now() - anchor_));
    }
    anchor_ = now();
}

}  // namespace chip
