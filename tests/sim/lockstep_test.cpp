// The core against Unicorn's Cortex-M3, instruction by instruction: generated streams over every
// Thumb and Thumb-2 encoding class of the M3 (and the DSP, coprocessor and other encodings the
// M3 faults on) run on both from the same state; registers, flags, masks and the whole RAM must
// agree after each step. Unicorn runs an IT instruction and its block as one step (up to an ISB),
// so there the state is compared where Unicorn's step ends.
//
// Registers have roles, so that a stream stays inside the part's memory: r0-r4 and r8 take any
// value and receive results; r5 (0..31) and r12 (0..63) are small offsets; r6, r7 and r9-r11
// point into the data half of RAM; SP points below its top. Code runs from RAM at kCode.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cpu.h"
#include "oracle/unicorn_core.h"

namespace {

constexpr std::uint32_t kCode = 0x20000800;
constexpr std::uint32_t kData = 0x20002000;

class NoBus : public sim::Cpu::Bus {
public:
    bool read(std::uint32_t, unsigned, std::uint64_t, std::uint32_t&) override { return false; }
    bool write(std::uint32_t, unsigned, std::uint32_t, std::uint64_t) override { return false; }
    bool interrupt_at(std::uint64_t) override { return false; }
    bool bit_band(std::uint32_t, unsigned, bool, std::uint32_t&, std::uint64_t) override {
        return false;
    }
    void imprecise_fault(std::uint32_t, unsigned, std::uint64_t) override {}
};

struct Rng {
    std::mt19937 g;
    explicit Rng(unsigned seed) : g(seed) {}
    std::uint32_t u32() { return static_cast<std::uint32_t>(g()); }
    std::uint32_t below(std::uint32_t n) { return u32() % n; }
    std::uint32_t bits(unsigned n) { return n >= 32 ? u32() : u32() & ((1U << n) - 1); }
    bool coin() { return (u32() & 1) != 0; }
    template <typename T, std::size_t N>
    T pick(const T (&a)[N]) {
        return a[below(N)];
    }
    // A value for a data register: edges of the flags' arithmetic often, else anything.
    std::uint32_t value() {
        static constexpr std::uint32_t kEdges[] = {0,          1,          2,          0x7FFFFFFF,
                                                   0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE,
                                                   0x0000FFFF, 0x00008000, 0xFFFF8000, 0x000000FF};
        return below(3) == 0 ? pick(kEdges) : u32();
    }
};

constexpr unsigned kDst[] = {0, 1, 2, 3, 4, 8};  // results
constexpr unsigned kDstLo[] = {0, 1, 2, 3, 4};   // results, 16-bit encodings
constexpr unsigned kSrc[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr unsigned kSrcLo[] = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr unsigned kPtr[] = {6, 7, 9, 10, 11};
constexpr unsigned kPtrLo[] = {6, 7};

// A fix-up applied to both cores just before an instruction runs: a branch target in a register
// or in memory, a table entry.
using Fix = std::function<void(oracle::Snapshot&, Rng&)>;

struct Insn {
    std::vector<std::uint16_t> hw;
    std::string cls;
    bool terminal = false;  // a branch, or a write that leaves the stream's roles behind
    bool it_ok = true;      // may stand in an IT block (its fix-up survives the block before it)
    bool faults = false;    // the M3 raises an exception on it
    // A DSP or floating-point encoding: Unicorn's M3 runs those extensions, the M3 itself has
    // neither and takes a UsageFault (this reason), leaving the state as it was.
    const char* m3_fault = nullptr;
    Fix fix;
};

Insn t16(const char* cls, std::uint32_t h) {
    Insn i;
    i.hw = {static_cast<std::uint16_t>(h)};
    i.cls = cls;
    return i;
}
Insn t32(const char* cls, std::uint32_t h1, std::uint32_t h2) {
    Insn i;
    i.hw = {static_cast<std::uint16_t>(h1), static_cast<std::uint16_t>(h2)};
    i.cls = cls;
    return i;
}
Insn terminal(Insn i) {
    i.terminal = true;
    return i;
}
Insn faulting(Insn i) {
    i.faults = true;
    i.terminal = true;
    return i;
}
Insn dsp(Insn i) {
    i.m3_fault = "undefined instruction (UNDEFINSTR)";
    return faulting(i);
}
Insn fp(Insn i) {
    i.m3_fault = "coprocessor instruction (NOCP)";
    return faulting(i);
}

// A code address to branch to (Thumb bit set), now and then one with bit 0 clear.
std::uint32_t code_target(Rng& r, bool allow_even = true) {
    const std::uint32_t a = sim::kRamBase + 2 * r.below(0x1000);
    return (allow_even && r.below(8) == 0) ? a : a | 1;
}

std::uint32_t mem_u16(const oracle::Snapshot& s, std::uint32_t addr) {
    return s.ram[addr - sim::kRamBase] | (s.ram[addr - sim::kRamBase + 1] << 8);
}
void set_u32(oracle::Snapshot& s, std::uint32_t addr, std::uint32_t v) {
    std::memcpy(&s.ram[addr - sim::kRamBase], &v, 4);
}
void set_u16(oracle::Snapshot& s, std::uint32_t addr, std::uint32_t v) {
    const auto h = static_cast<std::uint16_t>(v);
    std::memcpy(&s.ram[addr - sim::kRamBase], &h, 2);
}

std::uint32_t list_of(Rng& r, const unsigned* regs, std::size_t n, unsigned min_count) {
    for (;;) {
        std::uint32_t l = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (r.coin()) l |= 1U << regs[i];
        }
        if (static_cast<unsigned>(std::popcount(l)) >= min_count) return l;
    }
}

// ---- Generators, one per encoding class ---------------------------------------------------------

using Gen = std::function<Insn(Rng&)>;

struct Class {
    const char* name;
    Gen gen;
    bool in_it;  // may stand inside an IT block
};

const std::vector<Class>& classes() {
    static const std::vector<Class> all = {
        // ---- 16-bit
        {"shift immediate",
         [](Rng& r) {
             return t16("shift immediate", (r.below(3) << 11) | (r.bits(5) << 6) |
                                               (r.pick(kSrcLo) << 3) | r.pick(kDstLo));
         },
         true},
        {"add/sub register or imm3",
         [](Rng& r) {
             return t16("add/sub register or imm3", 0x1800 | (r.bits(2) << 9) |
                                                        (r.pick(kSrcLo) << 6) |
                                                        (r.pick(kSrcLo) << 3) | r.pick(kDstLo));
         },
         true},
        {"mov/cmp/add/sub imm8",
         [](Rng& r) {
             const unsigned op = r.bits(2);
             const unsigned rd = op == 1 ? r.pick(kSrcLo) : r.pick(kDstLo);
             return t16("mov/cmp/add/sub imm8", 0x2000 | (op << 11) | (rd << 8) | r.bits(8));
         },
         true},
        {"data processing 16",
         [](Rng& r) {
             const unsigned op = r.bits(4);
             const bool cmp = op == 8 || op == 10 || op == 11;
             return t16("data processing 16", 0x4000 | (op << 6) | (r.pick(kSrcLo) << 3) |
                                                  (cmp ? r.pick(kSrcLo) : r.pick(kDstLo)));
         },
         true},
        {"high registers",
         [](Rng& r) {
             const unsigned op = r.below(3);  // ADD, CMP, MOV
             static constexpr unsigned kRm[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
             unsigned rdn = op == 1 ? r.pick(kSrc) : r.pick(kDst);
             unsigned rm = op == 1 ? r.pick(kSrc) : r.pick(kRm);
             if (op == 1 && rdn < 8 && rm < 8) rm = 8 + r.below(5);
             return t16("high registers",
                        0x4400 | (op << 8) | ((rdn & 8) << 4) | (rm << 3) | (rdn & 7));
         },
         true},
        {"bx/blx",
         [](Rng& r) {
             // BX/BLX LR (no generated instruction loads LR), or BX/BLX r8 outside IT blocks
             const bool lr = r.coin();
             Insn i = terminal(t16("bx/blx", 0x4700 | (r.bits(1) << 7) | ((lr ? 14U : 8U) << 3)));
             i.it_ok = lr;
             i.fix = [lr](oracle::Snapshot& s, Rng& g) { s.r[lr ? 14 : 8] = code_target(g); };
             return i;
         },
         true},
        {"ldr literal",
         [](Rng& r) { return t16("ldr literal", 0x4800 | (r.pick(kDstLo) << 8) | r.bits(8)); },
         true},
        {"load/store register offset",
         [](Rng& r) {
             const unsigned op = r.bits(3);
             const unsigned rt = op >= 3 ? r.pick(kDstLo) : r.pick(kSrcLo);
             return t16("load/store register offset",
                        0x5000 | (op << 9) | (5U << 6) | (r.pick(kPtrLo) << 3) | rt);
         },
         true},
        {"load/store immediate",
         [](Rng& r) {
             static constexpr unsigned kBase[] = {0x6000, 0x7000, 0x8000};
             const unsigned l = r.bits(1);
             return t16("load/store immediate", r.pick(kBase) | (l << 11) | (r.bits(5) << 6) |
                                                    (r.pick(kPtrLo) << 3) |
                                                    (l ? r.pick(kDstLo) : r.pick(kSrcLo)));
         },
         true},
        {"load/store SP-relative",
         [](Rng& r) {
             const unsigned l = r.bits(1);
             return t16("load/store SP-relative", 0x9000 | (l << 11) |
                                                      ((l ? r.pick(kDstLo) : r.pick(kSrcLo)) << 8) |
                                                      r.bits(8));
         },
         true},
        {"adr/add sp",
         [](Rng& r) {
             return t16("adr/add sp",
                        0xA000 | (r.bits(1) << 11) | (r.pick(kDstLo) << 8) | r.bits(8));
         },
         true},
        {"add/sub sp imm7",
         [](Rng& r) { return t16("add/sub sp imm7", 0xB000 | (r.bits(1) << 7) | r.bits(4)); },
         true},
        {"cbz/cbnz",
         [](Rng& r) {
             return terminal(t16("cbz/cbnz", 0xB100 | (r.bits(1) << 11) | (r.bits(1) << 9) |
                                                 (r.bits(5) << 3) | r.pick(kSrcLo)));
         },
         false},
        {"extend 16",
         [](Rng& r) {
             return t16("extend 16",
                        0xB200 | (r.bits(2) << 6) | (r.pick(kSrcLo) << 3) | r.pick(kDstLo));
         },
         true},
        {"push/pop",
         [](Rng& r) {
             if (r.coin()) {
                 return t16("push/pop", 0xB400 | (r.bits(1) << 8) | list_of(r, kSrcLo, 8, 1));
             }
             if (r.below(4) == 0) {  // POP {..., pc}
                 Insn i = terminal(t16("push/pop", 0xBD00 | list_of(r, kDstLo, 5, 0)));
                 i.it_ok = false;
                 i.fix = [h = i.hw[0]](oracle::Snapshot& s, Rng& g) {
                     const auto n = static_cast<unsigned>(std::popcount(h & 0xFFU));
                     set_u32(s, s.r[13] + 4 * n, code_target(g));
                 };
                 return i;
             }
             return t16("push/pop", 0xBC00 | list_of(r, kDstLo, 5, 1));
         },
         true},
        {"cps",
         [](Rng& r) {
             const unsigned fi = 1 + r.below(3);
             return t16("cps", 0xB660 | (r.bits(1) << 4) | ((fi & 1) << 1) | (fi >> 1));
         },
         false},
        {"reverse 16",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0, 1, 3};
             return t16("reverse 16",
                        0xBA00 | (r.pick(kOp) << 6) | (r.pick(kSrcLo) << 3) | r.pick(kDstLo));
         },
         true},
        {"hints 16",
         [](Rng& r) {
             // NOP, SEV. YIELD is a NOP on the M3, but Unicorn turns it into an internal exception.
             static constexpr unsigned kOp[] = {0, 4};
             return t16("hints 16", 0xBF00 | (r.pick(kOp) << 4));
         },
         true},
        {"stm/ldm 16",
         [](Rng& r) {
             const unsigned l = r.bits(1);
             const unsigned rn = r.pick(kPtrLo);
             return t16("stm/ldm 16",
                        0xC000 | (l << 11) | (rn << 8) |
                            (l ? list_of(r, kDstLo, 5, 1) : list_of(r, kDstLo, 5, 1)));
         },
         true},
        {"b<cond> 16",
         [](Rng& r) {
             return terminal(t16("b<cond> 16", 0xD000 | (r.below(14) << 8) | r.bits(8)));
         },
         false},
        {"b 16", [](Rng& r) { return terminal(t16("b 16", 0xE000 | r.bits(11))); }, true},
        {"svc/bkpt/udf",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0xDF00, 0xBE00, 0xDE00};
             return faulting(t16("svc/bkpt/udf", r.pick(kOp) | r.bits(8)));
         },
         false},

        // ---- 32-bit
        {"ldm/stm 32",
         [](Rng& r) {
             const unsigned op = 1 + r.bits(1), w = r.bits(1), l = r.bits(1);
             const unsigned rn = r.pick(kPtr);
             // at least two registers; LR is stored, never loaded (it holds branch targets)
             static constexpr unsigned kList[] = {0, 1, 2, 3, 4, 8, 14};
             const std::uint32_t list = list_of(r, kList, l ? 6 : 7, 2);
             return t32("ldm/stm 32", 0xE800 | (op << 7) | (w << 5) | (l << 4) | rn, list);
         },
         true},
        {"ldrd/strd",
         [](Rng& r) {
             unsigned p = r.bits(1), w = r.bits(1);
             if (!p && !w) p = 1;
             const unsigned l = r.bits(1), u = r.bits(1);
             unsigned rn = r.pick(kPtr), rt = r.pick(kDst), rt2 = r.pick(kDst);
             while (rt2 == rt) rt2 = r.pick(kDst);
             if (!l) {
                 rt = r.pick(kSrc);
                 rt2 = r.pick(kSrc);
                 while (w && (rt == rn || rt2 == rn)) {
                     rt = r.pick(kDst);
                     rt2 = r.pick(kDst);
                 }
             }
             if (l && p && !w && r.below(6) == 0) rn = 15;  // literal
             return t32("ldrd/strd", 0xE840 | (p << 8) | (u << 7) | (w << 5) | (l << 4) | rn,
                        (rt << 12) | (rt2 << 8) | r.bits(8));
         },
         true},
        {"exclusive",
         [](Rng& r) {
             // The status register of a store differs from the value and the base.
             const unsigned rn = r.pick(kPtr), rt = r.pick(kDst);
             unsigned src = r.pick(kSrc), rd = r.pick(kDstLo);
             while (rd == src || rd == rn) {
                 src = r.pick(kSrc);
                 rd = r.pick(kDstLo);
             }
             switch (r.below(7)) {
                 case 0:
                     return t32("exclusive", 0xE850 | rn, (rt << 12) | 0x0F00 | r.bits(4));
                 case 1:
                     return t32("exclusive", 0xE840 | rn, (src << 12) | (rd << 8) | r.bits(4));
                 case 2:
                     return t32("exclusive", 0xE8D0 | rn, (rt << 12) | 0x0F4F);
                 case 3:
                     return t32("exclusive", 0xE8D0 | rn, (rt << 12) | 0x0F5F);
                 case 4:
                     return t32("exclusive", 0xE8C0 | rn, (src << 12) | 0x0F40 | rd);
                 case 5:
                     return t32("exclusive", 0xE8C0 | rn, (src << 12) | 0x0F50 | rd);
                 default:
                     return t32("exclusive", 0xF3BF, 0x8F2F);  // CLREX
             }
         },
         true},
        {"tbb/tbh",
         [](Rng& r) {
             const unsigned h = r.bits(1), rn = r.pick(kPtr);
             Insn i = terminal(t32("tbb/tbh", 0xE8D0 | rn, 0xF000 | (h << 4) | 12));
             i.it_ok = false;
             i.fix = [h, rn](oracle::Snapshot& s, Rng& g) {
                 const std::uint32_t at = s.r[rn] + (h ? 2 * s.r[12] : s.r[12]);
                 if (h) {
                     set_u16(s, at, g.bits(9));
                 } else {
                     s.ram[at - sim::kRamBase] = static_cast<std::uint8_t>(g.bits(8));
                 }
                 (void)mem_u16;
             };
             return i;
         },
         true},
        {"data processing shifted register",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
             const unsigned op = r.pick(kOp), s = r.bits(1);
             unsigned rd = r.pick(kDst), rn = r.pick(kSrc);
             const bool cmp = s && (op == 0 || op == 4 || op == 8 || op == 13) && r.below(3) == 0;
             if (cmp) rd = 15;
             if ((op == 2 || op == 3) && r.below(3) == 0) rn = 15;  // MOV, MVN
             return t32("data processing shifted register", 0xEA00 | (op << 5) | (s << 4) | rn,
                        (r.bits(3) << 12) | (rd << 8) | (r.bits(2) << 6) | (r.bits(2) << 4) |
                            r.pick(kSrc));
         },
         true},
        {"data processing modified immediate",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0, 1, 2, 3, 4, 8, 10, 11, 13, 14};
             const unsigned op = r.pick(kOp), s = r.bits(1);
             unsigned rd = r.pick(kDst), rn = r.pick(kSrc);
             if (s && (op == 0 || op == 4 || op == 8 || op == 13) && r.below(3) == 0) rd = 15;
             if ((op == 2 || op == 3) && r.below(3) == 0) rn = 15;
             std::uint32_t i = r.bits(1), imm3 = r.bits(3), imm8 = r.bits(8);
             if (i == 0 && imm3 < 4 && (imm3 & 3) != 0 && imm8 == 0) imm8 = 1 + r.bits(7);
             return t32("data processing modified immediate",
                        0xF000 | (i << 10) | (op << 5) | (s << 4) | rn,
                        (imm3 << 12) | (rd << 8) | imm8);
         },
         true},
        {"plain binary immediate",
         [](Rng& r) {
             const unsigned rd = r.pick(kDst), rn = r.pick(kSrc);
             const std::uint32_t i = r.bits(1), imm3 = r.bits(3), imm8 = r.bits(8);
             const unsigned lsb = r.bits(5);
             const std::uint32_t lsb_bits = ((lsb >> 2) << 12) | ((lsb & 3) << 6);
             switch (r.below(9)) {
                 case 0: {  // ADDW, SUBW (ADR.W with PC)
                     const unsigned base = r.below(4) == 0 ? 15 : rn;
                     return t32("plain binary immediate",
                                (r.coin() ? 0xF200 : 0xF2A0) | (i << 10) | base,
                                (imm3 << 12) | (rd << 8) | imm8);
                 }
                 case 1:  // MOVW, MOVT
                     return t32("plain binary immediate",
                                (r.coin() ? 0xF240 : 0xF2C0) | (i << 10) | r.bits(4),
                                (imm3 << 12) | (rd << 8) | imm8);
                 case 2:
                 case 3: {  // SSAT, USAT: LSL or ASR (ASR #0 would be the DSP 16-bit form)
                     unsigned sh = r.bits(1);
                     std::uint32_t lb = lsb_bits;
                     if (sh && lsb == 0) lb = 1U << 6;
                     return t32("plain binary immediate",
                                (r.coin() ? 0xF300 : 0xF380) | (sh << 5) | rn,
                                lb | (rd << 8) | r.bits(5));
                 }
                 case 4:
                 case 5: {  // SBFX, UBFX
                     const unsigned width = 1 + r.below(32 - lsb);
                     return t32("plain binary immediate", (r.coin() ? 0xF340 : 0xF3C0) | rn,
                                lsb_bits | (rd << 8) | (width - 1));
                 }
                 default: {  // BFI, BFC
                     const unsigned msb = lsb + r.below(32 - lsb);
                     return t32("plain binary immediate", 0xF360 | (r.below(4) == 0 ? 15 : rn),
                                lsb_bits | (rd << 8) | msb);
                 }
             }
         },
         true},
        {"branch 32",
         [](Rng& r) {
             const std::uint32_t s = r.bits(1);
             switch (r.below(3)) {
                 case 0:  // B<cond>.W
                     return terminal(
                         t32("branch 32", 0xF000 | (s << 10) | (r.below(14) << 6) | r.bits(6),
                             0x8000 | (r.bits(1) << 13) | (r.bits(1) << 11) | r.bits(11)));
                 default: {  // B.W, BL: I1 = I2 = S, and imm10's top bits as S: within 256 KiB
                     const std::uint32_t imm10 = (s ? 0x3C0 : 0) | r.bits(6);
                     const std::uint32_t link = r.coin() ? 0x5000 : 0x1000;
                     return terminal(t32("branch 32", 0xF000 | (s << 10) | imm10,
                                         0x8000 | link | 0x2800 | r.bits(11)));
                 }
             }
         },
         false},
        {"mrs/msr",
         [](Rng& r) {
             if (r.coin()) {
                 static constexpr unsigned kSys[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20};
                 return t32("mrs/msr", 0xF3EF, 0x8000 | (r.pick(kDst) << 8) | r.pick(kSys));
             }
             static constexpr unsigned kSys[] = {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 20};
             const unsigned sys = r.pick(kSys), rn = r.pick(kDst);
             Insn i = t32("mrs/msr", 0xF380 | rn, 0x8800 | sys);
             i.terminal = sys == 8 || sys == 9 || sys == 20;
             // What the M3 holds of the value: SP bits 1:0 are 0, CONTROL has nPRIV and SPSEL,
             // BASEPRI its 4 implemented priority bits (Unicorn keeps more of each).
             const std::uint32_t keep = sys == 8 || sys == 9     ? ~3U
                                        : sys == 20              ? 3U
                                        : sys == 17 || sys == 18 ? 0xF0U
                                                                 : ~0U;
             i.fix = [rn, keep](oracle::Snapshot& st, Rng&) { st.r[rn] &= keep; };
             return i;
         },
         false},
        {"hints and barriers 32",
         [](Rng& r) {
             // NOP.W, SEV.W, DSB, DMB (YIELD.W left out, as in "hints 16")
             static constexpr unsigned kH2[] = {0x8000, 0x8004, 0x8F4F, 0x8F5F};
             const unsigned h2 = r.pick(kH2);
             return t32("hints and barriers 32", h2 >= 0x8F00 ? 0xF3BF : 0xF3AF, h2);
         },
         true},
        // Unicorn ends a step at an ISB, and inside an IT block it then miscounts the rest of the
        // block: ISB stays outside them.
        {"isb", [](Rng&) { return t32("isb", 0xF3BF, 0x8F6F); }, false},
        {"store single 32",
         [](Rng& r) {
             const unsigned sz = r.below(3), rn = r.pick(kPtr);
             unsigned rt = r.pick(kSrc);
             switch (r.below(3)) {
                 case 0:
                     return t32("store single 32", 0xF880 | (sz << 5) | rn,
                                (rt << 12) | r.bits(12));
                 case 1: {
                     unsigned p = r.bits(1), w = r.bits(1);
                     if (!p && !w) w = 1;
                     while (w && rt == rn) rt = r.pick(kDst);
                     // written back, the pointer stays word-aligned
                     return t32("store single 32", 0xF800 | (sz << 5) | rn,
                                (rt << 12) | 0x800 | (p << 10) | (r.bits(1) << 9) | (w << 8) |
                                    (w ? r.bits(8) & ~3U : r.bits(8)));
                 }
                 default:
                     return t32("store single 32", 0xF800 | (sz << 5) | rn,
                                (rt << 12) | (r.bits(2) << 4) | 12);
             }
         },
         true},
        {"load single 32",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0xF810, 0xF910, 0xF830, 0xF930, 0xF850};
             const unsigned base = r.pick(kOp), rn = r.pick(kPtr);
             const unsigned rt = r.pick(kDst);
             switch (r.below(5)) {
                 case 0:
                     return t32("load single 32", base | 0x80 | rn, (rt << 12) | r.bits(12));
                 case 1: {
                     unsigned p = r.bits(1), w = r.bits(1);
                     if (!p && !w) w = 1;
                     return t32("load single 32", base | rn,
                                (rt << 12) | 0x800 | (p << 10) | (r.bits(1) << 9) | (w << 8) |
                                    (w ? r.bits(8) & ~3U : r.bits(8)));
                 }
                 case 2:
                     return t32("load single 32", base | rn, (rt << 12) | (r.bits(2) << 4) | 12);
                 case 3:  // literal
                     return t32("load single 32", base | (r.bits(1) << 7) | 15,
                                (rt << 12) | r.bits(11));
                 default: {  // PLD, PLI; LDR PC
                     if (r.coin()) {
                         return t32("load single 32", (r.coin() ? 0xF890 : 0xF990) | rn,
                                    0xF000 | r.bits(12));
                     }
                     Insn i =
                         terminal(t32("load single 32", 0xF8D0 | rn, 0xF000 | (r.bits(8) << 2)));
                     i.it_ok = false;
                     i.fix = [rn, off = i.hw[1] & 0xFFFU](oracle::Snapshot& s, Rng& g) {
                         set_u32(s, s.r[rn] + off, code_target(g));
                     };
                     return i;
                 }
             }
         },
         true},
        {"data processing register",
         [](Rng& r) {
             const unsigned rd = r.pick(kDst), rm = r.pick(kSrc);
             switch (r.below(3)) {
                 case 0:
                     return t32("data processing register",
                                0xFA00 | (r.bits(2) << 5) | (r.bits(1) << 4) | r.pick(kSrc),
                                0xF000 | (rd << 8) | rm);
                 case 1: {
                     static constexpr unsigned kOp[] = {0xFA0F, 0xFA1F, 0xFA4F, 0xFA5F};
                     return t32("data processing register", r.pick(kOp),
                                0xF080 | (rd << 8) | (r.bits(2) << 4) | rm);
                 }
                 default: {
                     static constexpr unsigned kOp[] = {0xFA90, 0xFA90, 0xFA90, 0xFA90, 0xFAB0};
                     static constexpr unsigned kSub[] = {0x80, 0x90, 0xA0, 0xB0, 0x80};
                     const unsigned k = r.below(5);
                     return t32("data processing register", kOp[k] | rm,
                                0xF000 | kSub[k] | (rd << 8) | rm);
                 }
             }
         },
         true},
        {"multiply",
         [](Rng& r) {
             const unsigned rd = r.pick(kDst), rn = r.pick(kSrc), rm = r.pick(kSrc);
             switch (r.below(3)) {
                 case 0:
                     return t32("multiply", 0xFB00 | rn, 0xF000 | (rd << 8) | rm);
                 case 1:
                     return t32("multiply", 0xFB00 | rn, (r.pick(kSrc) << 12) | (rd << 8) | rm);
                 default:
                     return t32("multiply", 0xFB00 | rn,
                                (r.pick(kSrc) << 12) | (rd << 8) | 0x10 | rm);
             }
         },
         true},
        {"long multiply and divide",
         [](Rng& r) {
             static constexpr unsigned kOp[] = {0xFB80, 0xFB90, 0xFBA0, 0xFBB0, 0xFBC0, 0xFBE0};
             const unsigned op = r.pick(kOp), rn = r.pick(kSrc), rm = r.pick(kSrc);
             if (op == 0xFB90 || op == 0xFBB0) {
                 return t32("long multiply and divide", op | rn, 0xF0F0 | (r.pick(kDst) << 8) | rm);
             }
             unsigned lo = r.pick(kDst), hi = r.pick(kDst);
             while (hi == lo) hi = r.pick(kDst);
             return t32("long multiply and divide", op | rn, (lo << 12) | (hi << 8) | rm);
         },
         true},
        {"undefined on the M3",
         [](Rng& r) {
             const unsigned rd = r.pick(kDst), rn = r.pick(kSrc), rm = r.pick(kSrc);
             switch (r.below(9)) {
                 case 0:  // SXTAB
                     return dsp(t32("undefined on the M3", 0xFA40 | rn, 0xF080 | (rd << 8) | rm));
                 case 1:  // QADD
                     return dsp(t32("undefined on the M3", 0xFA80 | rn, 0xF080 | (rd << 8) | rm));
                 case 2:  // SMULBB
                     return dsp(t32("undefined on the M3", 0xFB10 | rn, 0xF000 | (rd << 8) | rm));
                 case 3:  // PKHBT
                     return dsp(t32("undefined on the M3", 0xEAC0 | rn, (rd << 8) | rm));
                 case 4:  // SSAT16
                     return dsp(t32("undefined on the M3", 0xF320 | rn, (rd << 8) | r.bits(4)));
                 case 5:  // UADD8
                     return dsp(t32("undefined on the M3", 0xFA80 | rn, 0xF040 | (rd << 8) | rm));
                 case 6:  // UDF.W
                     return faulting(
                         t32("undefined on the M3", 0xF7F0 | r.bits(4), 0xA000 | r.bits(12)));
                 case 7:  // coprocessor (floating point)
                     return fp(t32("undefined on the M3", 0xEE30, 0x0A00 | r.bits(8)));
                 default:  // UDF
                     return faulting(t16("undefined on the M3", 0xDE00 | r.bits(8)));
             }
         },
         false},
    };
    return all;
}

