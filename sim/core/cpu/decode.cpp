// Thumb and Thumb-2 decoding, by the instruction table (thumb.def): the first row whose mask and
// value match the encoding gives its operation (cpu_op.h), the decoder below that takes its
// operands out, and its cycles. Every instruction of the M3 becomes one operation; the DSP
// extension's encodings (SXTAB, PKHBT, SMULxy, QADD, ...), BLX immediate and the coprocessor space
// decode as undefined, as the M3 faults on them. Constant operands are worked out here once:
// PC-relative addresses, branch targets, expanded immediates, and a literal held in flash is read
// as the constant it is.
#include <bit>
#include <iterator>

#include "cpu.h"

namespace sim {

using cpu::Encoding;
using cpu::K;
using cpu::Op;

namespace {

Op op(K k, unsigned rd = 0, unsigned rn = 0, unsigned rm = 0, std::uint32_t imm = 0,
      std::uint8_t f = 0) {
    Op o;
    o.kind = k;
    o.rd = static_cast<std::uint8_t>(rd);
    o.rn = static_cast<std::uint8_t>(rn);
    o.rm = static_cast<std::uint8_t>(rm);
    o.imm = imm;
    o.f = f;
    return o;
}

Op undefined() {
    return op(K::Undefined);
}

Op coprocessor() {
    Op o = op(K::Undefined);
    o.x = 1;
    return o;
}

std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1U << (bits - 1);
    return (v ^ m) - m;
}

// clang-format off
bool is_compare(K k) {
    switch (k) {
        case K::TstI: case K::TeqI: case K::CmpI: case K::CmnI:
        case K::TstR: case K::TeqR: case K::CmpR: case K::CmnR:
            return true;
        default:
            return false;
    }
}

// clang-format on

bool is_move(K k) {
    return k == K::MovI || k == K::MvnI || k == K::MovR || k == K::MvnR;
}

// Shift of an immediate-shifted register operand, as (type, amount): LSR and ASR #0 mean 32,
// ROR #0 means RRX (type 4).
void imm_shift(unsigned type, unsigned imm5, std::uint8_t& x, std::uint8_t& y) {
    x = static_cast<std::uint8_t>(type);
    y = static_cast<std::uint8_t>(imm5);
    if (imm5 == 0 && (type == 1 || type == 2)) {
        y = 32;
    } else if (imm5 == 0 && type == 3) {
        x = 4;
        y = 1;
    }
}

// Loads and stores of one register with an immediate offset and no writeback, by size code
// (0 word, 1 half, 2 byte, 3 signed half, 4 signed byte).
constexpr K kLoadI[5] = {K::LdrI, K::LdrhI, K::LdrbI, K::LdrshI, K::LdrsbI};
constexpr K kStoreI[3] = {K::StrI, K::StrhI, K::StrbI};

K reg_form(K k) {
    return static_cast<K>(static_cast<int>(k) +
                          (static_cast<int>(K::LdrR) - static_cast<int>(K::LdrI)));
}

// A register operand that is not shifted has an operation of its own.
// clang-format off
void unshifted(Op& o) {
    if (o.kind == K::MovR && o.y != 0 && o.x < 3) {  // LSL, LSR, ASR by an immediate
        static constexpr K kShift[3] = {K::LslI, K::LsrI, K::AsrI};
        o.kind = kShift[o.x];
        return;
    }
    if (o.y != 0) {
        return;
    }
    switch (o.kind) {
        case K::AndR: o.kind = K::AndRR; break;
        case K::OrrR: o.kind = K::OrrRR; break;
        case K::EorR: o.kind = K::EorRR; break;
        case K::BicR: o.kind = K::BicRR; break;
        case K::MvnR: o.kind = K::MvnRR; break;
        case K::MovR: o.kind = K::MovRR; break;
        case K::TstR: o.kind = K::TstRR; break;
        case K::AddR: o.kind = K::AddRR; break;
        case K::AdcR: o.kind = K::AdcRR; break;
        case K::SbcR: o.kind = K::SbcRR; break;
        case K::SubR: o.kind = K::SubRR; break;
        case K::CmpR: o.kind = K::CmpRR; break;
        case K::CmnR: o.kind = K::CmnRR; break;
        default: break;
    }
}
// clang-format on

// Does the operation read PC as a register operand? Then the loop gives it r15 first.
// clang-format off
bool reads_pc(const Op& o) {
    switch (o.kind) {
        case K::Undefined: case K::FetchFault: case K::Bfi: case K::MovI: case K::MvnI:
        case K::Mrs: case K::It: case K::Svc: case K::Bkpt: case K::Cps: case K::Nop:
        case K::B: case K::Bl: case K::Bcond: case K::IdleBranch: case K::LdAbs:
            return false;
        case K::Ldrd:
            return (o.y & cpu::kAbs) == 0 && o.rn == 15;
        default:
            return o.rn == 15 || o.rm == 15 || o.ra == 15 || o.rd == 15;
    }
}
// clang-format on

// ---- The decoders of the instruction table (thumb.def's decoder column): each takes the operands
// of its encodings out of the halfwords, into an Op of the row's operation k.
namespace dec {

constexpr std::uint8_t kS16 = cpu::kSetFlags | cpu::kIt16;

// Fields of the 16-bit encodings.
unsigned lo(const Encoding& e) {
    return e.h1 & 7U;
}
unsigned mid(const Encoding& e) {
    return (e.h1 >> 3) & 7U;
}
unsigned hi(const Encoding& e) {
    return (e.h1 >> 6) & 7U;
}
unsigned r8(const Encoding& e) {
    return (e.h1 >> 8) & 7U;
}
std::uint32_t imm8(const Encoding& e) {
    return e.h1 & 0xFFU;
}
unsigned rdn_hi(const Encoding& e) {
    return (e.h1 & 7U) | ((e.h1 >> 4) & 8U);
}
unsigned rm_hi(const Encoding& e) {
    return (e.h1 >> 3) & 15U;
}

// Fields of the 32-bit encodings.
unsigned rn(const Encoding& e) {
    return e.h1 & 15U;
}
unsigned rd8(const Encoding& e) {
    return (e.h2 >> 8) & 15U;
}
unsigned rt(const Encoding& e) {
    return e.h2 >> 12;
}
unsigned rm(const Encoding& e) {
    return e.h2 & 15U;
}
std::uint32_t imm12(const Encoding& e) {
    return (((e.h1 >> 10) & 1U) << 11) | (((e.h2 >> 12) & 7U) << 8) | (e.h2 & 0xFFU);
}
// imm3:imm2, the shift amount or bit-field lsb
unsigned imm5(const Encoding& e) {
    return (((e.h2 >> 12) & 7U) << 2) | ((e.h2 >> 6) & 3U);
}
std::uint32_t pc4(const Encoding& e) {
    return e.pc + 4;
}

Op none(K k, const Encoding& /*e*/) {
    return op(k);
}

Op nocp(K /*k*/, const Encoding& /*e*/) {
    return coprocessor();
}

// ---- 16-bit

Op shift_imm16(K k, const Encoding& e) {  // LSL, LSR, ASR (immediate); LSL #0 is MOVS
    Op o = op(k, lo(e), 0, mid(e), 0, kS16);
    imm_shift(e.h1 >> 11, (e.h1 >> 6) & 31, o.x, o.y);
    return o;
}

Op rrr_s16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), hi(e), 0, kS16);
}

