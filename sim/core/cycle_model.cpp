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

MemOp memory_operand(const std::uint8_t* code, std::size_t avail) {
    MemOp m;
    if (avail < 2) {
        return m;
    }
    const std::uint16_t h = half(code);
    const unsigned top = h >> 11;
    if (top < 0x1D) {  // 16-bit
        static constexpr std::uint8_t kRegSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        switch (h >> 12) {
            case 0x5:  // register offset
                m = {MemOp::Single, ((h >> 9) & 7) >= 3, kRegSize[(h >> 9) & 7],
                     static_cast<std::uint8_t>((h >> 3) & 7),
                     static_cast<std::uint8_t>((h >> 6) & 7)};
                return m;
            case 0x6:
            case 0x7:
            case 0x8: {  // immediate offset: word, byte, halfword
                const unsigned op = h >> 12;
                const std::uint8_t size = op == 0x6 ? 4 : op == 0x7 ? 1 : 2;
                m.kind = MemOp::Single;
                m.load = (h & 0x0800) != 0;
                m.size = size;
                m.rn = (h >> 3) & 7;
                m.offset = static_cast<std::int32_t>(((h >> 6) & 0x1F) * size);
                return m;
            }
            case 0x9:  // SP-relative
                m.kind = MemOp::Single;
                m.load = (h & 0x0800) != 0;
                m.size = 4;
                m.rn = 13;
                m.offset = static_cast<std::int32_t>((h & 0xFF) * 4);
                return m;
            case 0xB:
                if ((h & 0xF600) == 0xB400) {  // PUSH, POP
                    m.kind = MemOp::Multiple;
                    m.load = (h & 0x0800) != 0;
                    m.size = 4;
                    m.rn = 13;
                    m.count =
                        static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(h & 0x1FF)));
                    m.decrement = !m.load;
                }
                return m;
            case 0xC:  // LDM, STM
                m.kind = MemOp::Multiple;
                m.load = (h & 0x0800) != 0;
                m.size = 4;
                m.rn = (h >> 8) & 7;
                m.count = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(h & 0xFF)));
                return m;
            default:
                return m;  // LDR literal reads flash; the rest is no access
        }
    }
    if (avail < 4) {
        return m;
    }
    const std::uint16_t h2 = half(code + 2);
    const std::uint8_t rn = h & 0xF;
    if ((h & 0xFE40) == 0xE800) {  // LDM/STM
        const unsigned op = (h >> 7) & 3;
        if (op == 1 || op == 2) {
            m.kind = MemOp::Multiple;
            m.load = (h & 0x10) != 0;
            m.size = 4;
            m.rn = rn;
            m.count = static_cast<std::uint8_t>(std::popcount(static_cast<unsigned>(h2)));
            m.decrement = op == 2;
        }
        return m;
    }
    if ((h & 0xFE40) == 0xE840) {  // dual, exclusive, table branch
        const bool p = (h & 0x100) != 0, w = (h & 0x20) != 0;
        m.load = (h & 0x10) != 0;
        m.rn = rn;
        if (p || w) {  // LDRD, STRD
            m.kind = MemOp::Dual;
            m.size = 4;
            const auto imm = static_cast<std::int32_t>((h2 & 0xFF) * 4);
            m.offset = (h & 0x80) ? imm : -imm;
            m.indexed = p;
            return m;
        }
        if ((h & 0xFFE0) == 0xE840) {  // STREX, LDREX
            m.kind = MemOp::Single;
            m.size = 4;
            m.offset = static_cast<std::int32_t>((h2 & 0xFF) * 4);
            return m;
        }
        if ((h & 0xFFE0) == 0xE8C0 && ((h2 >> 4) & 0xE) == 4) {  // STREXB/H, LDREXB/H
            m.kind = MemOp::Single;
            m.size = ((h2 >> 4) & 1) ? 2 : 1;
            return m;
        }
        return MemOp{};  // TBB, TBH read flash
    }
    if ((h & 0xFE00) == 0xF800) {  // single loads and stores
        const unsigned size_field = (h >> 5) & 3;
        const bool load = (h & 0x10) != 0;
        const unsigned rt = h2 >> 12;
        if (size_field == 3 || rn == 15 || (load && rt == 15 && size_field != 2)) {
            return m;  // literal (flash), PLD/PLI: no data access to locate
        }
        m.kind = MemOp::Single;
        m.load = load;
        m.size = static_cast<std::uint8_t>(1U << size_field);
        m.rn = rn;
        if (h & 0x80) {
            m.offset = h2 & 0xFFF;
        } else if (h2 & 0x800) {
            const auto imm = static_cast<std::int32_t>(h2 & 0xFF);
            m.offset = (h2 & 0x200) ? imm : -imm;
            m.indexed = (h2 & 0x400) != 0;
        } else {
            m.rm = h2 & 0xF;
            m.shift = (h2 >> 4) & 3;
        }
        return m;
    }
    return m;
}

bool MemOp::matches(std::uint32_t addr, unsigned bytes, bool is_load,
                    const std::uint32_t* regs) const {
    if (kind == None || load != is_load || bytes > size) {
        return false;
    }
    const std::uint32_t base = regs[rn];
    switch (kind) {
        case Single: {
            std::uint32_t ea = base;
            if (indexed) {
                ea += rm != 0xFF ? regs[rm] << shift : static_cast<std::uint32_t>(offset);
            }
            return ea == addr && bytes == size;
        }
        case Multiple: {
            const std::uint32_t lo = decrement ? base - 4U * count : base;
            return addr - lo < 4U * count;
        }
        case Dual: {
            const std::uint32_t lo = indexed ? base + static_cast<std::uint32_t>(offset) : base;
            return addr - lo < 8;
        }
        default:
            return false;
    }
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
        b.mem.push_back(memory_operand(code + off, size - off));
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
