#include "image_formats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "safe_input.h"

namespace sim::formats {

namespace {

using chip::map::kFlashBase;
using chip::map::kFlashSize;
using chip::map::kRamBase;
using chip::map::kRamSize;

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line without its end: CR, spaces and tabs at its end are no part of a record.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.remove_suffix(1);
    }
    return line;
}

bool looks_like_record(std::string_view line) {
    line = trimmed(line);
    if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0) {
        return false;
    }
    return std::all_of(line.begin() + 1, line.end(), [](char c) { return hex_digit(c) >= 0; });
}

std::string memory_text() {
    return fmt::format("flash (0x{:08X}, {} KiB) and RAM (0x{:08X}, {} KiB)", kFlashBase,
                       kFlashSize / 1024, kRamBase, kRamSize / 1024);
}

// Flash and RAM as one table of byte slots, each holding the line that programmed it (0: none):
// what overlaps is found, and named, byte by byte, in memory of the part's size whatever the
// file holds.
class Memory {
public:
    Memory() : owner_(std::size_t{kFlashSize} + kRamSize, 0) {
        out_.flash.assign(kFlashSize, 0xFF);  // erased flash reads all ones
        out_.ram.assign(kRamSize, 0);
    }

    // The byte's slot, or nullopt outside flash and RAM.
    static std::optional<std::size_t> slot(std::uint32_t addr) {
        if (addr - kFlashBase < kFlashSize) return addr - kFlashBase;
        if (addr - kRamBase < kRamSize) return std::size_t{kFlashSize} + (addr - kRamBase);
        return std::nullopt;
    }

    // Programs one byte; the caller has checked the address.
    void put(std::uint32_t addr, std::uint8_t v, std::size_t line) {
        const std::size_t s = *slot(addr);
        if (owner_[s] != 0) {
            throw FormatError(line, fmt::format("the byte at 0x{:08X} was programmed already, by "
                                                "line {}: records overlap",
                                                addr, owner_[s]));
        }
        owner_[s] = line;
        (s < kFlashSize ? out_.flash[s] : out_.ram[s - kFlashSize]) = v;
    }

    Programmed finish(std::optional<std::uint32_t> start) {
        for (std::size_t s = 0; s < owner_.size();) {
            if (owner_[s] == 0) {
                ++s;
                continue;
            }
            const std::size_t from = s;
            const std::size_t end = s < kFlashSize ? kFlashSize : owner_.size();
            while (s < end && owner_[s] != 0) ++s;
            const std::uint32_t addr =
                from < kFlashSize ? kFlashBase + static_cast<std::uint32_t>(from)
                                  : kRamBase + static_cast<std::uint32_t>(from - kFlashSize);
            out_.ranges.push_back({addr, static_cast<std::uint32_t>(s - from)});
        }
        out_.start = start;
        return std::move(out_);
    }

private:
    std::vector<std::size_t> owner_;
    Programmed out_;
};

}  // namespace

Format detect(std::string_view bytes, std::string_view path) {
    if (bytes.starts_with(kElfMagic)) {
        return Format::Elf;
    }
    if (looks_like_record(bytes.substr(0, bytes.find('\n')))) {
        return Format::IntelHex;
    }
    if (path.size() >= 4) {
        std::string ext(path.substr(path.size() - 4));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        if (ext == ".bin") {
            return Format::RawBinary;
        }
    }
    return Format::Unknown;
}