// An IT instruction and the block it makes, of instructions that may stand in one.
std::vector<Insn> it_block(Rng& r) {
    const unsigned firstcond = r.below(14);
    const unsigned mask = 1 + r.below(15);
    const unsigned n = 4 - static_cast<unsigned>(std::countr_zero(mask));
    std::vector<Insn> out = {t16("it", 0xBF00 | (firstcond << 4) | mask)};
    const auto& cls = classes();
    for (unsigned k = 0; k < n; ++k) {
        for (;;) {
            const Class& c = cls[r.below(static_cast<std::uint32_t>(cls.size()))];
            if (!c.in_it) continue;
            Insn i = c.gen(r);
            if ((i.terminal && k + 1 < n) || !i.it_ok) continue;
            i.cls = "it block: " + i.cls;
            out.push_back(i);
            break;
        }
    }
    return out;
}

// ---- Running both -----------------------------------------------------------------------------

struct Pair {
    NoBus bus;
    sim::Cpu cpu{std::vector<std::uint8_t>(sim::kFlashSize, 0xFF),
                 std::vector<std::uint8_t>(sim::kRamSize, 0), bus};
    std::unique_ptr<oracle::UnicornCore> ucp = fresh();
    oracle::UnicornCore& uc() { return *ucp; }
    // Unicorn writes the special registers through the privilege check: once a stream leaves it
    // unprivileged, only a new instance starts privileged again.
    static std::unique_ptr<oracle::UnicornCore> fresh() {
        return std::make_unique<oracle::UnicornCore>(
            std::vector<std::uint8_t>(sim::kFlashSize, 0xFF), true);
    }
};

