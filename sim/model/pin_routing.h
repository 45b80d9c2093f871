// Which timer channel reaches which pin when nothing remaps the alternate functions. This one
// table is the model's pin routing: the timers name their channel signals by their entry, and
// the pins (GPIO side) connect each entry's signal to its pad, as output in alternate-function
// mode and as the input the channel samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "chip.h"

namespace chip {

struct TimerRoute {
    std::uint8_t timer;    // 1..4
    std::uint8_t channel;  // 1..4
    Pin pin;
};

inline constexpr TimerRoute kTimerRoutes[] = {
    {1, 1, {Port::A, 8}}, {1, 2, {Port::A, 9}}, {1, 3, {Port::A, 10}}, {1, 4, {Port::A, 11}},
    {2, 1, {Port::A, 0}}, {2, 2, {Port::A, 1}}, {2, 3, {Port::A, 2}},  {2, 4, {Port::A, 3}},
    {3, 1, {Port::A, 6}}, {3, 2, {Port::A, 7}}, {3, 3, {Port::B, 0}},  {3, 4, {Port::B, 1}},
    {4, 1, {Port::B, 6}}, {4, 2, {Port::B, 7}}, {4, 3, {Port::B, 8}},  {4, 4, {Port::B, 9}},
};
inline constexpr std::size_t kRouteCount = std::size(kTimerRoutes);

// Entry of timer n (1..4), channel c (1..4); -1 when the channel reaches no pin.
constexpr int route_of(unsigned timer, unsigned channel) {
    for (std::size_t i = 0; i < kRouteCount; ++i) {
        if (kTimerRoutes[i].timer == timer && kTimerRoutes[i].channel == channel) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Entry whose pin is p; -1 when no timer channel reaches it.
constexpr int route_at(Pin p) {
    for (std::size_t i = 0; i < kRouteCount; ++i) {
        if (kTimerRoutes[i].pin == p) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace chip
