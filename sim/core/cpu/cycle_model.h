// clang-format off
// Core cycles per Thumb-2 instruction, as the Cortex-M3 takes them with zero-wait-state memory.
//
// The figures follow the processor's instruction timing table:
//   data processing, moves, shifts, compares, IT, NOP, hints, MRS, MSR, CPS ... 1
//   MUL, MULS .................................................................. 1
//   MLA, MLS ................................................................... 2
//   UMULL, SMULL ............................................................... 4  (3 to 5 on the part)
//   UMLAL, SMLAL ............................................................... 5  (4 to 7)
//   UDIV, SDIV ................................................................. 7  (2 to 12, by operands)
//   LDR, LDRB/H, LDRSB/H, STR, STRB/H, LDREX, STREX, PLD ....................... 2
//   LDRD, STRD ................................................................. 3
//   LDM, STM, PUSH, POP of N registers ......................................... 1 + N
//   B, BL, BX, BLX, and any instruction that writes PC ......................... 1 + P, with
//     P = kRefill = 2 cycles of pipeline refill (the part takes 1 to 3 by target alignment)
//   B<cond>, CBZ, CBNZ, and an instruction writing PC inside an IT block ....... 1 not taken,
//                                                                                1 + P taken
//   TBB, TBH ................................................................... 2 + P
//   DMB, DSB ................................................................... 2
//   ISB ........................................................................ 1 + P
//   an instruction that fails its IT condition is counted as if it executed.
// Unknown encodings (which the core rejects as undefined) count 1, or the figure of the group
// they lie in (thumb.def's rows in parentheses). The figures are thumb.def's cost column.
//
// Exceptions: kEntry cycles from the cycle the exception is taken to its handler's first
// instruction (stacking and vector fetch in parallel); kTailChain cycles from the end of one
// handler to the first instruction of the next without unstacking; kReturn cycles of unstacking
// after the instruction that branches to EXC_RETURN.
// clang-format on
#pragma once

#include <cstdint>
#include <vector>

namespace sim::cycle_model {

inline constexpr unsigned kRefill = 2;
inline constexpr unsigned kEntry = 12;
inline constexpr unsigned kTailChain = 6;
inline constexpr unsigned kReturn = 10;

struct Insn {
    std::uint8_t size;  // 2 or 4 bytes
    std::uint8_t cost;  // cycles; for a conditional branch, the not-taken figure
    bool cond_branch;   // may write PC or fall through; taken adds kRefill
    bool writes_pc;     // ends the straight-line flow (branch, pop pc, ...)
    bool wfi;           // WFI or WFE
    bool self_branch;   // B to its own address: an idle loop
    bool writes_masks;  // MSR, CPS: PRIMASK, BASEPRI or FAULTMASK may change
};

// One instruction at code[0..avail), by the instruction table (thumb.def) the core decodes with:
// its cost column is the not-taken figure, its timing column says what writes PC. In an IT
// block, in_it tells that this one is conditional.
Insn decode(const std::uint8_t* code, std::size_t avail, bool in_it);

// A straight-line run of code, from its start to its size: what its instructions cost in all and
// before each one. (The core charges instruction by instruction; this sums a run for tools and
// tests.)
struct Block {
    std::uint32_t addr = 0;
    std::uint32_t size = 0;
    std::uint32_t cost = 0;             // all instructions, a final conditional branch not taken
    std::uint32_t count = 0;            // instructions
    bool cond_last = false;             // last instruction is a conditional branch
    bool idle = false;                  // a single branch to itself
    bool wfi_last = false;              // ends with WFI/WFE
    bool writes_masks = false;          // holds an MSR or CPS
    bool slow = false;                  // idle or writes_masks: looked at on each run
    std::uint32_t fast_size = 0;        // size, or ~0 when slow: one compare in the block hook
    std::vector<std::uint16_t> offset;  // byte offset of each instruction
    std::vector<std::uint32_t> before;  // cycles of the instructions before it

    // Cycles and instructions from the block's start to the instruction at addr + off.
    std::uint32_t cost_before(std::uint32_t off) const;
    std::uint32_t count_before(std::uint32_t off) const;
};

Block decode_block(std::uint32_t addr, const std::uint8_t* code, std::uint32_t size);

}  // namespace sim::cycle_model
