// The image formats a flash programmer takes besides ELF, as pure functions over the file's bytes:
// Intel HEX (a text of records) and a raw binary (the flash contents from one address). Each gives
// the part's flash and RAM as programming would leave them, and the ranges it programmed; the
// loader (elf_image.h) then checks the vector table as it does for an ELF image.
//
// Intel HEX records, ':' LL AAAA TT DD.. CC, one a line:
//   00 data: LL bytes at the current base + AAAA
//   01 end of file: required, and last (blank lines only may follow)
//   02 extended segment address: base = value * 16, the offset wrapping within its 64 KiB
//   04 extended linear address: base = value << 16
//   03, 05 start address (CS:IP, EIP): kept, not used to boot (the core starts from the reset
//      vector of its vector table)
// CC makes the record's bytes sum to 0 modulo 256. Every data byte must lie in flash or RAM,
// and no byte may be programmed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "memory_map.h"

namespace sim::formats {

enum class Format : std::uint8_t { Elf, IntelHex, RawBinary, Unknown };

// Told by content: the ELF magic; else a text whose first line is an Intel HEX record (':' and
// an even number of hex digits, at least ten); else a file whose name ends in .bin (any case);
// else Unknown.
Format detect(std::string_view bytes, std::string_view path);

// A span of addresses the file programmed.
struct Range {
    std::uint32_t addr;
    std::uint32_t size;
    bool operator==(const Range&) const = default;
};

struct Programmed {
    std::vector<std::uint8_t> flash;     // chip::map::kFlashSize bytes, 0xFF where not programmed
    std::vector<std::uint8_t> ram;       // chip::map::kRamSize bytes, 0 where not loaded
    std::vector<Range> ranges;           // in address order, adjacent spans merged
    std::optional<std::uint32_t> start;  // a start address record's value (HEX 03 or 05)
};

// What is wrong with the file: what() is the problem in one line, without the file's name;
// line is the line of an Intel HEX file it is on (1 the first), 0 when it is about no one line.
struct FormatError : std::runtime_error {
    FormatError(std::size_t at_line, const std::string& what)
        : std::runtime_error(what), line(at_line) {}
    std::size_t line;
};

// An Intel HEX text; throws FormatError at the first problem.
Programmed parse_hex(std::string_view text);

// A raw binary: its bytes from load_address on, all in flash; throws FormatError for an empty
// file, a load address outside flash, or bytes past the end of flash.
Programmed parse_bin(std::string_view bytes, std::uint32_t load_address);

// "0x08002000", "0X8002000" or "134225920": a 32-bit address; nullopt otherwise.
std::optional<std::uint32_t> parse_address(std::string_view text);

// The vector table of this part: 16 system words and 43 interrupt lines, 59 words. ARMv7-M
// aligns the table that SCB_VTOR points to on its size rounded up to a power of two, at least
// 32 words: 64 words, 256 bytes. (SCB_VTOR implements TBLOFF from bit 7 and so holds any multiple
// of 0x80; at an odd one the architecture leaves the vector reads unpredictable.)
inline constexpr unsigned kVectorWords = 16 + 43;
inline constexpr std::uint32_t kVectorTableAlign = 256;

// Why the core cannot boot from a vector table at addr (outside flash, or misaligned for VTOR);
// nullopt when it can. Aligned on 256 bytes in flash, its 59 words end in flash too.
std::optional<std::string> vector_table_problem(std::uint32_t addr);

}  // namespace sim::formats
