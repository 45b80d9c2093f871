// A decoded Thumb instruction, as the interpreter (cpu.h) keeps it per halfword of code: what to
// do, its operands, its length and its cycles.
#pragma once

#include <cstdint>

namespace sim::cpu {

enum class K : std::uint8_t {
    Undecoded,   // not decoded yet (or dropped by a store into it)
    Breakpoint,  // a breakpoint: the real operation is decoded again when it runs
    FetchFault,  // no code here: the fetch faults

    // Data processing, operand 2 an immediate: imm, and x = 1 when a logical S instruction
    // sets C from the immediate's bit 31 (a rotated constant), 0 when C stays.
    AndI,
    BicI,
    OrrI,
    OrnI,
    EorI,
    MovI,
    MvnI,
    TstI,
    TeqI,
    AddI,
    AdcI,
    SbcI,
    SubI,
    RsbI,
    CmpI,
    CmnI,
    // Operand 2 register rm shifted by an immediate: x type (0 LSL, 1 LSR, 2 ASR, 3 ROR,
    // 4 RRX), y amount (1..32; 0 is none).
    AndR,
    BicR,
    OrrR,
    OrnR,
    EorR,
    MovR,
    MvnR,
    TstR,
    TeqR,
    AddR,
    AdcR,
    SbcR,
    SubR,
    RsbR,
    CmpR,
    CmnR,
    ShiftR,  // rd = rn shifted (x type) by rm[7:0]
    AluPc,   // ADD PC, Rm / MOV PC, Rm: x = 0 ADD, 1 MOV; a branch without interworking
    Movt,

    Mul,
    Mla,
    Mls,
    Smull,
    Umull,
    Smlal,
    Umlal,
    Sdiv,
    Udiv,  // rd, rn, rm, ra (RdLo in ra)
    Sbfx,
    Ubfx,  // x lsb, y width
    Bfi,   // x lsb, y msb (rn 15: BFC)
    Ssat,
    Usat,  // x shift type, y amount, imm saturation bits
    Clz,
    Rbit,
    Rev,
    Rev16,
    Revsh,
    Sxtb,
    Sxth,
    Uxtb,
    Uxth,  // y rotation

    // Loads and stores, rd = Rt. I: address rn + imm (offset, no writeback); R: rn + (rm << y).
    LdrI,
    LdrhI,
    LdrbI,
    LdrshI,
    LdrsbI,
    StrI,
    StrhI,
    StrbI,
    LdrR,
    LdrhR,
    LdrbR,
    LdrshR,
    LdrsbR,
    StrR,
    StrhR,
    StrbR,
    // Any other addressing: x size (0 word, 1 half, 2 byte, 3 signed half, 4 signed byte),
    // y flags (kIndex, kWback, kToPc, kRegOff), imm the signed offset, rm and ra (shift) for a
    // register offset. LdAbs: the address is imm (a literal outside flash).
    LdGen,
    StGen,
    LdAbs,
    Ldrd,
    Strd,  // rd Rt, ra Rt2, y flags (kIndex, kWback), imm signed offset
    Ldrex,
    Ldrexb,
    Ldrexh,
    Strex,
    Strexb,
    Strexh,
    Clrex,  // Strex*: ra receives the status
    Ldm,
    Stm,  // imm register list, rn base, y: kWback, kDecrement
    Tbb,
    Tbh,

    B,
    Bcond,
    Cbz,
    Cbnz,
    Bl,
    Bx,
    Blx,         // imm target; Bcond: x condition
    IdleBranch,  // B to itself
    It,          // imm the new ITSTATE
    Nop,
    Wfi,
    Wfe,
    Sev,
    Mrs,
    Msr,
    Cps,  // Mrs/Msr: imm SYSm, x mask; Cps: x 1 disable, y bit 0 I, bit 1 F
    Svc,
    Bkpt,
    Undefined,  // x: 0 undefined, 1 coprocessor (NOCP)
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

}  // namespace sim::cpu