Op imm3_16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), 0, hi(e), kS16);
}

Op mov_imm8(K k, const Encoding& e) {
    return op(k, r8(e), 0, 0, imm8(e), kS16);
}

Op cmp_imm8(K k, const Encoding& e) {
    return op(k, 0, r8(e), 0, imm8(e), cpu::kSetFlags);
}

Op rdn_imm8(K k, const Encoding& e) {
    return op(k, r8(e), r8(e), 0, imm8(e), kS16);
}

Op dp_lo(K k, const Encoding& e) {  // Rdn = lo, Rm = mid
    return op(k, lo(e), lo(e), mid(e), 0, kS16);
}

Op shift_reg16(K k, const Encoding& e) {
    Op o = op(k, lo(e), lo(e), mid(e), 0, kS16);
    const unsigned opc = (e.h1 >> 6) & 15;
    o.x = static_cast<std::uint8_t>(opc == 7 ? 3 : opc - 2);
    return o;
}

Op test_lo(K k, const Encoding& e) {
    return op(k, 0, lo(e), mid(e), 0, cpu::kSetFlags);
}

Op neg16(K k, const Encoding& e) {  // RSBS Rd, Rm, #0
    return op(k, lo(e), mid(e), 0, 0, kS16);
}

Op mul16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), lo(e), 0, kS16);
}

