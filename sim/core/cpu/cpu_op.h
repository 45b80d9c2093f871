// A decoded Thumb instruction, as the interpreter (cpu.h) keeps it per halfword of code: what to
// do, its operands, its length and its cycles.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

namespace sim {
class Cpu;
}

namespace sim::cpu {

// The operations (thumb.def), in the order of the interpreter's dispatch table. Their fields:
//   Undecoded   not decoded yet (or dropped by a store into it); Breakpoint: the real operation
//               is decoded again when it runs; FetchFault: no code here, the fetch faults.
//   ...I        data processing, operand 2 an immediate: imm, and x = 1 when a logical S
//               instruction sets C from the immediate's bit 31 (a rotated constant).
//   ...R        operand 2 register rm shifted by an immediate: x type (0 LSL, 1 LSR, 2 ASR,
//               3 ROR, 4 RRX), y amount (1..32). ...RR: rm unshifted.
//   LslI ...    rd = rm shifted by y (1..32), C from the shift (MOV with LSL/LSR/ASR #y).
//   ShiftR      rd = rn shifted (x type) by rm[7:0]. AluPc: ADD PC, Rm (x 0) / MOV PC, Rm (x 1),
//               a branch without interworking.
//   Mul ...     rd, rn, rm, ra (RdLo in ra for the long ones).
//   Sbfx, Ubfx  x lsb, y width. Bfi: x lsb, y msb (rn 15: BFC). Ssat, Usat: x shift type,
//               y amount, imm saturation bits. Sxtb ...: y rotation.
//   Ldr.. Str.. rd = Rt. ...I: address rn + imm (offset, no writeback); ...R: rn + (rm << y).
//   LdGen/StGen any other addressing: x size (0 word, 1 half, 2 byte, 3 signed half, 4 signed
//               byte), y flags (kIndex, kWback, kToPc, kRegOff), imm the signed offset, rm and ra
//               (shift) for a register offset. LdAbs: the address is imm (a literal in RAM).
//   Ldrd, Strd  rd Rt, ra Rt2, y flags (kIndex, kWback, kAbs), imm signed offset.
//   Strex*      ra receives the status. Ldm, Stm: imm register list, rn base, y kWback,
//               kDecrement.
//   B ...       imm target; Bcond: x condition. IdleBranch: B to itself. It: imm the ITSTATE.
//   Mrs/Msr     imm SYSm, x mask. Cps: x 1 disable, y bit 0 I, bit 1 F.
//   Undefined   x: 0 undefined, 1 coprocessor (NOCP).
//   PcOperand   reads PC: r15 is set to the instruction's address + 4, then the operation in
//               pad runs.

// The operations, from the instruction table.
enum class K : std::uint8_t {
#define SIM_OP(name) name,
#include "thumb.def"
#undef SIM_OP
    Count
};

// Op::f bits.
inline constexpr std::uint8_t kSetFlags = 1;   // S: the instruction sets the flags
inline constexpr std::uint8_t kIt16 = 2;       // a 16-bit one that sets them only outside IT
inline constexpr std::uint8_t kFlashData = 4;  // reads a literal from flash: its wait states

// Op::y bits of the load/store kinds.
inline constexpr std::uint8_t kIndex = 1;       // P: the access is at the offset address
inline constexpr std::uint8_t kWback = 2;       // W: the base is written back
inline constexpr std::uint8_t kToPc = 4;        // a load into PC: a branch
inline constexpr std::uint8_t kRegOff = 8;      // offset register rm, shifted by ra
inline constexpr std::uint8_t kDecrement = 16;  // LDMDB/STMDB
inline constexpr std::uint8_t kAbs = 32;        // LDRD (literal): the address is imm

struct Op {
    K kind = K::Undecoded;
    std::uint8_t size = 2;  // bytes
    std::uint8_t cost = 1;  // cycles, a branch not taken
    std::uint8_t f = 0;
    std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;
    std::uint8_t x = 0, y = 0;
    std::uint16_t pad = 0;
    std::uint32_t imm = 0;
};
static_assert(sizeof(Op) == 16);

// ---- The instruction table (thumb.def), as the decoder and the cycle model read it.

// What the cycle model makes of an encoding (thumb.def's timing column).
enum class Timing : std::uint8_t { Plain, Branch, Cond, Wait, Masks };

// An encoding to decode: the halfword h1 (and h2 of a 32-bit one) at pc. cpu reads a literal
// in flash; without it (null) a literal load stays a load.
struct Encoding {
    std::uint32_t pc = 0;
    std::uint16_t h1 = 0, h2 = 0;
    const Cpu* cpu = nullptr;
};

struct Row {
    const char* mnemonic;
    std::uint32_t mask, value;  // the halfword, or h1:h2
    K kind;
    Op (*decode)(K kind, const Encoding& e);  // the operands, size and cost left to the caller
    std::uint8_t cost;                        // cycles, a branch not taken
    std::uint16_t list;                       // register list bits, a cycle each
    Timing timing;

    // Cycles of the encoding `bits` (the halfword, or h1:h2), a branch not taken.
    unsigned cycles(std::uint32_t bits) const {
        return cost + static_cast<unsigned>(std::popcount(bits & list));
    }
};

// The first row that matches: every encoding has one (the last row of each size takes any).
const Row& row16(std::uint16_t h);
const Row& row32(std::uint16_t h1, std::uint16_t h2);
// The rows, in the table's order.
std::span<const Row> rows16();
std::span<const Row> rows32();

// A 32-bit encoding starts with this halfword.
inline bool is_wide(std::uint16_t h1) {
    return (h1 >> 11) >= 0x1D;
}

}  // namespace sim::cpu
