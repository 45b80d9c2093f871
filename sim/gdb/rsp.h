// Encoding pieces of the GDB remote serial protocol: framing, hex and binary data, and the XML
// documents the server hands out through qXfer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gdb_target.h"

namespace gdb::rsp {

// Largest packet payload accepted or sent (advertised as PacketSize).
inline constexpr std::size_t kMaxPayload = 0x4000;

// Modulo-256 sum of the payload's bytes.
std::uint8_t checksum(std::string_view payload);
// "$payload#cs".
std::string frame(std::string_view payload);

std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view text);
// Pairs of hex digits; nullopt on an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> unhex(std::string_view text);
// 1 to 8 hex digits, nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view text);
// A register value as the 'g' and 'p' packets carry it: 8 hex digits, target byte order
// (little-endian).
std::string hex_u32_le(std::uint32_t value);
std::optional<std::uint32_t> parse_u32_le(std::string_view text);

// Binary data of X and vFlashWrite packets: '}' escapes the next byte, XORed with 0x20. Nullopt
// when the data ends in an escape.
std::optional<std::vector<std::uint8_t>> unescape(std::string_view data);
// The other way, for qXfer replies: escapes '#', '$', '}' and '*'.
std::string escape(std::string_view data);

// The target description: feature org.gnu.gdb.arm.m-profile (r0-r12, sp, lr, pc, xpsr) and
// org.gnu.gdb.arm.m-system (msp, psp, primask, basepri, faultmask, control), numbered in the
// order of Reg.
std::string target_xml();
std::string memory_map_xml(const std::vector<MemoryRegion>& regions);
// The reply to a qXfer read of doc at offset, at most length bytes: "m" + data when more
// follows, "l" + data at the end.
std::string xfer_chunk(std::string_view doc, std::uint64_t offset, std::uint64_t length);

}  // namespace gdb::rsp