Op mvn16(K k, const Encoding& e) {
    return op(k, lo(e), 0, mid(e), 0, kS16);
}

Op add_pc16(K k, const Encoding& e) {
    Op o = op(k, 15, 15, rm_hi(e));
    o.x = 0;
    return o;
}

Op add_hi16(K k, const Encoding& e) {
    return op(k, rdn_hi(e), rdn_hi(e), rm_hi(e));
}

Op cmp_hi16(K k, const Encoding& e) {
    return op(k, 0, rdn_hi(e), rm_hi(e), 0, cpu::kSetFlags);
}

Op mov_pc16(K k, const Encoding& e) {
    Op o = op(k, 15, 0, rm_hi(e));
    o.x = 1;
    return o;
}

Op mov_hi16(K k, const Encoding& e) {
    return op(k, rdn_hi(e), 0, rm_hi(e));
}

Op bx16(K k, const Encoding& e) {
    return op(k, 0, 0, rm_hi(e));
}

Op ldr_lit16(K k, const Encoding& e) {
    const std::uint32_t addr = (pc4(e) & ~3U) + imm8(e) * 4U;
    std::uint32_t v = 0;
    if (e.cpu != nullptr && addr - kFlashBase <= kFlashSize - 4 && e.cpu->peek(addr, &v, 4)) {
        // flash does not change: a constant, read with the flash's wait states
        return op(K::MovI, r8(e), 0, 0, v, cpu::kFlashData);
    }
    return op(k, r8(e), 0, 0, addr);
}

Op rrr16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), hi(e));
}

Op ldst_w16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), 0, ((e.h1 >> 6) & 31U) * 4U);
}

Op ldst_h16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), 0, ((e.h1 >> 6) & 31U) * 2U);
}

Op ldst_b16(K k, const Encoding& e) {
    return op(k, lo(e), mid(e), 0, (e.h1 >> 6) & 31U);
}

Op sp_rel16(K k, const Encoding& e) {
    return op(k, r8(e), 13, 0, imm8(e) * 4U);
}

Op adr16(K k, const Encoding& e) {
    return op(k, r8(e), 0, 0, (pc4(e) & ~3U) + imm8(e) * 4U);
}

Op add_sp16(K k, const Encoding& e) {
    return op(k, r8(e), 13, 0, imm8(e) * 4U);
}

Op sp_imm7(K k, const Encoding& e) {
    return op(k, 13, 13, 0, (e.h1 & 0x7FU) * 4U);
}

Op cbz16(K k, const Encoding& e) {
    const std::uint32_t h = e.h1;
    return op(k, 0, lo(e), 0, pc4(e) + ((((h >> 9) & 1U) << 6) | (((h >> 3) & 31U) << 1)));
}

Op rd_rm_lo(K k, const Encoding& e) {
    return op(k, lo(e), 0, mid(e));
}

Op push16(K k, const Encoding& e) {
    const std::uint32_t list = (e.h1 & 0xFFU) | ((e.h1 & 0x100U) ? 0x4000U : 0U);
    if (list == 0) {
        return undefined();
    }
    Op o = op(k, 0, 13, 0, list);
    o.y = cpu::kWback | cpu::kDecrement;
    return o;
}

