#include "cycle_model.h"

#include <algorithm>
#include <bit>

namespace sim::cycle_model {

namespace {

constexpr unsigned P = kRefill;

std::uint16_t half(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

Insn one(unsigned cost) {
    return {2, static_cast<std::uint8_t>(cost), false, false, false, false, false};
}
Insn wide(unsigned cost) {
    return {4, static_cast<std::uint8_t>(cost), false, false, false, false, false};
}
Insn jump(Insn i, bool cond) {
    // cost holds the not-taken figure for a conditional one; the taken penalty is added later
    i.writes_pc = true;
    i.cond_branch = cond;
    if (!cond) {
        i.cost = static_cast<std::uint8_t>(i.cost + P);
    }
    return i;
}

Insn decode16(std::uint16_t h, bool in_it) {
    switch (h >> 12) {
        case 0x4:
            if ((h & 0xFC00) == 0x4400) {  // special data processing, BX, BLX
                const unsigned op = (h >> 8) & 3;
                if (op == 3) {
                    return jump(one(1), in_it);  // BX / BLX register
                }
                const unsigned rd = (h & 7) | ((h >> 4) & 8);
                if (op != 1 && rd == 15) {  // ADD/MOV to PC
                    return jump(one(1), in_it);
                }
                return one(1);
            }
            if ((h & 0xF800) == 0x4800) {
                return one(2);  // LDR literal
            }
            return one(1);  // data processing register, MULS
        case 0x5:
        case 0x6:
        case 0x7:
        case 0x8:
        case 0x9:
            return one(2);  // loads and stores, single
        case 0xB: {
            if ((h & 0xF500) == 0xB100) {  // CBZ, CBNZ
                return jump(one(1), true);
            }
            if ((h & 0xFE00) == 0xB400) {  // PUSH
                return one(1 + std::popcount(static_cast<unsigned>(h & 0x1FF)));
            }
            if ((h & 0xFE00) == 0xBC00) {  // POP
                const unsigned n = std::popcount(static_cast<unsigned>(h & 0x1FF));
                return (h & 0x100) ? jump(one(1 + n), in_it) : one(1 + n);
            }
            if ((h & 0xFF00) == 0xBF00 && (h & 0xF) == 0) {  // hints
                Insn i = one(1);
                i.wfi = (h == 0xBF30 || h == 0xBF20);
                return i;
            }
            Insn i = one(1);  // SP arithmetic, extends, REV, CPS, IT, BKPT
            i.writes_masks = (h & 0xFFE8) == 0xB660;
            return i;
        }
        case 0xC:
            return one(1 + std::max(1, std::popcount(static_cast<unsigned>(h & 0xFF))));  // LDM/STM
        case 0xD: {
            const unsigned cond = (h >> 8) & 0xF;
            if (cond >= 0xE) {
                return one(1);  // UDF, SVC
            }
            return jump(one(1), true);  // B<cond>
        }
        case 0xE: {  // B (unconditional, but conditional inside an IT block)
            Insn i = jump(one(1), in_it);
            i.self_branch = !in_it && h == 0xE7FE;
            return i;
        }
        default:
            return one(1);  // shifts, immediates, ADR, ADD SP
    }
}

Insn decode32(std::uint16_t h1, std::uint16_t h2, bool in_it) {
    const unsigned op1 = (h1 >> 11) & 3;
    if (op1 == 1) {
        if ((h1 & 0xFE40) == 0xE800) {  // LDM/STM (T2): bit 6 clear
            const unsigned op = (h1 >> 7) & 3;
            if (op == 1 || op == 2) {
                const unsigned n = std::popcount(static_cast<unsigned>(h2));
                const bool load = (h1 & 0x10) != 0;
                if (load && (h2 & 0x8000)) {
                    return jump(wide(1 + n), in_it);
                }
                return wide(1 + n);
            }
            return wide(1);  // SRS/RFE: not on this core
        }
        if ((h1 & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
            const unsigned op12 = (h1 >> 7) & 3;
            const unsigned op3 = (h1 >> 4) & 3;
            if ((h1 & 0xFFF0) == 0xE8D0 && (h2 & 0xFFE0) == 0xF000) {
                return jump(wide(2), in_it);  // TBB, TBH: 2 + P
            }
            if (op12 == 0 && op3 < 2) {
                return wide(2);  // STREX, LDREX
            }
            if (op12 == 1 && op3 < 2) {
                return wide(2);  // STREXB/H, LDREXB/H
            }
            return wide(3);  // LDRD, STRD
        }
        if ((h1 & 0xFE00) == 0xEA00) {
            return wide(1);  // data processing, shifted register
        }
        return wide(1);  // coprocessor: undefined here
    }
    if (op1 == 2) {
        if ((h2 & 0x8000) == 0) {
            return wide(1);  // data processing, immediate
        }
        const unsigned op2 = (h2 >> 12) & 5;  // bits 14 and 12
        if (op2 == 5) {
            return jump(wide(1), false);  // BL
        }
        if (op2 == 1) {  // B.W (T4)
            Insn i = jump(wide(1), in_it);
            i.self_branch = !in_it && h1 == 0xF7FF && h2 == 0xBFFE;
            return i;
        }
        if (op2 == 0) {
            const unsigned cond = (h1 >> 6) & 0xF;
            if ((cond & 0xE) != 0xE) {
                Insn i = jump(wide(1), true);  // B<cond>.W (T3)
                i.self_branch = false;
                return i;
            }
            if ((h1 & 0xFFF0) == 0xF3B0 && (h2 & 0xFF00) == 0x8F00) {  // barriers
                const unsigned op = (h2 >> 4) & 0xF;
                return op == 6 ? wide(1 + P) : wide(2);
            }
            if ((h1 & 0xFFF0) == 0xF3A0 && (h2 & 0xFF00) == 0x8000) {  // hints (.W)
                Insn i = wide(1);
                i.wfi = (h2 & 0xFF) == 3 || (h2 & 0xFF) == 2;
                return i;
            }
            Insn i = wide(1);  // MSR, MRS
            i.writes_masks = (h1 & 0xFFE0) == 0xF380;
            return i;
        }
        return wide(1);  // BLX immediate: not on this core
    }
    // op1 == 3
    if ((h1 & 0xFE00) == 0xF800) {  // loads and stores, single
        const bool load = (h1 & 0x10) != 0;
        const unsigned rt = h2 >> 12;
        if (load && rt == 15) {
            const unsigned size = (h1 >> 5) & 3;
            if (size == 2) {
                return jump(wide(2), in_it);  // LDR PC
            }
            return wide(1);  // PLD, PLI
        }
        return wide(2);
    }
    if ((h1 & 0xFF80) == 0xFB00) {  // MUL, MLA, MLS
        const unsigned ra = h2 >> 12;
        const unsigned op = (h2 >> 4) & 0xF;
        if (op == 0 && ra == 15) {
            return wide(1);
        }
        return wide(2);
    }
    if ((h1 & 0xFF80) == 0xFB80) {  // long multiply, divide
        const unsigned op = (h1 >> 4) & 7;
        switch (op) {
            case 0:  // SMULL
            case 2:  // UMULL
                return wide(4);
            case 1:  // SDIV
            case 3:  // UDIV
                return wide(7);
            default:  // SMLAL, UMLAL
                return wide(5);
        }
    }
    return wide(1);  // data processing register, coprocessor
}

}  // namespace

Insn decode(const std::uint8_t* code, std::size_t avail, bool in_it) {
    if (avail < 2) {
        return one(1);
    }
    const std::uint16_t h1 = half(code);
    const unsigned top = h1 >> 11;
    if (top == 0x1D || top == 0x1E || top == 0x1F) {
        if (avail < 4) {
            return wide(1);
        }
        return decode32(h1, half(code + 2), in_it);
    }
    return decode16(h1, in_it);
}

Block decode_block(std::uint32_t addr, const std::uint8_t* code, std::uint32_t size) {
    Block b;
    b.addr = addr;
    b.size = size;
    unsigned it_left = 0;
    std::uint32_t off = 0;
    Insn last{};
    while (off < size) {
        const Insn i = decode(code + off, size - off, it_left > 0);
        b.offset.push_back(static_cast<std::uint16_t>(off));
        b.before.push_back(b.cost);
        b.cost += i.cost;
        ++b.count;
        b.writes_masks |= i.writes_masks;
        last = i;
        const std::uint16_t h = half(code + off);
        if (it_left > 0) {
            --it_left;
        } else if ((h & 0xFF00) == 0xBF00 && (h & 0xF) != 0 && i.size == 2) {
            it_left = 4 - std::countr_zero(static_cast<unsigned>(h & 0xF));  // IT: 1 to 4 follow
        }
        off += i.size;
    }
    b.cond_last = last.cond_branch;
    b.wfi_last = last.wfi;
    b.idle = b.count == 1 && last.self_branch;
    b.slow = b.idle || b.writes_masks;
    b.fast_size = b.slow ? ~0U : b.size;
    return b;
}

std::uint32_t Block::cost_before(std::uint32_t off) const {
    const auto it = std::upper_bound(offset.begin(), offset.end(), off);
    if (it == offset.begin()) {
        return 0;
    }
    return before[static_cast<std::size_t>(it - offset.begin()) - 1];
}

std::uint32_t Block::count_before(std::uint32_t off) const {
    const auto it = std::lower_bound(offset.begin(), offset.end(), off);
    return static_cast<std::uint32_t>(it - offset.begin());
}

}  // namespace sim::cycle_model
