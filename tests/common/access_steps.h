// Expected register accesses, written as the firmware's steps, and a matcher for a recorded log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chip.h"

namespace chip {
inline void PrintTo(const Access& a, std::ostream* os) {
    *os << (a.dir == Dir::Read ? "R" : "W") << int(a.width * 8) << " 0x" << std::hex << a.addr
        << " = 0x" << a.value << std::dec << " @" << a.cycle;
}
}  // namespace chip

namespace fwtest {

using chip::Access;
using chip::Dir;

constexpr Access R32(std::uint32_t addr, std::uint32_t value) {
    return {0, addr, 4, value, Dir::Read};
}
constexpr Access W32(std::uint32_t addr, std::uint32_t value) {
    return {0, addr, 4, value, Dir::Write};
}
constexpr Access R16(std::uint32_t addr, std::uint32_t value) {
    return {0, addr, 2, value, Dir::Read};
}
constexpr Access W16(std::uint32_t addr, std::uint32_t value) {
    return {0, addr, 2, value, Dir::Write};
}
constexpr Access W8(std::uint32_t addr, std::uint32_t value) {
    return {0, addr, 1, value, Dir::Write};
}

// The log without cycle stamps, for comparison with an expected sequence.
inline std::vector<Access> unstamped(std::vector<Access> log) {
    for (Access& a : log) {
        a.cycle = 0;
    }
    return log;
}

inline std::vector<Access> writes_to(const std::vector<Access>& log, std::uint32_t addr) {
    std::vector<Access> out;
    for (const Access& a : log) {
        if (a.addr == addr && a.dir == Dir::Write) {
            out.push_back(a);
            out.back().cycle = 0;
        }
    }
    return out;
}

// One expected access, or a wait: reads of `a.addr` with `wait_flag` clear (one at least),
// then one read with it set whose value is a.value.
struct Step {
    Access a;
    std::uint32_t wait_flag = 0;
};

inline Step wait_for(std::uint32_t addr, std::uint32_t value, std::uint32_t flag) {
    return {R32(addr, value), flag};
}

// Empty when the log (unstamped) follows the steps exactly; otherwise where it departs.
inline std::string departure(const std::vector<Access>& log, const std::vector<Step>& steps) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        if (s.wait_flag != 0) {
            std::size_t polls = 0;
            while (i < log.size() && log[i].addr == s.a.addr && log[i].dir == Dir::Read &&
                   (log[i].value & s.wait_flag) == 0) {
                ++i;
                ++polls;
            }
            if (polls == 0) {
                return "step " + std::to_string(k) + ": no poll with the flag still clear";
            }
        }
        if (i >= log.size()) {
            return "log ends before step " + std::to_string(k);
        }
        if (!(log[i] == s.a)) {
            return "step " + std::to_string(k) + ": got " + ::testing::PrintToString(log[i]) +
                   ", expected " + ::testing::PrintToString(s.a);
        }
        ++i;
    }
    return i == log.size() ? "" : "extra accesses after the last step";
}

}  // namespace fwtest