Op pop16(K k, const Encoding& e) {
    const std::uint32_t list = (e.h1 & 0xFFU) | ((e.h1 & 0x100U) ? 0x8000U : 0U);
    if (list == 0) {
        return undefined();
    }
    Op o = op(k, 0, 13, 0, list);
    o.y = cpu::kWback;
    return o;
}

Op cps16(K k, const Encoding& e) {  // im, I, F (no A on this core)
    Op o = op(k);
    o.x = static_cast<std::uint8_t>((e.h1 >> 4) & 1);
    o.y = static_cast<std::uint8_t>(((e.h1 >> 1) & 1) | ((e.h1 & 1) << 1));
    return o;
}

Op imm8_16(K k, const Encoding& e) {
    return op(k, 0, 0, 0, imm8(e));
}

Op stm16(K k, const Encoding& e) {  // STM Rn!
    if (imm8(e) == 0) {
        return undefined();
    }
    Op o = op(k, 0, r8(e), 0, imm8(e));
    o.y = cpu::kWback;
    return o;
}

Op ldm16(K k, const Encoding& e) {  // LDM Rn{!}: written back unless Rn is in the list
    if (imm8(e) == 0) {
        return undefined();
    }
    Op o = op(k, 0, r8(e), 0, imm8(e));
    o.y = (e.h1 & (1U << r8(e))) ? 0 : cpu::kWback;
    return o;
}

Op bcond16(K k, const Encoding& e) {
    Op o = op(k, 0, 0, 0, pc4(e) + sext(imm8(e) << 1, 9));
    o.x = static_cast<std::uint8_t>((e.h1 >> 8) & 15);
    return o;
}

Op b16(K k, const Encoding& e) {
    const std::uint32_t target = pc4(e) + sext((e.h1 & 0x7FFU) << 1, 12);
    return op(target == e.pc ? K::IdleBranch : k, 0, 0, 0, target);
}

// ---- 32-bit

Op ldm_stm32(K k, const Encoding& e) {
    const bool load = k == K::Ldm, wback = (e.h1 & 0x20) != 0;
    const std::uint16_t list = e.h2;
    if (list == 0 || (list & 0x2000) != 0 || (!load && (list & 0x8000) != 0) ||
        (load && (list & 0xC000) == 0xC000)) {
        return undefined();  // a list the core refuses
    }
    Op o = op(k, 0, rn(e), 0, list);
    o.y = static_cast<std::uint8_t>((wback ? cpu::kWback : 0) |
                                    (((e.h1 >> 7) & 3) == 2 ? cpu::kDecrement : 0));
    return o;
}

Op dual32(K k, const Encoding& e) {  // LDRD, STRD (immediate, or literal for LDRD)
    const bool p = (e.h1 & 0x100) != 0, w = (e.h1 & 0x20) != 0, u = (e.h1 & 0x80) != 0;
    const bool load = k == K::Ldrd;
    const std::uint32_t off = (e.h2 & 0xFFU) * 4U;
    Op o = op(k, rt(e), rn(e), 0, u ? off : 0U - off);
    o.ra = static_cast<std::uint8_t>(rd8(e));
    o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | (w ? cpu::kWback : 0));
    if (rn(e) == 15) {
        if (!load || w) {
            return undefined();
        }
        o.y = cpu::kAbs | cpu::kIndex;  // literal: imm holds the address
        o.imm = (pc4(e) & ~3U) + o.imm;
    }
    return o;
}

Op strex32(K k, const Encoding& e) {
    Op o = op(k, rt(e), rn(e), 0, (e.h2 & 0xFFU) * 4U);
    o.ra = static_cast<std::uint8_t>(rd8(e));
    return o;
}

Op ldrex32(K k, const Encoding& e) {
    return op(k, rt(e), rn(e), 0, (e.h2 & 0xFFU) * 4U);
}

Op strexbh32(K k, const Encoding& e) {
    Op o = op(k, rt(e), rn(e));
    o.ra = static_cast<std::uint8_t>(rm(e));
    return o;
}

Op ldrexbh32(K k, const Encoding& e) {
    return op(k, rt(e), rn(e));
}

