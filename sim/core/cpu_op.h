// A decoded Thumb instruction, as the interpreter (cpu.h) keeps it per halfword of code: what to
// do, its operands, its length and its cycles.
#pragma once

#include <cstdint>

namespace sim::cpu {

// The operations, in the order of the interpreter's dispatch table. What their fields mean:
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
// clang-format off
#define SIM_CPU_KINDS(X) \
    X(Undecoded) X(Breakpoint) X(FetchFault) X(AndI) X(BicI) X(OrrI) X(OrnI) X(EorI) X(MovI) \
    X(MvnI) X(TstI) X(TeqI) X(AddI) X(AdcI) X(SbcI) X(SubI) X(RsbI) X(CmpI) X(CmnI) X(AndR) \
    X(BicR) X(OrrR) X(OrnR) X(EorR) X(MovR) X(MvnR) X(TstR) X(TeqR) X(AddR) X(AdcR) X(SbcR) \
    X(SubR) X(RsbR) X(CmpR) X(CmnR) X(AndRR) X(OrrRR) X(EorRR) X(BicRR) X(MvnRR) X(MovRR) X(TstRR) X(AddRR) X(AdcRR) X(SbcRR) X(SubRR) X(CmpRR) X(CmnRR) X(LslI) X(LsrI) X(AsrI) X(ShiftR) X(AluPc) X(Movt) X(Mul) X(Mla) X(Mls) X(Smull) \
    X(Umull) X(Smlal) X(Umlal) X(Sdiv) X(Udiv) X(Sbfx) X(Ubfx) X(Bfi) X(Ssat) X(Usat) X(Clz) \
    X(Rbit) X(Rev) X(Rev16) X(Revsh) X(Sxtb) X(Sxth) X(Uxtb) X(Uxth) X(LdrI) X(LdrhI) X(LdrbI) \
    X(LdrshI) X(LdrsbI) X(StrI) X(StrhI) X(StrbI) X(LdrR) X(LdrhR) X(LdrbR) X(LdrshR) X(LdrsbR) \
    X(StrR) X(StrhR) X(StrbR) X(LdGen) X(StGen) X(LdAbs) X(Ldrd) X(Strd) X(Ldrex) X(Ldrexb) \
    X(Ldrexh) X(Strex) X(Strexb) X(Strexh) X(Clrex) X(Ldm) X(Stm) X(Tbb) X(Tbh) X(B) X(Bcond) \
    X(Cbz) X(Cbnz) X(Bl) X(Bx) X(Blx) X(IdleBranch) X(It) X(Nop) X(Wfi) X(Wfe) X(Sev) X(Mrs) \
    X(Msr) X(Cps) X(Svc) X(Bkpt) X(Undefined) X(PcOperand)
// clang-format on

enum class K : std::uint8_t {
#define SIM_CPU_KIND(name) name,
    SIM_CPU_KINDS(SIM_CPU_KIND)
#undef SIM_CPU_KIND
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
