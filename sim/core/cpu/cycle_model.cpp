#include "cycle_model.h"

#include <algorithm>
#include <bit>

#include "cpu_op.h"

namespace sim::cycle_model {

namespace {

std::uint16_t half(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

Insn of_row(const cpu::Row& r, unsigned size, std::uint32_t bits, const cpu::Encoding& e,
            bool in_it) {
    Insn i{};
    i.size = static_cast<std::uint8_t>(size);
    i.cost = static_cast<std::uint8_t>(r.cycles(bits));
    switch (r.timing) {
        case cpu::Timing::Branch:
            i.writes_pc = true;
            i.cond_branch = in_it;
            break;
        case cpu::Timing::Cond:
            i.writes_pc = true;
            i.cond_branch = true;
            break;
        case cpu::Timing::Wait:
            i.wfi = true;
            break;
        case cpu::Timing::Masks:
            i.writes_masks = true;
            break;
        case cpu::Timing::Plain:
            break;
    }
    if (i.writes_pc && !i.cond_branch) {
        i.cost = static_cast<std::uint8_t>(i.cost + kRefill);
    }
    // A branch to its own address, wherever it lies: the decoder's idle loop.
    i.self_branch = !in_it && r.kind == cpu::K::B && r.decode(r.kind, e).kind == cpu::K::IdleBranch;
    return i;
}

}  // namespace

Insn decode(const std::uint8_t* code, std::size_t avail, bool in_it) {
    if (avail < 2) {
        return {2, 1, false, false, false, false, false};
    }
    const std::uint16_t h1 = half(code);
    if (cpu::is_wide(h1)) {
        if (avail < 4) {
            return {4, 1, false, false, false, false, false};
        }
        const std::uint16_t h2 = half(code + 2);
        return of_row(cpu::row32(h1, h2), 4, (static_cast<std::uint32_t>(h1) << 16) | h2,
                      {0, h1, h2, nullptr}, in_it);
    }
    return of_row(cpu::row16(h1), 2, h1, {0, h1, 0, nullptr}, in_it);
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
        } else if (i.size == 2 && cpu::row16(h).kind == cpu::K::It) {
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