Op tb32(K k, const Encoding& e) {
    return op(k, 0, rn(e), rm(e));
}

// Data processing: a compare has no Rd, a move no Rn; Rd = PC is only the compares'.
Op dp_reg32(K k, const Encoding& e) {
    const bool s = (e.h1 & 0x10) != 0;
    if (rd8(e) == 15 && !is_compare(k)) {
        return undefined();
    }
    Op o =
        op(k, is_compare(k) ? 0 : rd8(e), is_move(k) ? 0 : rn(e), rm(e), 0, s ? cpu::kSetFlags : 0);
    imm_shift((e.h2 >> 4) & 3, imm5(e), o.x, o.y);
    return o;
}

Op dp_imm32(K k, const Encoding& e) {
    const bool s = (e.h1 & 0x10) != 0;
    if (rd8(e) == 15 && !is_compare(k)) {
        return undefined();
    }
    Op o = op(k, is_compare(k) ? 0 : rd8(e), is_move(k) ? 0 : rn(e), 0, 0, s ? cpu::kSetFlags : 0);
    const std::uint32_t imm = imm12(e);
    const std::uint32_t v = imm & 0xFF;
    if ((imm >> 10) == 0) {
        switch ((imm >> 8) & 3) {
            case 0:
                o.imm = v;
                break;
            case 1:
                o.imm = v * 0x00010001U;
                break;
            case 2:
                o.imm = v * 0x01000100U;
                break;
            default:
                o.imm = v * 0x01010101U;
                break;
        }
    } else {
        o.imm = std::rotr(0x80U | (imm & 0x7F), static_cast<int>(imm >> 7));
        o.x = 1;  // a logical S instruction sets C from bit 31
    }
    return o;
}

Op adr_add32(K k, const Encoding& e) {
    return op(k, rd8(e), 0, 0, (pc4(e) & ~3U) + imm12(e));
}

Op adr_sub32(K k, const Encoding& e) {
    return op(k, rd8(e), 0, 0, (pc4(e) & ~3U) - imm12(e));
}

Op imm12_32(K k, const Encoding& e) {
    return op(k, rd8(e), rn(e), 0, imm12(e));
}

Op imm16_32(K k, const Encoding& e) {
    return op(k, rd8(e), 0, 0, (static_cast<std::uint32_t>(rn(e)) << 12) | imm12(e));
}

Op sat32(K k, const Encoding& e) {
    const bool asr = (e.h1 & 0x20) != 0;
    const unsigned lsb = imm5(e), low5 = e.h2 & 31U;
    if (asr && lsb == 0) {
        return undefined();  // SSAT16/USAT16 (DSP)
    }
    const bool sat_signed = k == K::Ssat;
    Op o = op(k, rd8(e), rn(e), 0, sat_signed ? low5 + 1 : low5);
    o.x = asr ? 2 : 0;
    o.y = static_cast<std::uint8_t>(lsb);
    return o;
}

Op bfx32(K k, const Encoding& e) {
    const unsigned lsb = imm5(e), low5 = e.h2 & 31U;
    if (lsb + low5 > 31) {
        return undefined();
    }
    Op o = op(k, rd8(e), rn(e));
    o.x = static_cast<std::uint8_t>(lsb);
    o.y = static_cast<std::uint8_t>(low5 + 1);
    return o;
}

Op bfi32(K k, const Encoding& e) {
    const unsigned lsb = imm5(e), low5 = e.h2 & 31U;
    if (low5 < lsb) {
        return undefined();
    }
    Op o = op(k, rd8(e), rn(e));
    o.x = static_cast<std::uint8_t>(lsb);
    o.y = static_cast<std::uint8_t>(low5);
    return o;
}

Op bcond32(K k, const Encoding& e) {
    const std::uint32_t s = (e.h1 >> 10) & 1;
    const std::uint32_t j1 = (e.h2 >> 13) & 1, j2 = (e.h2 >> 11) & 1;
    const std::uint32_t off =
        (s << 20) | (j2 << 19) | (j1 << 18) | ((e.h1 & 0x3FU) << 12) | ((e.h2 & 0x7FFU) << 1);
    Op o = op(k, 0, 0, 0, pc4(e) + sext(off, 21));
    o.x = static_cast<std::uint8_t>((e.h1 >> 6) & 15);
    return o;
}