void load_cpu(sim::Cpu& c, const oracle::Snapshot& s) {
    c.set_control(0);
    c.set_msp(s.msp);
    c.set_psp(s.psp);
    c.set_control(s.control);
    for (unsigned i = 0; i < 15; ++i) {
        if (i != 13) c.set_reg(i, s.r[i]);
    }
    c.set_pc(s.r[15]);
    c.set_xpsr((s.apsr & 0xF8000000U) | (1U << 24));
    c.primask = s.primask;
    c.basepri = s.basepri & 0xF0;
    c.faultmask = s.faultmask;
    c.clear_exclusive();
    c.poke(sim::kRamBase, s.ram.data(), s.ram.size());
}

oracle::Snapshot save_cpu(const sim::Cpu& c) {
    oracle::Snapshot s;
    for (unsigned i = 0; i < 16; ++i) s.r[i] = c.reg(i);
    s.apsr = c.xpsr() & 0xF8000000U;
    s.primask = c.primask;
    s.basepri = c.basepri;
    s.faultmask = c.faultmask;
    s.control = c.control();
    s.msp = c.msp();
    s.psp = c.psp();
    s.ram.resize(sim::kRamSize);
    c.peek(sim::kRamBase, s.ram.data(), s.ram.size());
    return s;
}

std::string regs_text(const oracle::Snapshot& s) {
    std::string t;
    for (unsigned i = 0; i < 16; ++i) {
        t += fmt::format("r{}={:08X}{}", i, s.r[i], i % 8 == 7 ? "\n    " : " ");
    }
    t += fmt::format(
        "apsr={:08X} primask={} basepri={:02X} faultmask={} control={} msp={:08X} "
        "psp={:08X}",
        s.apsr, s.primask, s.basepri, s.faultmask, s.control, s.msp, s.psp);
    return t;
}