Programmed parse_hex(std::string_view text) {
    Memory mem;
    std::uint32_t base = 0;  // from the last 02 or 04 record
    bool segmented = false;  // 02: the offset wraps within 64 KiB
    std::optional<std::uint32_t> start;
    std::size_t end_line = 0;  // of the end-of-file record
    std::size_t line_no = 0;
    std::vector<std::uint8_t> rec;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        const std::string_view raw =
            text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        ++line_no;
        const std::string_view line = trimmed(raw);
        if (line.empty()) {
            continue;
        }
        if (end_line != 0) {
            throw FormatError(line_no, fmt::format("a record after the end-of-file record of line "
                                                   "{}: the file ends there",
                                                   end_line));
        }
        if (line[0] != ':') {
            throw FormatError(line_no, fmt::format("{} is not an Intel HEX record (':' then hex "
                                                   "digits)",
                                                   safe_input::quoted(line, 40)));
        }
        const std::string_view digits = line.substr(1);
        const auto bad =
            std::find_if(digits.begin(), digits.end(), [](char c) { return hex_digit(c) < 0; });
        if (bad != digits.end()) {
            throw FormatError(
                line_no, fmt::format("{} holds {}, not a hex digit", safe_input::quoted(line, 40),
                                     safe_input::quoted(std::string_view(&*bad, 1))));
        }
        if (digits.size() < 10 || digits.size() % 2 != 0) {
            throw FormatError(line_no,
                              fmt::format("truncated record {}: {}", safe_input::quoted(line, 40),
                                          digits.size() < 10 ? "a record has at least 10 hex digits"
                                                             : "an odd number of hex digits"));
        }
        rec.clear();
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            rec.push_back(
                static_cast<std::uint8_t>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
        }
        const std::size_t count = rec[0];
        if (rec.size() != count + 5) {
            throw FormatError(line_no,
                              fmt::format("{} record: its byte count gives {} data bytes, the "
                                          "line holds {}",
                                          rec.size() < count + 5 ? "truncated" : "overlong", count,
                                          rec.size() - 5));
        }
        unsigned sum = 0;
        for (std::size_t i = 0; i + 1 < rec.size(); ++i) sum += rec[i];
        const auto want = static_cast<std::uint8_t>(0x100 - (sum & 0xFF));
        if (rec.back() != want) {
            throw FormatError(line_no, fmt::format("checksum 0x{:02X}, the record's bytes give "
                                                   "0x{:02X}",
                                                   rec.back(), want));
        }
        const std::uint32_t offset = (std::uint32_t{rec[1]} << 8) | rec[2];
        const unsigned type = rec[3];
        const std::uint8_t* data = rec.data() + 4;
        auto value = [&] {
            std::uint32_t v = 0;
            for (std::size_t i = 0; i < count; ++i) v = (v << 8) | data[i];
            return v;
        };
        auto need = [&](std::size_t n, const char* what) {
            if (count != n) {
                throw FormatError(line_no, fmt::format("a record of type {:02X} ({}) holds {} "
                                                       "data bytes, not {}",
                                                       type, what, count, n));
            }
        };
        switch (type) {
            case 0x00: {
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint32_t off = offset + static_cast<std::uint32_t>(i);
                    const std::uint32_t addr = segmented ? base + (off & 0xFFFF) : base + off;
                    if (!Memory::slot(addr)) {
                        throw FormatError(
                            line_no,
                            fmt::format("data at 0x{:08X} ({} bytes from 0x{:08X}) lies outside {}",
                                        addr, count, base + offset, memory_text()));
                    }
                    mem.put(addr, data[i], line_no);
                }
                break;
            }
            case 0x01:
                need(0, "end of file");
                end_line = line_no;
                break;
            case 0x02:
                need(2, "extended segment address");
                base = value() << 4;
                segmented = true;
                break;
            case 0x04:
                need(2, "extended linear address");
                base = value() << 16;
                segmented = false;
                break;
            case 0x03:
                need(4, "start segment address");
                start = ((value() >> 16) << 4) + (value() & 0xFFFF);
                break;
            case 0x05:
                need(4, "start linear address");
                start = value();
                break;
            default:
                throw FormatError(line_no, fmt::format("record type {:02X} is none of 00 (data), "
                                                       "01 (end of file), 02 and 04 (extended "
                                                       "address), 03 and 05 (start address)",
                                                       type));
        }
    }
    if (end_line == 0) {
        throw FormatError(0, fmt::format("no end-of-file record (:00000001FF) after line {}: the "
                                         "file is cut short",
                                         line_no));
    }
    return mem.finish(start);
}

Programmed parse_bin(std::string_view bytes, std::uint32_t load_address) {
    if (bytes.empty()) {
        throw FormatError(0, "empty: a raw binary holds the flash contents from its load address");
    }
    if (load_address - kFlashBase >= kFlashSize) {
        throw FormatError(0, fmt::format("load address 0x{:08X} is not in flash (0x{:08X} to "
                                         "0x{:08X}): a raw binary is flash contents",
                                         load_address, kFlashBase, kFlashBase + kFlashSize - 1));
    }
    const std::uint32_t room = kFlashBase + kFlashSize - load_address;
    if (bytes.size() > room) {
        throw FormatError(
            0, fmt::format("image larger than flash: {} bytes from 0x{:08X} end at "
                           "0x{:08X}, flash ends at 0x{:08X} ({} KiB)",
                           bytes.size(), load_address, std::uint64_t{load_address} + bytes.size(),
                           kFlashBase + kFlashSize, kFlashSize / 1024));
    }
    Programmed p;
    p.flash.assign(kFlashSize, 0xFF);
    p.ram.assign(kRamSize, 0);
    std::copy(bytes.begin(), bytes.end(), p.flash.begin() + (load_address - kFlashBase));
    p.ranges.push_back({load_address, static_cast<std::uint32_t>(bytes.size())});
    return p;
}

std::optional<std::uint32_t> parse_address(std::string_view text) {
    int radix = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, radix);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> vector_table_problem(std::uint32_t addr) {
    if (addr - kFlashBase >= kFlashSize) {
        return fmt::format("0x{:08X} is not in flash (0x{:08X} to 0x{:08X})", addr, kFlashBase,
                           kFlashBase + kFlashSize - 1);
    }
    if (addr % kVectorTableAlign != 0) {
        return fmt::format(
            "0x{:08X} is not a multiple of 0x{:X}: SCB_VTOR takes a table of {} "
            "vectors aligned on {} bytes",
            addr, kVectorTableAlign, kVectorWords, kVectorTableAlign);
    }
    return std::nullopt;
}

}  // namespace sim::formats
