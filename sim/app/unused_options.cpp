// Notes on the options the firmware did not use (unused_options.h).
#include "unused_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "register_map.h"
#include "usart.h"

namespace app {

namespace {

// A register's field as the firmware left it, read without side effects: 0 when the register
// or the field is not in the part's description.
std::uint32_t field(const sim::Simulator& s, const std::string& reg, std::string_view name) {
    const chip::regmap::Block* block = nullptr;
    const chip::regmap::Register* r = chip::regmap::find_register(reg, &block);
    if (r == nullptr) {
        return 0;
    }
    const auto f = std::find_if(r->fields.begin(), r->fields.end(),
                                [&](const auto& x) { return x.name == name; });
    return f == r->fields.end() ? 0 : f->of(s.chip().peek(block->address(*r)));
}

// "USART2EN and UE": what keeps USARTn off at the end of the run (its clock, UE, and TE for
// the transmitter or RE for the receiver); empty when it is on.
std::string usart_off(const sim::Simulator& s, unsigned n, std::string_view te_or_re) {
    const std::string en = fmt::format("USART{}EN", n);
    const std::string cr1 = fmt::format("USART{}_CR1", n);
    std::vector<std::string> off;
    if (field(s, n == 1 ? "RCC_APB2ENR" : "RCC_APB1ENR", en) == 0) off.push_back(en);
    if (field(s, cr1, "UE") == 0) off.push_back("UE");
    if (field(s, cr1, te_or_re) == 0) off.emplace_back(te_or_re);
    if (off.empty()) {
        return {};
    }
    std::string text = off.front();
    for (std::size_t i = 1; i < off.size(); ++i) {
        text += (i + 1 == off.size() ? " and " : ", ") + off[i];
    }
    return text;
}

}  // namespace

std::vector<std::string> unused_options(const sim::Simulator& s,
                                        const std::vector<sim::uart::OutSpec>& out,
                                        const std::vector<sim::uart::InSpec>& in,
                                        const std::vector<sim::PinDrive>& drives) {
    std::vector<std::string> notes;
    std::vector<unsigned> seen;
    for (const auto& o : out) {
        if (std::find(seen.begin(), seen.end(), o.n) != seen.end()) continue;
        seen.push_back(o.n);
        const std::string off = usart_off(s, o.n, "TE");
        if (s.chip().device<chip::Usart>(o.n).counts().sent == 0 && !off.empty()) {
            notes.push_back(fmt::format(
                "--uart USART{0}: the firmware never sent on USART{0} ({1} {2} 0 at the end)", o.n,
                off, off.find(' ') == std::string::npos ? "is" : "are"));
        }
    }
    seen.clear();
    for (const auto& i : in) {
        if (std::find(seen.begin(), seen.end(), i.n) != seen.end()) continue;
        seen.push_back(i.n);
        const auto c = s.chip().device<chip::Usart>(i.n).counts();
        const std::string off = usart_off(s, i.n, "RE");
        if (c.received + c.lost == 0 && c.waiting != 0 && !off.empty()) {
            notes.push_back(fmt::format(
                "--uart-in USART{0}: none of its {1} byte{2} reached the firmware: USART{0}'s "
                "receiver never ran ({3} {4} 0 at the end)",
                i.n, c.waiting, c.waiting == 1 ? "" : "s", off,
                off.find(' ') == std::string::npos ? "is" : "are"));
        }
    }
    for (const auto& d : drives) {
        const char port = static_cast<char>('A' + static_cast<int>(d.pin.port));
        const std::string en = fmt::format("IOP{}EN", port);
        if (field(s, "RCC_APB2ENR", en) == 0) {
            notes.push_back(fmt::format(
                "--drive {0}: GPIO{1}'s clock is off at the end ({2} 0): GPIO{1}_IDR does not show "
                "{0}'s level",
                d.pin.name(), port, en));
        }
    }
    return notes;
}

}  // namespace app