// The differences between two snapshots, one per line; empty when they agree.
std::string differences(const oracle::Snapshot& ours, const oracle::Snapshot& ref) {
    std::string d;
    for (unsigned i = 0; i < 16; ++i) {
        if (ours.r[i] != ref.r[i])
            d += fmt::format("  r{}: ours {:08X}, Unicorn {:08X}\n", i, ours.r[i], ref.r[i]);
    }
    auto field = [&](const char* name, std::uint32_t a, std::uint32_t b) {
        if (a != b) d += fmt::format("  {}: ours {:08X}, Unicorn {:08X}\n", name, a, b);
    };
    field("apsr (NZCVQ)", ours.apsr, ref.apsr);
    field("control", ours.control, ref.control);
    if ((ref.control & 1) == 0) {  // unprivileged, Unicorn reads these as 0
        field("primask", ours.primask, ref.primask);
        field("basepri[7:4]", ours.basepri & 0xF0, ref.basepri & 0xF0);
        field("faultmask", ours.faultmask, ref.faultmask);
        field("msp", ours.msp, ref.msp);
        field("psp", ours.psp, ref.psp);
    }
    for (std::size_t i = 0; ours.ram != ref.ram && i < ours.ram.size(); ++i) {
        if (ours.ram[i] != ref.ram[i]) {
            d += fmt::format("  RAM 0x{:08X}: ours {:02X}, Unicorn {:02X}\n", sim::kRamBase + i,
                             ours.ram[i], ref.ram[i]);
            break;
        }
    }
    return d;
}

