#include "rsp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "memory_map.h"

namespace gdb {

std::vector<MemoryRegion> stm32f103_memory_map() {
    using T = MemoryRegion::Type;
    return {
        {T::Flash, chip::map::kFlashBase, chip::map::kFlashSize, 1024},
        {T::Ram, chip::map::kRamBase, chip::map::kRamSize},
        {T::Ram, chip::map::kPeriphBase, chip::map::kPeriphSize},  // and their bit-band alias
        {T::Ram, chip::map::kPpbBase, chip::map::kPpbSize},  // core peripherals: NVIC, SCB, ...
    };
}

namespace rsp {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr std::string_view kDigits = "0123456789abcdef";

}  // namespace

std::uint8_t checksum(std::string_view payload) {
    unsigned sum = 0;
    for (char c : payload) sum += static_cast<unsigned char>(c);
    return static_cast<std::uint8_t>(sum & 0xFFU);
}

std::string frame(std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    const std::uint8_t cs = checksum(payload);
    out += kDigits[cs >> 4];
    out += kDigits[cs & 0xFU];
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xFU];
    }
    return out;
}

std::string hex(std::string_view text) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    return v;
}

std::string hex_u32_le(std::uint32_t value) {
    const std::array<std::uint8_t, 4> b = {
        static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
        static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return hex(b);
}

std::optional<std::uint32_t> parse_u32_le(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    const auto b = unhex(text);
    if (!b) return std::nullopt;
    return static_cast<std::uint32_t>((*b)[0]) | (static_cast<std::uint32_t>((*b)[1]) << 8) |
           (static_cast<std::uint32_t>((*b)[2]) << 16) |
           (static_cast<std::uint32_t>((*b)[3]) << 24);
}

std::optional<std::vector<std::uint8_t>> unescape(std::string_view data) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        auto c = static_cast<std::uint8_t>(data[i]);
        if (c == '}') {
            if (++i == data.size()) return std::nullopt;
            c = static_cast<std::uint8_t>(data[i]) ^ 0x20U;
        }
        out.push_back(c);
    }
    return out;
}

std::string escape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::string target_xml() {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (std::size_t i = 0; i < kRegCount; ++i) {
        const auto r = static_cast<Reg>(i);
        if (r == Reg::MSP) {
            x += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
        }
        const char* type = "uint32";
        if (r == Reg::SP || r == Reg::MSP || r == Reg::PSP) type = "data_ptr";
        if (r == Reg::PC) type = "code_ptr";
        const char* group = r < Reg::MSP ? "general" : "system";
        x += fmt::format(
            "    <reg name=\"{}\" bitsize=\"32\" regnum=\"{}\" type=\"{}\" group=\"{}\"/>\n",
            reg_name(r), i, type, group);
    }
    x += "  </feature>\n</target>\n";
    return x;
}

std::string memory_map_xml(const std::vector<MemoryRegion>& regions) {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
        "\"http://sourceware.org/gdb/gdb-memory-map.dtd\">\n"
        "<memory-map>\n";
    for (const auto& r : regions) {
        switch (r.type) {
            case MemoryRegion::Type::Flash:
                x += fmt::format(
                    "  <memory type=\"flash\" start=\"{:#x}\" length=\"{:#x}\">\n"
                    "    <property name=\"blocksize\">{:#x}</property>\n  </memory>\n",
                    r.start, r.length, r.block_size);
                break;
            case MemoryRegion::Type::Ram:
                x += fmt::format("  <memory type=\"ram\" start=\"{:#x}\" length=\"{:#x}\"/>\n",
                                 r.start, r.length);
                break;
            case MemoryRegion::Type::Rom:
                x += fmt::format("  <memory type=\"rom\" start=\"{:#x}\" length=\"{:#x}\"/>\n",
                                 r.start, r.length);
                break;
        }
    }
    x += "</memory-map>\n";
    return x;
}

std::string xfer_chunk(std::string_view doc, std::uint64_t offset, std::uint64_t length) {
    if (offset >= doc.size()) return "l";
    // Leave room for the escapes within the largest payload.
    const std::uint64_t room = (kMaxPayload - 1) / 2;
    const std::uint64_t n = std::min({length, room, doc.size() - offset});
    const bool last = offset + n >= doc.size();
    // Built by appending: GCC 12 at -O3 sees a false overlap in "literal" + string (-Wrestrict).
    std::string chunk(last ? "l" : "m");
    chunk += escape(doc.substr(offset, n));
    return chunk;
}

}  // namespace rsp
}  // namespace gdb