std::uint32_t target24(const Encoding& e) {  // B.W (T4), BL
    const std::uint32_t s = (e.h1 >> 10) & 1;
    const std::uint32_t j1 = (e.h2 >> 13) & 1, j2 = (e.h2 >> 11) & 1;
    const std::uint32_t i1 = (j1 ^ s) ^ 1, i2 = (j2 ^ s) ^ 1;
    const std::uint32_t off =
        (s << 24) | (i1 << 23) | (i2 << 22) | ((e.h1 & 0x3FFU) << 12) | ((e.h2 & 0x7FFU) << 1);
    return pc4(e) + sext(off, 25);
}

Op b32(K k, const Encoding& e) {
    const std::uint32_t target = target24(e);
    return op(target == e.pc ? K::IdleBranch : k, 0, 0, 0, target);
}

Op bl32(K k, const Encoding& e) {
    return op(k, 0, 0, 0, target24(e));
}

Op msr32(K k, const Encoding& e) {
    Op o = op(k, 0, rn(e), 0, e.h2 & 0xFFU);
    o.x = static_cast<std::uint8_t>((e.h2 >> 10) & 3);
    return o;
}

Op mrs32(K k, const Encoding& e) {
    return op(k, rd8(e), 0, 0, e.h2 & 0xFFU);
}

// Size code (0 word, 1 half, 2 byte, 3 signed half, 4 signed byte) of an immediate-offset load
// or store.
std::uint8_t size_code(K k) {
    for (std::uint8_t i = 0; i < 5; ++i) {
        if (kLoadI[i] == k || (i < 3 && kStoreI[i] == k)) {
            return i;
        }
    }
    return 0;
}

Op store_imm12(K k, const Encoding& e) {
    if (rn(e) == 15 || rt(e) == 15) {
        return undefined();
    }
    return op(k, rt(e), rn(e), 0, e.h2 & 0xFFFU);
}

Op store32(K k, const Encoding& e) {  // imm8: offset, pre- or post-indexed; register offset
    const std::uint16_t h2 = e.h2;
    if (rn(e) == 15 || rt(e) == 15) {
        return undefined();
    }
    if (h2 & 0x800) {
        const bool p = (h2 & 0x400) != 0, u = (h2 & 0x200) != 0, w = (h2 & 0x100) != 0;
        const std::uint32_t off = u ? (h2 & 0xFFU) : 0U - (h2 & 0xFFU);
        if (p && !w) {
            return op(k, rt(e), rn(e), 0, off);  // offset (STRT too: privileged here)
        }
        if (!p && !w) {
            return undefined();
        }
        Op o = op(K::StGen, rt(e), rn(e), 0, off);
        o.x = size_code(k);
        o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | cpu::kWback);
        return o;
    }
    if (((h2 >> 6) & 0x3F) == 0) {
        if (rm(e) == 13 || rm(e) == 15) {
            return undefined();
        }
        Op o = op(reg_form(k), rt(e), rn(e), rm(e));
        o.y = static_cast<std::uint8_t>((h2 >> 4) & 3);
        return o;
    }
    return undefined();
}