oracle::Snapshot initial_state(Rng& r) {
    oracle::Snapshot s;
    s.ram.assign(sim::kRamSize, 0);
    for (std::uint32_t a = kData - sim::kRamBase; a < sim::kRamSize; a += 4) {
        const std::uint32_t v = r.u32();
        std::memcpy(&s.ram[a], &v, 4);
    }
    for (unsigned i : kDst) s.r[i] = r.value();
    s.r[5] = r.below(32);
    s.r[12] = r.below(64);
    for (unsigned i : kPtr) s.r[i] = 0x20002800 + 4 * r.below(0x400);
    s.msp = 0x20004000 - 8 * r.below(32) - (r.coin() ? 4 : 0);
    s.psp = 0x20003C00;
    s.r[13] = s.msp;
    s.r[14] = code_target(r, false);
    s.r[15] = kCode;
    s.apsr = r.bits(5) << 27;
    s.basepri = r.below(4) == 0 ? r.bits(4) << 4 : 0;
    return s;
}

std::string code_text(const std::vector<Insn>& stream, std::size_t upto) {
    std::string t;
    std::uint32_t at = kCode;
    for (std::size_t k = 0; k < stream.size(); ++k) {
        const Insn& i = stream[k];
        std::string enc;
        for (auto h : i.hw) enc += fmt::format("{:04X} ", h);
        t += fmt::format("  {} {:08X}: {:<10} {}\n", k == upto ? "=>" : "  ", at, enc, i.cls);
        at += 2 * static_cast<std::uint32_t>(i.hw.size());
    }
    return t;
}

