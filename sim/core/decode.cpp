// Thumb and Thumb-2 decoding, as the ARMv7-M architecture lays out the encodings for the
// Cortex-M3: every instruction of the M3 becomes one operation (cpu_op.h); the DSP extension's
// encodings (SXTAB, PKHBT, SMULxy, QADD, ...), BLX immediate and the coprocessor space decode as
// undefined, as the M3 faults on them. Constant operands are worked out here once: PC-relative
// addresses, branch targets, expanded immediates, and a literal held in flash is read as the
// constant it is.
#include <bit>

#include "cpu.h"
#include "cycle_model.h"

namespace sim {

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

Op nocp() {
    Op o = op(K::Undefined);
    o.x = 1;
    return o;
}

std::uint32_t sext(std::uint32_t v, unsigned bits) {
    const std::uint32_t m = 1U << (bits - 1);
    return (v ^ m) - m;
}

// The data-processing operation of a 32-bit encoding's op field (modified immediate and
// shifted register share them), with the compare and move forms that Rd or Rn = PC give.
// Offset 0 is the immediate form's kind; the register form's kind lies kForms further on.
constexpr int kForms = static_cast<int>(K::AndR) - static_cast<int>(K::AndI);

K shifted(K k) {
    return static_cast<K>(static_cast<int>(k) + kForms);
}

bool dp_kind(unsigned opc, bool s, unsigned rd, unsigned rn, K& k) {
    switch (opc) {
        case 0:
            k = rd == 15 && s ? K::TstI : K::AndI;
            return true;
        case 1:
            k = K::BicI;
            return true;
        case 2:
            k = rn == 15 ? K::MovI : K::OrrI;
            return true;
        case 3:
            k = rn == 15 ? K::MvnI : K::OrnI;
            return true;
        case 4:
            k = rd == 15 && s ? K::TeqI : K::EorI;
            return true;
        case 8:
            k = rd == 15 && s ? K::CmnI : K::AddI;
            return true;
        case 10:
            k = K::AdcI;
            return true;
        case 11:
            k = K::SbcI;
            return true;
        case 13:
            k = rd == 15 && s ? K::CmpI : K::SubI;
            return true;
        case 14:
            k = K::RsbI;
            return true;
        default:
            return false;  // PKHBT/PKHTB (DSP) and unallocated
    }
}

bool is_compare(K k) {
    return k == K::TstI || k == K::TeqI || k == K::CmpI || k == K::CmnI;
}

bool is_move(K k) {
    return k == K::MovI || k == K::MvnI;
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

// Does the operation read PC as a register operand? Then the loop gives it r15 first.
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

}  // namespace

Op Cpu::decode_at(std::uint32_t pc) const {
    std::uint8_t b[4] = {};
    if (!peek(pc, b, 2)) {
        return op(K::FetchFault);
    }
    const auto h1 = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    Op o;
    if ((h1 >> 11) >= 0x1D) {
        if (!peek(pc + 2, b + 2, 2)) {
            return op(K::FetchFault);
        }
        o = decode32(pc, h1, static_cast<std::uint16_t>(b[2] | (b[3] << 8)));
        o.size = 4;
    } else {
        o = decode16(pc, h1);
        o.size = 2;
    }
    // Cycles from the timing table: its not-taken figure for anything that may branch; the
    // refill is added when the instruction does write PC.
    const cycle_model::Insn t = cycle_model::decode(b, 4, false);
    unsigned cost = t.cost;
    if (t.writes_pc && !t.cond_branch) {
        cost -= cycle_model::kRefill;
    }
    // Flash wait states: a literal read from flash waits them; without the prefetch buffer, so
    // does the fetch of each 8-byte line of straight-line code.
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

Op Cpu::decode16(std::uint32_t pc, std::uint16_t h) const {
    const std::uint32_t pc4 = pc + 4;
    constexpr std::uint8_t kS16 = cpu::kSetFlags | cpu::kIt16;
    const unsigned lo = h & 7, mid = (h >> 3) & 7, hi = (h >> 6) & 7;
    switch (h >> 11) {
        case 0:
        case 1:
        case 2: {  // LSL, LSR, ASR (immediate); LSL #0 is MOVS
            Op o = op(K::MovR, lo, 0, mid, 0, kS16);
            imm_shift(h >> 11, (h >> 6) & 31, o.x, o.y);
            return o;
        }
        case 3:
            switch ((h >> 9) & 3) {
                case 0:
                    return op(K::AddR, lo, mid, hi, 0, kS16);
                case 1:
                    return op(K::SubR, lo, mid, hi, 0, kS16);
                case 2:
                    return op(K::AddI, lo, mid, 0, hi, kS16);
                default:
                    return op(K::SubI, lo, mid, 0, hi, kS16);
            }
        case 4:
            return op(K::MovI, (h >> 8) & 7, 0, 0, h & 0xFF, kS16);
        case 5:
            return op(K::CmpI, 0, (h >> 8) & 7, 0, h & 0xFF, cpu::kSetFlags);
        case 6:
            return op(K::AddI, (h >> 8) & 7, (h >> 8) & 7, 0, h & 0xFF, kS16);
        case 7:
            return op(K::SubI, (h >> 8) & 7, (h >> 8) & 7, 0, h & 0xFF, kS16);
        case 8:
            if ((h & 0x0400) == 0) {  // data processing, low registers: Rdn = lo, Rm = mid
                switch ((h >> 6) & 15) {
                    case 0:
                        return op(K::AndR, lo, lo, mid, 0, kS16);
                    case 1:
                        return op(K::EorR, lo, lo, mid, 0, kS16);
                    case 2:
                    case 3:
                    case 4:
                    case 7: {
                        Op o = op(K::ShiftR, lo, lo, mid, 0, kS16);
                        const unsigned opc = (h >> 6) & 15;
                        o.x = static_cast<std::uint8_t>(opc == 7 ? 3 : opc - 2);
                        return o;
                    }
                    case 5:
                        return op(K::AdcR, lo, lo, mid, 0, kS16);
                    case 6:
                        return op(K::SbcR, lo, lo, mid, 0, kS16);
                    case 8:
                        return op(K::TstR, 0, lo, mid, 0, cpu::kSetFlags);
                    case 9:
                        return op(K::RsbI, lo, mid, 0, 0, kS16);  // NEG
                    case 10:
                        return op(K::CmpR, 0, lo, mid, 0, cpu::kSetFlags);
                    case 11:
                        return op(K::CmnR, 0, lo, mid, 0, cpu::kSetFlags);
                    case 12:
                        return op(K::OrrR, lo, lo, mid, 0, kS16);
                    case 13:
                        return op(K::Mul, lo, mid, lo, 0, kS16);
                    case 14:
                        return op(K::BicR, lo, lo, mid, 0, kS16);
                    default:
                        return op(K::MvnR, lo, 0, mid, 0, kS16);
                }
            }
            {  // special data processing and branch exchange: high registers
                const unsigned rdn = (h & 7) | ((h >> 4) & 8);
                const unsigned rm = (h >> 3) & 15;
                switch ((h >> 8) & 3) {
                    case 0:
                        if (rdn == 15) {
                            Op o = op(K::AluPc, 15, 15, rm);
                            o.x = 0;
                            return o;
                        }
                        return op(K::AddR, rdn, rdn, rm);
                    case 1:
                        return op(K::CmpR, 0, rdn, rm, 0, cpu::kSetFlags);
                    case 2:
                        if (rdn == 15) {
                            Op o = op(K::AluPc, 15, 0, rm);
                            o.x = 1;
                            return o;
                        }
                        return op(K::MovR, rdn, 0, rm);
                    default:
                        if ((h & 7) != 0) {
                            return undefined();
                        }
                        return op((h & 0x80) ? K::Blx : K::Bx, 0, 0, rm);
                }
            }
        case 9: {  // LDR (literal)
            const std::uint32_t addr = (pc4 & ~3U) + (h & 0xFF) * 4U;
            std::uint32_t v = 0;
            if (addr - kFlashBase <= kFlashSize - 4 && peek(addr, &v, 4)) {
                // flash does not change: a constant, read with the flash's wait states
                return op(K::MovI, (h >> 8) & 7, 0, 0, v, cpu::kFlashData);
            }
            return op(K::LdAbs, (h >> 8) & 7, 0, 0, addr);
        }
        case 10:
        case 11: {  // load/store, register offset
            static constexpr K kKinds[8] = {K::StrR, K::StrhR, K::StrbR, K::LdrsbR,
                                            K::LdrR, K::LdrhR, K::LdrbR, K::LdrshR};
            return op(kKinds[(h >> 9) & 7], lo, mid, hi);
        }
        case 12:
        case 13:  // STR/LDR, immediate offset (words)
            return op((h & 0x0800) ? K::LdrI : K::StrI, lo, mid, 0, ((h >> 6) & 31) * 4U);
        case 14:
        case 15:  // STRB/LDRB
            return op((h & 0x0800) ? K::LdrbI : K::StrbI, lo, mid, 0, (h >> 6) & 31);
        case 16:
        case 17:  // STRH/LDRH
            return op((h & 0x0800) ? K::LdrhI : K::StrhI, lo, mid, 0, ((h >> 6) & 31) * 2U);
        case 18:
        case 19:  // SP-relative
            return op((h & 0x0800) ? K::LdrI : K::StrI, (h >> 8) & 7, 13, 0, (h & 0xFF) * 4U);
        case 20:  // ADR
            return op(K::MovI, (h >> 8) & 7, 0, 0, (pc4 & ~3U) + (h & 0xFF) * 4U);
        case 21:  // ADD Rd, SP, #imm
            return op(K::AddI, (h >> 8) & 7, 13, 0, (h & 0xFF) * 4U);
        case 22:
        case 23:  // miscellaneous
            switch ((h >> 8) & 15) {
                case 0:
                    return op((h & 0x80) ? K::SubI : K::AddI, 13, 13, 0, (h & 0x7F) * 4U);
                case 1:
                case 3:
                case 9:
                case 11:
                    return op((h & 0x0800) ? K::Cbnz : K::Cbz, 0, lo, 0,
                              pc4 + ((((h >> 9) & 1U) << 6) | (((h >> 3) & 31U) << 1)));
                case 2: {
                    static constexpr K kExt[4] = {K::Sxth, K::Sxtb, K::Uxth, K::Uxtb};
                    return op(kExt[(h >> 6) & 3], lo, 0, mid);
                }
                case 4:
                case 5: {  // PUSH
                    const std::uint32_t list = (h & 0xFFU) | ((h & 0x100U) ? 0x4000U : 0U);
                    if (list == 0) {
                        return undefined();
                    }
                    Op o = op(K::Stm, 0, 13, 0, list);
                    o.y = cpu::kWback | cpu::kDecrement;
                    return o;
                }
                case 6:
                    if ((h & 0xFFE8) == 0xB660) {  // CPS: im, I, F (no A on this core)
                        Op o = op(K::Cps);
                        o.x = static_cast<std::uint8_t>((h >> 4) & 1);
                        o.y = static_cast<std::uint8_t>(((h >> 1) & 1) | ((h & 1) << 1));
                        return o;
                    }
                    return undefined();
                case 10:
                    switch ((h >> 6) & 3) {
                        case 0:
                            return op(K::Rev, lo, 0, mid);
                        case 1:
                            return op(K::Rev16, lo, 0, mid);
                        case 3:
                            return op(K::Revsh, lo, 0, mid);
                        default:
                            return undefined();
                    }
                case 12:
                case 13: {  // POP
                    const std::uint32_t list = (h & 0xFFU) | ((h & 0x100U) ? 0x8000U : 0U);
                    if (list == 0) {
                        return undefined();
                    }
                    Op o = op(K::Ldm, 0, 13, 0, list);
                    o.y = cpu::kWback;
                    return o;
                }
                case 14:
                    return op(K::Bkpt, 0, 0, 0, h & 0xFF);
                case 15:
                    if ((h & 0xF) != 0) {
                        return op(K::It, 0, 0, 0, h & 0xFF);
                    }
                    switch ((h >> 4) & 15) {
                        case 2:
                            return op(K::Wfe);
                        case 3:
                            return op(K::Wfi);
                        case 4:
                            return op(K::Sev);
                        default:
                            return op(K::Nop);  // NOP, YIELD, unallocated hints
                    }
                default:
                    return undefined();
            }
        case 24: {  // STM Rn!
            if ((h & 0xFF) == 0) {
                return undefined();
            }
            Op o = op(K::Stm, 0, (h >> 8) & 7, 0, h & 0xFF);
            o.y = cpu::kWback;
            return o;
        }
        case 25: {  // LDM Rn{!}: written back unless Rn is in the list
            const unsigned rn = (h >> 8) & 7;
            if ((h & 0xFF) == 0) {
                return undefined();
            }
            Op o = op(K::Ldm, 0, rn, 0, h & 0xFF);
            o.y = (h & (1U << rn)) ? 0 : cpu::kWback;
            return o;
        }
        case 26:
        case 27: {
            const unsigned cond = (h >> 8) & 15;
            if (cond == 14) {
                return undefined();  // UDF
            }
            if (cond == 15) {
                return op(K::Svc, 0, 0, 0, h & 0xFF);
            }
            Op o = op(K::Bcond, 0, 0, 0, pc4 + sext((h & 0xFFU) << 1, 9));
            o.x = static_cast<std::uint8_t>(cond);
            return o;
        }
        case 28: {
            const std::uint32_t target = pc4 + sext((h & 0x7FFU) << 1, 12);
            return op(target == pc ? K::IdleBranch : K::B, 0, 0, 0, target);
        }
        default:
            return undefined();
    }
}

Op Cpu::decode32(std::uint32_t pc, std::uint16_t h1, std::uint16_t h2) const {
    const unsigned op1 = (h1 >> 11) & 3;
    const unsigned op2 = (h1 >> 4) & 0x7F;
    const unsigned rn = h1 & 15;
    const unsigned rd8 = (h2 >> 8) & 15;  // Rd of most encodings
    const unsigned rt = h2 >> 12;
    const unsigned rm = h2 & 15;
    const std::uint32_t pc4 = pc + 4;

    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) {  // load/store multiple
            const unsigned mode = (h1 >> 7) & 3;
            const bool load = (h1 & 0x10) != 0, wback = (h1 & 0x20) != 0;
            if (mode == 0 || mode == 3 || h2 == 0 || (h2 & 0x2000) != 0 ||
                (!load && (h2 & 0x8000) != 0) || (load && (h2 & 0xC000) == 0xC000)) {
                return undefined();  // SRS/RFE (not on this core), or a list it refuses
            }
            Op o = op(load ? K::Ldm : K::Stm, 0, rn, 0, h2);
            o.y = static_cast<std::uint8_t>((wback ? cpu::kWback : 0) |
                                            (mode == 2 ? cpu::kDecrement : 0));
            return o;
        }
        if ((op2 & 0x64) == 0x04) {  // load/store dual or exclusive, table branch
            const unsigned o1 = (h1 >> 7) & 3, o2 = (h1 >> 4) & 3;
            const bool p = (h1 & 0x100) != 0, w = (h1 & 0x20) != 0, u = (h1 & 0x80) != 0;
            if (p || w) {  // LDRD, STRD (immediate, or literal for LDRD)
                const bool load = (h1 & 0x10) != 0;
                const std::uint32_t off = (h2 & 0xFFU) * 4U;
                Op o = op(load ? K::Ldrd : K::Strd, rt, rn, 0, u ? off : 0U - off);
                o.ra = static_cast<std::uint8_t>(rd8);
                o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | (w ? cpu::kWback : 0));
                if (rn == 15) {
                    if (!load || w) {
                        return undefined();
                    }
                    o.y = cpu::kAbs | cpu::kIndex;  // literal: imm holds the address
                    o.imm = (pc4 & ~3U) + o.imm;
                }
                return o;
            }
            if (o1 == 0 && o2 == 0) {
                Op o = op(K::Strex, rt, rn, 0, (h2 & 0xFFU) * 4U);
                o.ra = static_cast<std::uint8_t>(rd8);
                return o;
            }
            if (o1 == 0 && o2 == 1) {
                return op(K::Ldrex, rt, rn, 0, (h2 & 0xFFU) * 4U);
            }
            const unsigned op3 = (h2 >> 4) & 15;
            if (o1 == 1 && o2 == 0) {
                if (op3 != 4 && op3 != 5) {
                    return undefined();
                }
                Op o = op(op3 == 4 ? K::Strexb : K::Strexh, rt, rn);
                o.ra = static_cast<std::uint8_t>(rm);
                return o;
            }
            if (o1 == 1 && o2 == 1) {
                switch (op3) {
                    case 0:
                        return op(K::Tbb, 0, rn, rm);
                    case 1:
                        return op(K::Tbh, 0, rn, rm);
                    case 4:
                        return op(K::Ldrexb, rt, rn);
                    case 5:
                        return op(K::Ldrexh, rt, rn);
                    default:
                        return undefined();
                }
            }
            return undefined();
        }
        if ((op2 & 0x60) == 0x20) {  // data processing, shifted register
            const bool s = (h1 & 0x10) != 0;
            K k{};
            if (!dp_kind((h1 >> 5) & 15, s, rd8, rn, k) || (rd8 == 15 && !is_compare(k))) {
                return undefined();
            }
            Op o = op(shifted(k), is_compare(k) ? 0 : rd8, is_move(k) ? 0 : rn, rm, 0,
                      s ? cpu::kSetFlags : 0);
            imm_shift((h2 >> 4) & 3, (((h2 >> 12) & 7) << 2) | ((h2 >> 6) & 3), o.x, o.y);
            return o;
        }
        return nocp();  // coprocessor
    }

    if (op1 == 2) {
        if ((h2 & 0x8000) == 0) {
            const std::uint32_t imm12 =
                (((h1 >> 10) & 1U) << 11) | (((h2 >> 12) & 7U) << 8) | (h2 & 0xFFU);
            if ((op2 & 0x20) == 0) {  // data processing, modified immediate
                const bool s = (h1 & 0x10) != 0;
                K k{};
                if (!dp_kind((h1 >> 5) & 15, s, rd8, rn, k) || (rd8 == 15 && !is_compare(k))) {
                    return undefined();
                }
                Op o = op(k, is_compare(k) ? 0 : rd8, is_move(k) ? 0 : rn, 0, 0,
                          s ? cpu::kSetFlags : 0);
                const std::uint32_t imm8 = imm12 & 0xFF;
                if ((imm12 >> 10) == 0) {
                    switch ((imm12 >> 8) & 3) {
                        case 0:
                            o.imm = imm8;
                            break;
                        case 1:
                            o.imm = imm8 * 0x00010001U;
                            break;
                        case 2:
                            o.imm = imm8 * 0x01000100U;
                            break;
                        default:
                            o.imm = imm8 * 0x01010101U;
                            break;
                    }
                } else {
                    o.imm = std::rotr(0x80U | (imm12 & 0x7F), static_cast<int>(imm12 >> 7));
                    o.x = 1;  // a logical S instruction sets C from bit 31
                }
                return o;
            }
            // data processing, plain binary immediate
            const std::uint32_t imm16 = (static_cast<std::uint32_t>(rn) << 12) | imm12;
            const unsigned lsb = (((h2 >> 12) & 7) << 2) | ((h2 >> 6) & 3);
            const unsigned low5 = h2 & 31;
            switch (op2 & 0x1F) {
                case 0x00:
                    return rn == 15 ? op(K::MovI, rd8, 0, 0, (pc4 & ~3U) + imm12)
                                    : op(K::AddI, rd8, rn, 0, imm12);
                case 0x04:
                    return op(K::MovI, rd8, 0, 0, imm16);
                case 0x0A:
                    return rn == 15 ? op(K::MovI, rd8, 0, 0, (pc4 & ~3U) - imm12)
                                    : op(K::SubI, rd8, rn, 0, imm12);
                case 0x0C:
                    return op(K::Movt, rd8, 0, 0, imm16);
                case 0x10:
                case 0x12:
                case 0x18:
                case 0x1A: {
                    const bool asr = (op2 & 2) != 0;
                    if (asr && lsb == 0) {
                        return undefined();  // SSAT16/USAT16 (DSP)
                    }
                    const bool sat_signed = (op2 & 8) == 0;
                    Op o = op(sat_signed ? K::Ssat : K::Usat, rd8, rn, 0,
                              sat_signed ? low5 + 1 : low5);
                    o.x = asr ? 2 : 0;
                    o.y = static_cast<std::uint8_t>(lsb);
                    return o;
                }
                case 0x14:
                case 0x1C: {
                    if (lsb + low5 > 31) {
                        return undefined();
                    }
                    Op o = op((op2 & 8) ? K::Ubfx : K::Sbfx, rd8, rn);
                    o.x = static_cast<std::uint8_t>(lsb);
                    o.y = static_cast<std::uint8_t>(low5 + 1);
                    return o;
                }
                case 0x16: {
                    if (low5 < lsb) {
                        return undefined();
                    }
                    Op o = op(K::Bfi, rd8, rn);
                    o.x = static_cast<std::uint8_t>(lsb);
                    o.y = static_cast<std::uint8_t>(low5);
                    return o;
                }
                default:
                    return undefined();
            }
        }
        // branches and miscellaneous control
        const unsigned b = (h2 >> 12) & 7;
        const std::uint32_t s = (h1 >> 10) & 1;
        const std::uint32_t j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
        if ((b & 5) == 0) {
            if (((h1 >> 7) & 7) != 7) {  // B<cond>.W
                const std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) |
                                          ((h1 & 0x3FU) << 12) | ((h2 & 0x7FFU) << 1);
                Op o = op(K::Bcond, 0, 0, 0, pc4 + sext(off, 21));
                o.x = static_cast<std::uint8_t>((h1 >> 6) & 15);
                return o;
            }
            switch (op2) {
                case 0x38:
                case 0x39: {  // MSR
                    Op o = op(K::Msr, 0, rn, 0, h2 & 0xFF);
                    o.x = static_cast<std::uint8_t>((h2 >> 10) & 3);
                    return o;
                }
                case 0x3A:  // hints
                    if ((h2 & 0x0700) != 0) {
                        return undefined();  // CPS.W: not on M-profile
                    }
                    switch (h2 & 0xFF) {
                        case 2:
                            return op(K::Wfe);
                        case 3:
                            return op(K::Wfi);
                        case 4:
                            return op(K::Sev);
                        default:
                            return op(K::Nop);
                    }
                case 0x3B:  // CLREX, DSB, DMB, ISB
                    switch ((h2 >> 4) & 15) {
                        case 2:
                            return op(K::Clrex);
                        case 4:
                        case 5:
                        case 6:
                            return op(K::Nop);
                        default:
                            return undefined();
                    }
                case 0x3E:
                case 0x3F:  // MRS
                    return op(K::Mrs, rd8, 0, 0, h2 & 0xFF);
                default:
                    return undefined();  // UDF.W, and what the M-profile does not have
            }
        }
        if ((b & 5) == 4) {
            return undefined();  // BLX (immediate): no ARM state on this core
        }
        const std::uint32_t i1 = (j1 ^ s) ^ 1, i2 = (j2 ^ s) ^ 1;
        const std::uint32_t off =
            (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFU) << 12) | ((h2 & 0x7FFU) << 1);
        const std::uint32_t target = pc4 + sext(off, 25);
        if ((b & 5) == 1) {
            return op(target == pc ? K::IdleBranch : K::B, 0, 0, 0, target);
        }
        return op(K::Bl, 0, 0, 0, target);
    }

    // op1 == 3
    if ((op2 & 0x71) == 0x00) {               // store single
        const unsigned size = (h1 >> 5) & 3;  // 0 byte, 1 half, 2 word
        if (size == 3 || rn == 15 || rt == 15) {
            return undefined();
        }
        const unsigned code = size == 2 ? 0 : size == 1 ? 1 : 2;
        if (h1 & 0x80) {
            return op(kStoreI[code], rt, rn, 0, h2 & 0xFFF);
        }
        if (h2 & 0x800) {
            const bool p = (h2 & 0x400) != 0, u = (h2 & 0x200) != 0, w = (h2 & 0x100) != 0;
            const std::uint32_t off = u ? (h2 & 0xFFU) : 0U - (h2 & 0xFFU);
            if (p && !w) {
                return op(kStoreI[code], rt, rn, 0, off);  // offset (STRT too: privileged here)
            }
            if (!p && !w) {
                return undefined();
            }
            Op o = op(K::StGen, rt, rn, 0, off);
            o.x = static_cast<std::uint8_t>(code);
            o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | cpu::kWback);
            return o;
        }
        if (((h2 >> 6) & 0x3F) == 0) {
            if (rm == 13 || rm == 15) {
                return undefined();
            }
            Op o = op(reg_form(kStoreI[code]), rt, rn, rm);
            o.y = static_cast<std::uint8_t>((h2 >> 4) & 3);
            return o;
        }
        return undefined();
    }
    if ((op2 & 0x61) == 0x01 && (op2 & 0x07) != 0x07) {  // load byte, half, word; hints
        const unsigned size = (h1 >> 5) & 3;
        const bool sign = (h1 & 0x100) != 0;
        if (size == 2 && sign) {
            return undefined();
        }
        const unsigned code = size == 2 ? 0 : size == 1 ? (sign ? 3 : 1) : (sign ? 4 : 2);
        const bool hint = rt == 15 && size != 2;  // PLD, PLI, unallocated hints: no effect
        const std::uint8_t to_pc = rt == 15 ? cpu::kToPc : 0;
        if (rn == 15) {  // literal
            const std::uint32_t imm = h2 & 0xFFF;
            const std::uint32_t addr = (h1 & 0x80) ? (pc4 & ~3U) + imm : (pc4 & ~3U) - imm;
            if (hint) {
                return op(K::Nop);
            }
            std::uint32_t v = 0;
            // A word in flash is a constant; an unaligned one is read as it runs, where
            // CCR.UNALIGN_TRP makes it fault (LDR literal reads through MemU).
            if (!to_pc && code == 0 && (addr & 3) == 0 && addr - kFlashBase <= kFlashSize - 4 &&
                peek(addr, &v, 4)) {
                return op(K::MovI, rt, 0, 0, v, cpu::kFlashData);
            }
            Op o = op(K::LdAbs, rt, 0, 0, addr);
            o.x = static_cast<std::uint8_t>(code);
            o.y = to_pc;
            return o;
        }
        if (h1 & 0x80) {  // immediate 12
            if (hint) {
                return op(K::Nop);
            }
            if (to_pc) {
                Op o = op(K::LdGen, rt, rn, 0, h2 & 0xFFF);
                o.y = cpu::kIndex | cpu::kToPc;
                return o;
            }
            return op(kLoadI[code], rt, rn, 0, h2 & 0xFFF);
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
                return op(kLoadI[code], rt, rn, 0, off);  // offset (LDRT too)
            }
            Op o = op(K::LdGen, rt, rn, 0, off);
            o.x = static_cast<std::uint8_t>(code);
            o.y = static_cast<std::uint8_t>((p ? cpu::kIndex : 0) | (w ? cpu::kWback : 0) | to_pc);
            return o;
        }
        if (((h2 >> 6) & 0x3F) == 0) {  // register offset
            if (rm == 13 || rm == 15) {
                return undefined();
            }
            if (hint) {
                return op(K::Nop);
            }
            const auto shift = static_cast<std::uint8_t>((h2 >> 4) & 3);
            if (to_pc) {
                Op o = op(K::LdGen, rt, rn, rm, 0);
                o.ra = shift;
                o.y = cpu::kIndex | cpu::kRegOff | cpu::kToPc;
                return o;
            }
            Op o = op(reg_form(kLoadI[code]), rt, rn, rm);
            o.y = shift;
            return o;
        }
        return undefined();
    }
    if ((op2 & 0x70) == 0x20) {  // data processing, register
        if ((h2 & 0xF000) != 0xF000) {
            return undefined();
        }
        const unsigned a = (h1 >> 4) & 15, bb = (h2 >> 4) & 15;
        if ((a & 8) == 0 && bb == 0) {  // LSL, LSR, ASR, ROR by register
            Op o = op(K::ShiftR, rd8, rn, rm, 0, (a & 1) ? cpu::kSetFlags : 0);
            o.x = static_cast<std::uint8_t>((a >> 1) & 3);
            return o;
        }
        if ((a & 8) == 0 && (bb & 8) != 0) {  // extends; the add forms are DSP
            static constexpr K kExt[6] = {K::Sxth,      K::Uxth, K::Undefined,
                                          K::Undefined, K::Sxtb, K::Uxtb};
            if (a > 5 || kExt[a] == K::Undefined || rn != 15) {
                return undefined();
            }
            Op o = op(kExt[a], rd8, 0, rm);
            o.y = static_cast<std::uint8_t>(((h2 >> 4) & 3) * 8);
            return o;
        }
        if ((a & 0xC) == 0x8 && (bb & 0xC) == 0x8) {  // REV, REV16, RBIT, REVSH, CLZ
            if (rm != rn) {
                return undefined();
            }
            switch (((a & 3) << 2) | (bb & 3)) {
                case 4:
                    return op(K::Rev, rd8, 0, rm);
                case 5:
                    return op(K::Rev16, rd8, 0, rm);
                case 6:
                    return op(K::Rbit, rd8, 0, rm);
                case 7:
                    return op(K::Revsh, rd8, 0, rm);
                case 12:
                    return op(K::Clz, rd8, 0, rm);
                default:
                    return undefined();  // QADD, SEL, ... (DSP)
            }
        }
        return undefined();  // parallel add/subtract (DSP)
    }
    if ((op2 & 0x78) == 0x30) {  // multiply, multiply accumulate
        if ((h2 & 0xC0) != 0 || (op2 & 7) != 0) {
            return undefined();
        }
        switch ((h2 >> 4) & 3) {
            case 0: {
                Op o = op(rt == 15 ? K::Mul : K::Mla, rd8, rn, rm);
                o.ra = static_cast<std::uint8_t>(rt == 15 ? 0 : rt);
                return o;
            }
            case 1: {
                Op o = op(K::Mls, rd8, rn, rm);
                o.ra = static_cast<std::uint8_t>(rt);
                return o;
            }
            default:
                return undefined();
        }
    }
    if ((op2 & 0x78) == 0x38) {  // long multiply, divide
        const unsigned o1 = op2 & 7, o2 = (h2 >> 4) & 15;
        K k = K::Undefined;
        if (o1 == 0 && o2 == 0) k = K::Smull;
        if (o1 == 1 && o2 == 15) k = K::Sdiv;
        if (o1 == 2 && o2 == 0) k = K::Umull;
        if (o1 == 3 && o2 == 15) k = K::Udiv;
        if (o1 == 4 && o2 == 0) k = K::Smlal;
        if (o1 == 6 && o2 == 0) k = K::Umlal;
        if (k == K::Undefined || ((k == K::Sdiv || k == K::Udiv) && rt != 15)) {
            return undefined();
        }
        Op o = op(k, rd8, rn, rm);
        o.ra = static_cast<std::uint8_t>(rt);
        return o;
    }
    if ((op2 & 0x40) != 0) {
        return nocp();
    }
    return undefined();  // Advanced SIMD element load/store, unallocated
}

}  // namespace sim