// Load byte, half, word: literal, imm12, imm8 and register offset; into PC (a word) a branch,
// and a byte or halfword into PC a hint (PLD, PLI, ...) with no effect.
Op load32(K k, const Encoding& e) {
    const std::uint16_t h1 = e.h1, h2 = e.h2;
    const std::uint8_t code = size_code(k);
    const unsigned t = rt(e);
    const bool hint = t == 15 && code != 0;
    const std::uint8_t to_pc = t == 15 ? cpu::kToPc : 0;
    if (rn(e) == 15) {  // literal
        const std::uint32_t imm = h2 & 0xFFF;
        const std::uint32_t addr = (h1 & 0x80) ? (pc4(e) & ~3U) + imm : (pc4(e) & ~3U) - imm;
        if (hint) {
            return op(K::Nop);
        }
        std::uint32_t v = 0;
        // A word in flash is a constant; an unaligned one is read as it runs, where
        // CCR.UNALIGN_TRP makes it fault (LDR literal reads through MemU).
        if (!to_pc && code == 0 && (addr & 3) == 0 && addr - kFlashBase <= kFlashSize - 4 &&
            e.cpu != nullptr && e.cpu->peek(addr, &v, 4)) {
            return op(K::MovI, t, 0, 0, v, cpu::kFlashData);
        }
        Op o = op(K::LdAbs, t, 0, 0, addr);
        o.x = code;
        o.y = to_pc;
        return o;
    }
    if (h1 & 0x80) {  // immediate 12
        if (hint) {
            return op(K::Nop);
        }
        if (to_pc) {
            Op o = op(K::LdGen, t, rn(e), 0, h2 & 0xFFFU);
            o.y = cpu::kIndex | cpu::kToPc;
            return o;
        }
        return op(k, t, rn(e), 0, h2 & 0xFFFU);
    }
    if (h2 & 0x800) {  // immediate 8: offset, pre- or post-indexed
        const bool p = (h2 & 0x400) != 0, u = (h2 & 0x200) != 0, w = (h2 & 0x100) != 0;
        const std::uint32_t off = u ? (h2 & 0xFFU) : 0U - (h2 & 0xFFU);
        if (!p && !w) {
            return undefined();
        }
        if (hint) {
            return p && !w ? op(K::Nop) : undefined();
        }
        if (p && !w && !to_pc) {
            return op(k, t, rn(e), 0, off);  // offset (LDRT too)
        }
        Op o = op(K::LdGen, t, rn(e), 0, off);
        o.x = code;
        o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | (w ? cpu::kWback : 0) | to_pc);
        return o;
    }
    if (((h2 >> 6) & 0x3F) == 0) {  // register offset
        if (rm(e) == 13 || rm(e) == 15) {
            return undefined();
        }
        if (hint) {
            return op(K::Nop);
        }
        const auto shift = static_cast<std::uint8_t>((h2 >> 4) & 3);
        if (to_pc) {
            Op o = op(K::LdGen, t, rn(e), rm(e), 0);
            o.ra = shift;
            o.y = cpu::kIndex | cpu::kRegOff | cpu::kToPc;
            return o;
        }
        Op o = op(reg_form(k), t, rn(e), rm(e));
        o.y = shift;
        return o;
    }
    return undefined();
}

Op shift_reg32(K k, const Encoding& e) {  // LSL, LSR, ASR, ROR by register
    const unsigned a = (e.h1 >> 4) & 15;
    Op o = op(k, rd8(e), rn(e), rm(e), 0, (a & 1) ? cpu::kSetFlags : 0);
    o.x = static_cast<std::uint8_t>((a >> 1) & 3);
    return o;
}

Op ext32(K k, const Encoding& e) {
    Op o = op(k, rd8(e), 0, rm(e));
    o.y = static_cast<std::uint8_t>(((e.h2 >> 4) & 3) * 8);
    return o;
}

Op rev32(K k, const Encoding& e) {  // REV, REV16, RBIT, REVSH, CLZ: Rm given twice
    if (rm(e) != rn(e)) {
        return undefined();
    }
    return op(k, rd8(e), 0, rm(e));
}

Op mul32(K k, const Encoding& e) {
    Op o = op(k, rd8(e), rn(e), rm(e));
    o.ra = static_cast<std::uint8_t>(k == K::Mul ? 0 : rt(e));
    return o;
}

Op long_mul32(K k, const Encoding& e) {  // RdLo (Ra of the encoding) in ra
    Op o = op(k, rd8(e), rn(e), rm(e));
    o.ra = static_cast<std::uint8_t>(rt(e));
    return o;
}

}  // namespace dec