// Runs one stream on both cores; returns the failure text, or "" when they agree all the way.
std::string run_stream(Pair& p, const std::vector<Insn>& stream, Rng& r,
                       std::map<std::string, unsigned>& seen) {
    oracle::Snapshot s = initial_state(r);
    std::uint32_t at = kCode;
    for (const Insn& i : stream) {
        for (auto h : i.hw) {
            std::memcpy(&s.ram[at - sim::kRamBase], &h, 2);
            at += 2;
        }
    }
    const oracle::Snapshot start = s;
    load_cpu(p.cpu, s);
    p.uc().load(s);
    std::size_t k = 0;
    while (k < stream.size()) {
        // The same changes to both cores' state, for the instructions of this step: Unicorn
        // runs an IT instruction and its block as one.
        std::size_t span = 1;
        if ((stream[k].hw[0] & 0xFF00) == 0xBF00 && (stream[k].hw[0] & 0xF) != 0) {
            span += 4 - static_cast<std::size_t>(std::countr_zero(stream[k].hw[0] & 0xFU));
        }
        for (std::size_t j = k; j < k + span && j < stream.size(); ++j) {
            if (!stream[j].fix) continue;
            oracle::Snapshot ours = save_cpu(p.cpu);
            Rng fr(r.u32());
            Rng fr2 = fr;
            stream[j].fix(ours, fr);
            load_cpu(p.cpu, ours);
            oracle::Snapshot ref = p.uc().save();
            stream[j].fix(ref, fr2);
            p.uc().load(ref);
        }
        if (stream[k].m3_fault != nullptr) {
            const oracle::Snapshot before = save_cpu(p.cpu);
            const sim::Cpu::Exit e = p.cpu.step();
            ++seen[stream[k].cls];
            std::string why = differences(save_cpu(p.cpu), before);
            if (e != sim::Cpu::Exit::Fault || p.cpu.fault().number != 6 ||
                p.cpu.fault().what != stream[k].m3_fault) {
                why += fmt::format("  not a UsageFault ({}): {}\n", stream[k].m3_fault,
                                   p.cpu.fault().what);
            }
            if (!why.empty()) {
                return fmt::format(
                    "stream:\n{}an extension the M3 lacks did not fault cleanly:\n{}",
                    code_text(stream, k), why);
            }
            break;
        }
        const oracle::Snapshot before_step = save_cpu(p.cpu);
        const oracle::Outcome ref_out = p.uc().step();
        const oracle::Snapshot ref = p.uc().save();
        // Ours: to the same boundary (the end of an IT block is one step there).
        sim::Cpu::Exit e = sim::Cpu::Exit::Step;
        std::size_t ran = 0;
        const std::size_t first = k;
        do {
            e = p.cpu.step();
            ++ran;
            ++k;
        } while (e == sim::Cpu::Exit::Step && p.cpu.pc() != ref.r[15] && ran < 5 &&
                 k < stream.size() && !stream[k - 1].terminal);
        for (std::size_t j = first; j < k; ++j) ++seen[stream[j].cls];
        const oracle::Snapshot ours = save_cpu(p.cpu);
        const bool ours_exc = e == sim::Cpu::Exit::Fault || e == sim::Cpu::Exit::Svc;
        // A branch to an even address: ours faults (INVSTATE) at once, Unicorn clears T and
        // faults on the next instruction.
        const bool invstate = e == sim::Cpu::Exit::Fault &&
                              p.cpu.fault().what.find("INVSTATE") != std::string::npos &&
                              (p.uc().reg(UC_ARM_REG_XPSR) & (1U << 24)) == 0;
        // LDM/STM/LDRD/STRD and the exclusives need word alignment on the M3 (UNALIGNED
        // UsageFault); Unicorn does not check it. Then ours must have left the state untouched.
        const bool unaligned = e == sim::Cpu::Exit::Fault && !ref_out.exception &&
                               p.cpu.fault().what.find("UNALIGNED") != std::string::npos;
        if (unaligned) {
            const std::string d = differences(ours, before_step);
            if (!d.empty()) {
                return fmt::format("stream:\n{}an UNALIGNED fault changed the state:\n{}",
                                   code_text(stream, first), d);
            }
            break;
        }
        std::string why;
        if (!invstate && ours_exc != ref_out.exception) {
            why = fmt::format(
                "  ours {}, Unicorn {}\n",
                ours_exc ? "raised an exception: " + p.cpu.fault().what : std::string("completed"),
                ref_out.text());
        }
        why += differences(ours, ref);
        if (!why.empty()) {
            p.ucp = Pair::fresh();
            return fmt::format(
                "stream:\n{}differs after the step at =>:\n{}ours:\n    {}\nUnicorn:\n    {}\n"
                "initial state:\n    {}\n",
                code_text(stream, first), why, regs_text(ours), regs_text(ref), regs_text(start));
        }
        if (ours_exc || e != sim::Cpu::Exit::Step || ref_out.exception) {
            break;
        }
    }
    if ((p.uc().reg(UC_ARM_REG_CONTROL) & 1) != 0) {
        p.ucp = Pair::fresh();
    }
    return "";
}

