// Intel HEX records for the tests, each with its checksum: ':' LL AAAA TT DD.. CC.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

inline std::string hex_record(unsigned type, unsigned offset,
                              const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b{static_cast<std::uint8_t>(data.size()),
                                static_cast<std::uint8_t>(offset >> 8),
                                static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    std::string out = ":";
    for (const std::uint8_t v : b) {
        sum += v;
        out += fmt::format("{:02X}", v);
    }
    return out + fmt::format("{:02X}\n", (0x100 - (sum & 0xFF)) & 0xFF);
}

// Type 04: the upper 16 bits of the addresses that follow.
inline std::string hex_upper(unsigned upper) {
    return hex_record(0x04, 0,
                      {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
}

inline std::string hex_data(unsigned offset, const std::vector<std::uint8_t>& data) {
    return hex_record(0x00, offset, data);
}

inline const std::string kHexEnd = ":00000001FF\n";

}  // namespace simtest
