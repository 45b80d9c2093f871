// The fault status the core records in SCB_CFSR and SCB_HFSR for each fault it raises, as the
// ARMv7-M architecture defines the bits, and their reading in words for the summary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::fault {

// CFSR, MMFSR part (bits 7:0)
inline constexpr std::uint32_t IACCVIOL = 1U << 0;   // fetch from an execute-never region
inline constexpr std::uint32_t DACCVIOL = 1U << 1;   // data access violation
inline constexpr std::uint32_t MUNSTKERR = 1U << 3;  // on unstacking
inline constexpr std::uint32_t MSTKERR = 1U << 4;    // on stacking
inline constexpr std::uint32_t MMARVALID = 1U << 7;  // MMFAR holds the address
// CFSR, BFSR part (bits 15:8)
inline constexpr std::uint32_t IBUSERR = 1U << 8;       // instruction fetch
inline constexpr std::uint32_t PRECISERR = 1U << 9;     // data access, precise: BFAR
inline constexpr std::uint32_t IMPRECISERR = 1U << 10;  // data access, a buffered store
inline constexpr std::uint32_t UNSTKERR = 1U << 11;
inline constexpr std::uint32_t STKERR = 1U << 12;
inline constexpr std::uint32_t BFARVALID = 1U << 15;
// CFSR, UFSR part (bits 31:16)
inline constexpr std::uint32_t UNDEFINSTR = 1U << 16;
inline constexpr std::uint32_t INVSTATE = 1U << 17;
inline constexpr std::uint32_t INVPC = 1U << 18;
inline constexpr std::uint32_t NOCP = 1U << 19;
inline constexpr std::uint32_t UNALIGNED = 1U << 24;
inline constexpr std::uint32_t DIVBYZERO = 1U << 25;
// HFSR
inline constexpr std::uint32_t VECTTBL = 1U << 1;
inline constexpr std::uint32_t FORCED = 1U << 30;
inline constexpr std::uint32_t DEBUGEVT = 1U << 31;

struct Status {
    std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
};

// One line per bit set: "BusFault: precise data access at 0x40013804 (PRECISERR)".
std::vector<std::string> describe(const Status& s);

}  // namespace sim::fault