TEST(Lockstep, every_encoding_class_agrees_with_unicorn_instruction_by_instruction) {
    Pair p;
    Rng r(20240611);
    std::map<std::string, unsigned> seen;
    const auto& cls = classes();
    unsigned failures = 0;
    auto check = [&](const std::vector<Insn>& stream) {
        const std::string f = run_stream(p, stream, r, seen);
        if (!f.empty() && ++failures <= 10) ADD_FAILURE() << f;
    };
    // Each class alone, many times.
    for (const Class& c : cls) {
        for (int n = 0; n < 120; ++n) check({c.gen(r)});
    }
    // IT blocks.
    for (int n = 0; n < 500; ++n) check(it_block(r));
    // Mixed streams: non-terminal instructions, then maybe one that ends the stream.
    for (int n = 0; n < 600; ++n) {
        std::vector<Insn> stream;
        const unsigned len = 2 + r.below(10);
        while (stream.size() < len) {
            if (r.below(8) == 0) {
                for (Insn& i : it_block(r)) stream.push_back(i);
                if (stream.back().terminal) break;
                continue;
            }
            const Class& c = cls[r.below(static_cast<std::uint32_t>(cls.size()))];
            Insn i = c.gen(r);
            stream.push_back(i);
            if (i.terminal) break;
        }
        check(stream);
    }
    EXPECT_EQ(failures, 0u);
    // Every class ran, and so did the IT blocks.
    for (const Class& c : cls) {
        EXPECT_GE(seen[c.name], 80u) << c.name;
    }
    EXPECT_GE(seen["it"], 500u);
}

}  // namespace