// clang-format off
constexpr cpu::Row kRows16[] = {
#define SIM_T16(mn, mask, value, kind, decoder, cost, list, timing) \
    {mn, mask, value, K::kind, &dec::decoder, cost, list, cpu::Timing::timing},
#include "thumb.def"
#undef SIM_T16
};

constexpr cpu::Row kRows32[] = {
#define SIM_T32(mn, mask, value, kind, decoder, cost, list, timing) \
    {mn, mask, value, K::kind, &dec::decoder, cost, list, cpu::Timing::timing},
#include "thumb.def"
#undef SIM_T32
};
// clang-format on

// Each row's value lies within its mask, and the last row takes every encoding.
template <std::size_t N>
constexpr bool well_formed(const cpu::Row (&rows)[N], std::uint32_t width_mask) {
    for (const cpu::Row& r : rows) {
        if ((r.value & ~r.mask) != 0 || (r.mask & ~width_mask) != 0) {
            return false;
        }
    }
    return rows[N - 1].mask == 0;
}
static_assert(well_formed(kRows16, 0xFFFF));
static_assert(well_formed(kRows32, 0xFFFFFFFF));

}  // namespace

namespace cpu {

const Row& row16(std::uint16_t h) {
    for (const Row& r : kRows16) {
        if ((h & r.mask) == r.value) {
            return r;
        }
    }
    return kRows16[std::size(kRows16) - 1];
}

const Row& row32(std::uint16_t h1, std::uint16_t h2) {
    const std::uint32_t bits = (static_cast<std::uint32_t>(h1) << 16) | h2;
    for (const Row& r : kRows32) {
        if ((bits & r.mask) == r.value) {
            return r;
        }
    }
    return kRows32[std::size(kRows32) - 1];
}

std::span<const Row> rows16() {
    return kRows16;
}

std::span<const Row> rows32() {
    return kRows32;
}

}  // namespace cpu

Op Cpu::decode_at(std::uint32_t pc) const {
    std::uint8_t b[4] = {};
    if (!peek(pc, b, 2)) {
        return op(K::FetchFault);
    }
    const auto h1 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    Op o;
    if (cpu::is_wide(h1)) {
        if (!peek(pc + 2, b + 2, 2)) {
            return op(K::FetchFault);
        }
        o = decode32(pc, h1, static_cast<std::uint16_t>(b[2] | (b[3] << 8)));
    } else {
        o = decode16(pc, h1);
    }
    // Cycles from the table: its not-taken figure for anything that may branch; the refill is
    // added when the instruction does write PC. Flash wait states: a literal read from flash
    // waits them; without the prefetch buffer, so does the fetch of each 8-byte line of
    // straight-line code.
    unsigned cost = o.cost;
    if (o.f & cpu::kFlashData) {
        cost += ws_;
    }
    const bool in_flash = pc - kFlashBase < kFlashSize || pc < kFlashSize;
    if (!prefetch_ && in_flash && ((pc & 7) == 0 || ((pc & 7) == 6 && o.size == 4))) {
        cost += ws_;
    }
    o.cost = static_cast<std::uint8_t>(cost);
    unshifted(o);
    if (reads_pc(o)) {
        o.pad = static_cast<std::uint16_t>(o.kind);
        o.kind = K::PcOperand;
    }
    return o;
}

// One instruction by the table: its row's operation, operands, size and cycles.
Op Cpu::decode16(std::uint32_t pc, std::uint16_t h) const {
    const cpu::Row& r = cpu::row16(h);
    Op o = r.decode(r.kind, {pc, h, 0, this});
    o.size = 2;
    o.cost = static_cast<std::uint8_t>(r.cycles(h));
    return o;
}

Op Cpu::decode32(std::uint32_t pc, std::uint16_t h1, std::uint16_t h2) const {
    const cpu::Row& r = cpu::row32(h1, h2);
    Op o = r.decode(r.kind, {pc, h1, h2, this});
    o.size = 4;
    o.cost = static_cast<std::uint8_t>(r.cycles((static_cast<std::uint32_t>(h1) << 16) | h2));
    return o;
}

}  // namespace sim
