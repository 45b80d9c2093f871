// Test fixture: a fresh chip model from reset, attached to the library's register accesses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "chip.h"
#include "host_seam.h"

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
inline std::vector<Access> unstamped(const std::vector<Access>& log) {
    std::vector<Access> out = log;
    for (Access& a : out) {
        a.cycle = 0;
    }
    return out;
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

class ChipTest : public ::testing::Test {
protected:
    explicit ChipTest(chip::Options opt = {}) : chip_(opt) { chip::attach(&chip_); }
    ~ChipTest() override { chip::attach(nullptr); }

    // Every test ends with the model having refused nothing the library did.
    void TearDown() override {
        for (const chip::Report& r : chip_.reports()) {
            ADD_FAILURE() << "model report: " << r.text;
        }
    }

    // Forget what set-up did, so that a test sees only the accesses of the call under test.
    void forget() { chip_.clear_log(); }

    chip::Chip chip_;
};

}  // namespace fwtest
