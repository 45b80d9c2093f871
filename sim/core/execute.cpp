// The interpreter's loop: fetch the decoded operation of the instruction at PC, run it, charge
// its cycles. Flash and RAM are flat arrays read and written directly; any other address goes to
// the Bus, with the cycle at which the instruction started.
#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <utility>

#include "cpu.h"
#include "cycle_model.h"

namespace sim {

using cpu::K;
using cpu::Op;

namespace {

constexpr unsigned kRefill = cycle_model::kRefill;
constexpr unsigned kUsageFault = 6;
constexpr unsigned kBusFault = 5;
constexpr unsigned kHardFault = 3;
constexpr std::uint32_t kRamCodeShift = 5;  // granule of the "code lies here" marks: 32 bytes

struct Raised {};  // thrown by raise(): the running instruction faults, fault_ says how

struct Shifted {
    std::uint32_t v;
    bool c;
};

// Shift_C of the architecture: type 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX.
inline Shifted shift_c(std::uint32_t v, unsigned type, unsigned n, bool c) {
    if (n == 0) {
        return {v, c};
    }
    switch (type) {
        case 0:
            if (n < 32) return {v << n, ((v >> (32 - n)) & 1) != 0};
            return {0, n == 32 && (v & 1) != 0};
        case 1:
            if (n < 32) return {v >> n, ((v >> (n - 1)) & 1) != 0};
            return {0, n == 32 && (v >> 31) != 0};
        case 2:
            if (n < 32) {
                return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n),
                        ((v >> (n - 1)) & 1) != 0};
            }
            return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31), (v >> 31) != 0};
        case 3: {
            const std::uint32_t r = std::rotr(v, static_cast<int>(n & 31));
            return {r, (r >> 31) != 0};
        }
        default:
            return {(c ? 0x80000000U : 0U) | (v >> 1), (v & 1) != 0};
    }
}

// AddWithCarry of the architecture.
inline std::uint32_t add_c(std::uint32_t a, std::uint32_t b, bool cin, bool& c, bool& v) {
    const std::uint64_t s = static_cast<std::uint64_t>(a) + b + (cin ? 1 : 0);
    const auto r = static_cast<std::uint32_t>(s);
    c = (s >> 32) != 0;
    v = (((a ^ r) & (b ^ r)) >> 31) != 0;
    return r;
}

inline std::uint32_t sx8(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
}
inline std::uint32_t sx16(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
}

const Op kFetchFault = [] {
    Op o;
    o.kind = K::FetchFault;
    return o;
}();

}  // namespace

// ---- State -------------------------------------------------------------------------------------

Cpu::Cpu(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& ram, Bus& bus)
    : flash_(flash),
      ram_(ram),
      flash_ops_(kFlashSize / 2),
      ram_ops_(kRamSize / 2),
      ram_code_((kRamSize >> kRamCodeShift) + 1),
      bp_flash_(kFlashSize / 2),
      bp_ram_(kRamSize / 2),
      bus_(bus) {
    flash_.resize(kFlashSize, 0xFF);
    ram_.resize(kRamSize, 0);
}

Cpu::~Cpu() = default;

void Cpu::reset(std::uint32_t sp, std::uint32_t pc) {
    std::fill(std::begin(r_), std::end(r_), 0U);
    r_[13] = sp & ~3U;
    r_[14] = 0xFFFFFFFF;
    pc_ = pc & ~1U;
    sp_other_ = 0;
    n_ = z_ = c_ = v_ = q_ = false;
    it_ = 0;
    thumb_ = (pc & 1) != 0;
    ipsr_ = 0;
    control_ = 0;
    primask = basepri = faultmask = 0;
    event_register = false;
    excl_valid_ = false;
    pass_bp_ = 1;
}

void Cpu::set_reg(unsigned n, std::uint32_t v) {
    if (n == 15) {
        set_pc(v);
    } else if (n == 13) {
        r_[13] = v & ~3U;
    } else if (n < 15) {
        r_[n] = v;
    }
}

std::uint32_t Cpu::xpsr() const {
    return (n_ ? 1U << 31 : 0U) | (z_ ? 1U << 30 : 0U) | (c_ ? 1U << 29 : 0U) |
           (v_ ? 1U << 28 : 0U) | (q_ ? 1U << 27 : 0U) | ((it_ & 3U) << 25) |
           (static_cast<std::uint32_t>(it_ >> 2) << 10) | (thumb_ ? 1U << 24 : 0U) | ipsr_;
}

void Cpu::set_xpsr(std::uint32_t v) {
    n_ = (v >> 31) & 1;
    z_ = (v >> 30) & 1;
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
    q_ = (v >> 27) & 1;
    it_ = static_cast<std::uint8_t>(((v >> 25) & 3) | (((v >> 10) & 0x3F) << 2));
    thumb_ = (v >> 24) & 1;
}

void Cpu::set_ipsr(unsigned n) {
    const bool was = on_psp();
    ipsr_ = n;
    if (on_psp() != was) {
        std::swap(r_[13], sp_other_);
    }
}

void Cpu::set_msp(std::uint32_t v) {
    (on_psp() ? sp_other_ : r_[13]) = v & ~3U;
}

void Cpu::set_psp(std::uint32_t v) {
    (on_psp() ? r_[13] : sp_other_) = v & ~3U;
}

void Cpu::set_control(std::uint32_t v) {
    const bool was = on_psp();
    // SPSEL is written in thread mode only; handler mode always runs on the main stack.
    const std::uint32_t spsel = ipsr_ == 0 ? (v & 2) : (control_ & 2);
    control_ = (v & 1) | spsel;
    if (on_psp() != was) {
        std::swap(r_[13], sp_other_);
    }
}

// ---- Memory ------------------------------------------------------------------------------------

bool Cpu::peek(std::uint32_t addr, void* out, std::size_t n) const {
    if (addr - kFlashBase < kFlashSize && n <= kFlashBase + kFlashSize - addr) {
        std::memcpy(out, flash_.data() + (addr - kFlashBase), n);
        return true;
    }
    if (addr - kRamBase < kRamSize && n <= kRamBase + kRamSize - addr) {
        std::memcpy(out, ram_.data() + (addr - kRamBase), n);
        return true;
    }
    return false;
}

bool Cpu::poke(std::uint32_t addr, const void* in, std::size_t n) {
    if (addr - kRamBase >= kRamSize || n > kRamBase + kRamSize - addr) {
        return false;
    }
    const std::uint32_t off = addr - kRamBase;
    std::memcpy(ram_.data() + off, in, n);
    for (std::uint32_t g = off >> kRamCodeShift; n != 0 && g <= (off + n - 1) >> kRamCodeShift;
         ++g) {
        if (ram_code_[g] != 0) {
            drop_ram_code(off, static_cast<unsigned>(n));
            break;
        }
    }
    return true;
}

void Cpu::invalidate(std::uint32_t addr, std::size_t n) {
    // A 32-bit instruction that starts 2 bytes before addr holds it too.
    for (std::uint64_t a = static_cast<std::uint64_t>(addr & ~1U) - 2; a < addr + n; a += 2) {
        const auto x = static_cast<std::uint32_t>(a);
        if (x - kFlashBase < kFlashSize) {
            flash_ops_[(x - kFlashBase) / 2].kind = K::Undecoded;
        } else if (x - kRamBase < kRamSize) {
            ram_ops_[(x - kRamBase) / 2].kind = K::Undecoded;
        }
    }
}

void Cpu::drop_ram_code(std::uint32_t off, unsigned n) {
    const std::uint32_t first = off >= 2 ? (off - 2) / 2 : 0;
    const std::uint32_t last = std::min<std::uint32_t>((off + n - 1) / 2, kRamSize / 2 - 1);
    for (std::uint32_t i = first; i <= last; ++i) {
        ram_ops_[i].kind = K::Undecoded;
    }
}

Cpu::Op* Cpu::slot(std::uint32_t pc) {
    if (pc - kFlashBase < kFlashSize) {
        return &flash_ops_[(pc - kFlashBase) / 2];
    }
    if (pc - kRamBase < kRamSize) {
        return &ram_ops_[(pc - kRamBase) / 2];
    }
    return nullptr;
}

void Cpu::set_breakpoint(std::uint32_t addr, bool on) {
    addr &= ~1U;
    if (addr - kFlashBase < kFlashSize) {
        bp_flash_[(addr - kFlashBase) / 2] = on ? 1 : 0;
    } else if (addr - kRamBase < kRamSize) {
        bp_ram_[(addr - kRamBase) / 2] = on ? 1 : 0;
    } else {
        return;
    }
    slot(addr)->kind = K::Undecoded;  // decoded again, with or without the mark
}

void Cpu::raise(unsigned number, std::string what) {
    fault_.number = number;
    fault_.what = std::move(what);
    throw Raised{};
}

std::uint32_t Cpu::load_slow(std::uint32_t addr, unsigned size) {
    std::uint32_t v = 0;
    const bool inside = addr - kFlashBase < kFlashSize || addr - kRamBase < kRamSize;
    if (inside || !bus_.read(addr, size, cycles_, v)) {
        raise(kBusFault, fmt::format("read of unmapped 0x{:08X}, {} bytes", addr, size));
    }
    return v;
}

void Cpu::store_slow(std::uint32_t addr, unsigned size, std::uint32_t value) {
    if (addr - kFlashBase < kFlashSize) {
        raise(kBusFault, fmt::format("write to flash at 0x{:08X}, {} bytes", addr, size));
    }
    if (addr - kRamBase < kRamSize || !bus_.write(addr, size, value, cycles_)) {
        raise(kBusFault, fmt::format("write to unmapped 0x{:08X}, {} bytes", addr, size));
    }
}

// ---- The loop ----------------------------------------------------------------------------------

Cpu::Exit Cpu::run() {
    return loop<false>();
}

Cpu::Exit Cpu::step() {
    return loop<true>();
}

template <bool kSingle>
Cpu::Exit Cpu::loop() {
    std::uint32_t pc = pc_;
    Op* sp = nullptr;
    Op o;
    std::uint8_t it_start = 0;      // ITSTATE before the running instruction, if in IT
    std::uint64_t it_insn = ~0ULL;  // insns_ when that instruction started
    unsigned ici = 0;               // an LDM/STM goes on from this register
    const std::uint64_t first = insns_;

    std::uint8_t* const ram = ram_.data();
    const std::uint8_t* const flash = flash_.data();

    // ---- memory, with flash and RAM on the fast path
    auto ld32 = [&](std::uint32_t a) -> std::uint32_t {
        std::uint32_t v;
        if (a - kRamBase <= kRamSize - 4) {
            std::memcpy(&v, ram + (a - kRamBase), 4);
            return v;
        }
        if (a - kFlashBase <= kFlashSize - 4) {
            std::memcpy(&v, flash + (a - kFlashBase), 4);
            return v;
        }
        return load_slow(a, 4);
    };
    auto ld16 = [&](std::uint32_t a) -> std::uint32_t {
        std::uint16_t v;
        if (a - kRamBase <= kRamSize - 2) {
            std::memcpy(&v, ram + (a - kRamBase), 2);
            return v;
        }
        if (a - kFlashBase <= kFlashSize - 2) {
            std::memcpy(&v, flash + (a - kFlashBase), 2);
            return v;
        }
        return load_slow(a, 2) & 0xFFFF;
    };
    auto ld8 = [&](std::uint32_t a) -> std::uint32_t {
        if (a - kRamBase < kRamSize) {
            return ram[a - kRamBase];
        }
        if (a - kFlashBase < kFlashSize) {
            return flash[a - kFlashBase];
        }
        return load_slow(a, 1) & 0xFF;
    };
    auto st32 = [&](std::uint32_t a, std::uint32_t v) {
        const std::uint32_t off = a - kRamBase;
        if (off <= kRamSize - 4) {
            std::memcpy(ram + off, &v, 4);
            if ((ram_code_[off >> kRamCodeShift] | ram_code_[(off + 3) >> kRamCodeShift]) != 0)
                [[unlikely]] {
                drop_ram_code(off, 4);
            }
            return;
        }
        store_slow(a, 4, v);
    };
    auto st16 = [&](std::uint32_t a, std::uint32_t v) {
        const std::uint32_t off = a - kRamBase;
        if (off <= kRamSize - 2) {
            const auto h = static_cast<std::uint16_t>(v);
            std::memcpy(ram + off, &h, 2);
            if ((ram_code_[off >> kRamCodeShift] | ram_code_[(off + 1) >> kRamCodeShift]) != 0)
                [[unlikely]] {
                drop_ram_code(off, 2);
            }
            return;
        }
        store_slow(a, 2, v & 0xFFFF);
    };
    auto st8 = [&](std::uint32_t a, std::uint32_t v) {
        const std::uint32_t off = a - kRamBase;
        if (off < kRamSize) {
            ram[off] = static_cast<std::uint8_t>(v);
            if (ram_code_[off >> kRamCodeShift] != 0) [[unlikely]] {
                drop_ram_code(off, 1);
            }
            return;
        }
        store_slow(a, 1, v & 0xFF);
    };
    auto load = [&](unsigned code, std::uint32_t a) -> std::uint32_t {
        switch (code) {
            case 0:
                return ld32(a);
            case 1:
                return ld16(a);
            case 2:
                return ld8(a);
            case 3:
                return sx16(ld16(a));
            default:
                return sx8(ld8(a));
        }
    };
    auto store = [&](unsigned code, std::uint32_t a, std::uint32_t v) {
        if (code == 0) {
            st32(a, v);
        } else if (code == 1) {
            st16(a, v);
        } else {
            st8(a, v);
        }
    };
    auto aligned = [&](std::uint32_t a, unsigned size) {
        if ((a & (size - 1)) != 0) {
            raise(kUsageFault,
                  fmt::format("unaligned access of {} bytes at 0x{:08X} (UNALIGNED)", size, a));
        }
    };

    auto cond = [&](unsigned c) -> bool {
        switch (c) {
            case 0:
                return z_;
            case 1:
                return !z_;
            case 2:
                return c_;
            case 3:
                return !c_;
            case 4:
                return n_;
            case 5:
                return !n_;
            case 6:
                return v_;
            case 7:
                return !v_;
            case 8:
                return c_ && !z_;
            case 9:
                return !c_ || z_;
            case 10:
                return n_ == v_;
            case 11:
                return n_ != v_;
            case 12:
                return !z_ && n_ == v_;
            case 13:
                return z_ || n_ != v_;
            default:
                return true;
        }
    };
    auto privileged = [&] { return ipsr_ != 0 || (control_ & 1) == 0; };

    // Fill the slot of the instruction at pc (fetched for the first time, or dropped).
    auto fill = [&](Op* s) -> Op {
        Op d = decode_at(pc);
        const std::uint32_t off = pc - kRamBase;
        if (pc - kFlashBase < kFlashSize) {
            if (bp_flash_[(pc - kFlashBase) / 2] != 0) d.kind = K::Breakpoint;
        } else if (off < kRamSize) {
            if (bp_ram_[off / 2] != 0) d.kind = K::Breakpoint;
            ram_code_[off >> kRamCodeShift] = 1;
            ram_code_[std::min(off + d.size - 1, kRamSize - 1) >> kRamCodeShift] = 1;
        }
        *s = d;
        return d;
    };

#define DONE()             \
    do {                   \
        pc += o.size;      \
        cycles_ += o.cost; \
        ++insns_;          \
        goto next;         \
    } while (0)
#define BRANCH(target)               \
    do {                             \
        pc = (target);               \
        cycles_ += o.cost + kRefill; \
        ++insns_;                    \
        goto next;                   \
    } while (0)
// A branch that may change state (BX, BLX, POP/LDM/LDR into PC): EXC_RETURN, or T = 0.
#define INTERWORK(target, extra)                                                            \
    do {                                                                                    \
        const std::uint32_t t_ = (target);                                                  \
        cycles_ += o.cost + kRefill + (extra);                                              \
        ++insns_;                                                                           \
        if ((t_ & 0xF0000000U) == 0xF0000000U) {                                            \
            exc_return_ = t_;                                                               \
            pc_ = t_ & ~1U;                                                                 \
            return Exit::ExcReturn;                                                         \
        }                                                                                   \
        pc = t_ & ~1U;                                                                      \
        if ((t_ & 1) == 0) {                                                                \
            thumb_ = false;                                                                 \
            pc_ = pc;                                                                       \
            fault_ = {kUsageFault, pc, "branch to an address with bit 0 clear (INVSTATE)"}; \
            return Exit::Fault;                                                             \
        }                                                                                   \
        goto next;                                                                          \
    } while (0)
#define SETNZ(res)               \
    do {                         \
        n_ = ((res) >> 31) != 0; \
        z_ = (res) == 0;         \
    } while (0)

    try {
        for (;;) {
        next:
            if constexpr (kSingle) {
                if (insns_ != first) {
                    pc_ = pc;
                    return Exit::Step;
                }
            } else {
                if (cycles_ >= horizon) [[unlikely]] {
                    pc_ = pc;
                    return Exit::Horizon;
                }
            }
            if (pc - kFlashBase < kFlashSize) [[likely]] {
                sp = &flash_ops_[(pc - kFlashBase) >> 1];
            } else if (pc - kRamBase < kRamSize) {
                sp = &ram_ops_[(pc - kRamBase) >> 1];
            } else {
                sp = nullptr;
            }
            o = sp != nullptr ? *sp : kFetchFault;
            r_[15] = pc + 4;
            if (it_ != 0) [[unlikely]] {
                goto it_path;
            }

        dispatch:
            switch (o.kind) {
                case K::Undecoded:
                    o = fill(sp);
                    if (it_ != 0) goto it_path;
                    goto dispatch;
                case K::Breakpoint:
                    if (!kSingle && pass_bp_ != pc) {
                        pc_ = pc;
                        return Exit::Breakpoint;
                    }
                    pass_bp_ = 1;
                    o = decode_at(pc);
                    goto dispatch;
                case K::FetchFault:
                    raise(kBusFault, fmt::format("instruction fetch from unmapped 0x{:08X}", pc));

                // ---- data processing, immediate
                case K::AndI: {
                    const std::uint32_t res = r_[o.rn] & o.imm;
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(res);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                }
                case K::BicI: {
                    const std::uint32_t res = r_[o.rn] & ~o.imm;
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(res);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                }
                case K::OrrI: {
                    const std::uint32_t res = r_[o.rn] | o.imm;
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(res);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                }
                case K::OrnI: {
                    const std::uint32_t res = r_[o.rn] | ~o.imm;
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(res);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                }
                case K::EorI: {
                    const std::uint32_t res = r_[o.rn] ^ o.imm;
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(res);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                }
                case K::MovI:
                    r_[o.rd] = o.imm;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(o.imm);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                case K::MvnI:
                    r_[o.rd] = ~o.imm;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(~o.imm);
                        if (o.x) c_ = (o.imm >> 31) != 0;
                    }
                    DONE();
                case K::TstI: {
                    const std::uint32_t res = r_[o.rn] & o.imm;
                    SETNZ(res);
                    if (o.x) c_ = (o.imm >> 31) != 0;
                    DONE();
                }
                case K::TeqI: {
                    const std::uint32_t res = r_[o.rn] ^ o.imm;
                    SETNZ(res);
                    if (o.x) c_ = (o.imm >> 31) != 0;
                    DONE();
                }
                case K::AddI:
                    if (o.f & cpu::kSetFlags) {
                        const std::uint32_t res = add_c(r_[o.rn], o.imm, false, c_, v_);
                        SETNZ(res);
                        r_[o.rd] = res;
                    } else {
                        r_[o.rd] = r_[o.rn] + o.imm;
                    }
                    DONE();
                case K::AdcI:
                    if (o.f & cpu::kSetFlags) {
                        const std::uint32_t res = add_c(r_[o.rn], o.imm, c_, c_, v_);
                        SETNZ(res);
                        r_[o.rd] = res;
                    } else {
                        r_[o.rd] = r_[o.rn] + o.imm + (c_ ? 1 : 0);
                    }
                    DONE();
                case K::SbcI:
                    if (o.f & cpu::kSetFlags) {
                        const std::uint32_t res = add_c(r_[o.rn], ~o.imm, c_, c_, v_);
                        SETNZ(res);
                        r_[o.rd] = res;
                    } else {
                        r_[o.rd] = r_[o.rn] + ~o.imm + (c_ ? 1 : 0);
                    }
                    DONE();
                case K::SubI:
                    if (o.f & cpu::kSetFlags) {
                        const std::uint32_t res = add_c(r_[o.rn], ~o.imm, true, c_, v_);
                        SETNZ(res);
                        r_[o.rd] = res;
                    } else {
                        r_[o.rd] = r_[o.rn] - o.imm;
                    }
                    DONE();
                case K::RsbI:
                    if (o.f & cpu::kSetFlags) {
                        const std::uint32_t res = add_c(~r_[o.rn], o.imm, true, c_, v_);
                        SETNZ(res);
                        r_[o.rd] = res;
                    } else {
                        r_[o.rd] = o.imm - r_[o.rn];
                    }
                    DONE();
                case K::CmpI: {
                    const std::uint32_t res = add_c(r_[o.rn], ~o.imm, true, c_, v_);
                    SETNZ(res);
                    DONE();
                }
                case K::CmnI: {
                    const std::uint32_t res = add_c(r_[o.rn], o.imm, false, c_, v_);
                    SETNZ(res);
                    DONE();
                }

                // ---- data processing, register shifted by an immediate
#define LOGIC_R(expr)                                       \
    {                                                       \
        const Shifted s_ = shift_c(r_[o.rm], o.x, o.y, c_); \
        const std::uint32_t b = s_.v;                       \
        const std::uint32_t a = r_[o.rn];                   \
        (void)a;                                            \
        const std::uint32_t res = (expr);                   \
        r_[o.rd] = res;                                     \
        if (o.f & cpu::kSetFlags) {                         \
            SETNZ(res);                                     \
            c_ = s_.c;                                      \
        }                                                   \
        DONE();                                             \
    }
                case K::AndR:
                    LOGIC_R(a & b)
                case K::BicR:
                    LOGIC_R(a & ~b)
                case K::OrrR:
                    LOGIC_R(a | b)
                case K::OrnR:
                    LOGIC_R(a | ~b)
                case K::EorR:
                    LOGIC_R(a ^ b)
                case K::MovR:
                    if (o.y == 0) {
                        const std::uint32_t res = r_[o.rm];
                        r_[o.rd] = res;
                        if (o.f & cpu::kSetFlags) SETNZ(res);
                        DONE();
                    }
                    LOGIC_R(b)
                case K::MvnR:
                    LOGIC_R(~b)
                case K::TstR: {
                    const Shifted s = shift_c(r_[o.rm], o.x, o.y, c_);
                    const std::uint32_t res = r_[o.rn] & s.v;
                    SETNZ(res);
                    c_ = s.c;
                    DONE();
                }
                case K::TeqR: {
                    const Shifted s = shift_c(r_[o.rm], o.x, o.y, c_);
                    const std::uint32_t res = r_[o.rn] ^ s.v;
                    SETNZ(res);
                    c_ = s.c;
                    DONE();
                }
#define ARITH_R(a_expr, b_expr, cin, plain)                                     \
    {                                                                           \
        const std::uint32_t b = shift_c(r_[o.rm], o.x, o.y, c_).v;              \
        const std::uint32_t a = r_[o.rn];                                       \
        if (o.f & cpu::kSetFlags) {                                             \
            const std::uint32_t res = add_c((a_expr), (b_expr), (cin), c_, v_); \
            SETNZ(res);                                                         \
            r_[o.rd] = res;                                                     \
        } else {                                                                \
            r_[o.rd] = (plain);                                                 \
        }                                                                       \
        DONE();                                                                 \
    }
                case K::AddR:
                    ARITH_R(a, b, false, a + b)
                case K::AdcR:
                    ARITH_R(a, b, c_, a + b + (c_ ? 1 : 0))
                case K::SbcR:
                    ARITH_R(a, ~b, c_, a + ~b + (c_ ? 1 : 0))
                case K::SubR:
                    ARITH_R(a, ~b, true, a - b)
                case K::RsbR:
                    ARITH_R(~a, b, true, b - a)
                case K::CmpR: {
                    const std::uint32_t b = shift_c(r_[o.rm], o.x, o.y, c_).v;
                    const std::uint32_t res = add_c(r_[o.rn], ~b, true, c_, v_);
                    SETNZ(res);
                    DONE();
                }
                case K::CmnR: {
                    const std::uint32_t b = shift_c(r_[o.rm], o.x, o.y, c_).v;
                    const std::uint32_t res = add_c(r_[o.rn], b, false, c_, v_);
                    SETNZ(res);
                    DONE();
                }
                case K::ShiftR: {
                    const Shifted s = shift_c(r_[o.rn], o.x, r_[o.rm] & 0xFF, c_);
                    r_[o.rd] = s.v;
                    if (o.f & cpu::kSetFlags) {
                        SETNZ(s.v);
                        c_ = s.c;
                    }
                    DONE();
                }
                case K::AluPc: {
                    const std::uint32_t res = o.x == 0 ? r_[15] + r_[o.rm] : r_[o.rm];
                    BRANCH(res & ~1U);
                }
                case K::Movt:
                    r_[o.rd] = (r_[o.rd] & 0xFFFF) | (o.imm << 16);
                    DONE();

                // ---- multiply, divide
                case K::Mul: {
                    const std::uint32_t res = r_[o.rn] * r_[o.rm];
                    r_[o.rd] = res;
                    if (o.f & cpu::kSetFlags) SETNZ(res);
                    DONE();
                }
                case K::Mla:
                    r_[o.rd] = r_[o.rn] * r_[o.rm] + r_[o.ra];
                    DONE();
                case K::Mls:
                    r_[o.rd] = r_[o.ra] - r_[o.rn] * r_[o.rm];
                    DONE();
                case K::Smull:
                case K::Smlal: {
                    auto p = static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(r_[o.rn])) *
                        static_cast<std::int32_t>(r_[o.rm]));
                    if (o.kind == K::Smlal) {
                        p += (static_cast<std::uint64_t>(r_[o.rd]) << 32) | r_[o.ra];
                    }
                    r_[o.ra] = static_cast<std::uint32_t>(p);
                    r_[o.rd] = static_cast<std::uint32_t>(p >> 32);
                    DONE();
                }
                case K::Umull:
                case K::Umlal: {
                    std::uint64_t p = static_cast<std::uint64_t>(r_[o.rn]) * r_[o.rm];
                    if (o.kind == K::Umlal) {
                        p += (static_cast<std::uint64_t>(r_[o.rd]) << 32) | r_[o.ra];
                    }
                    r_[o.ra] = static_cast<std::uint32_t>(p);
                    r_[o.rd] = static_cast<std::uint32_t>(p >> 32);
                    DONE();
                }
                case K::Sdiv: {  // divide by zero gives 0 (CCR.DIV_0_TRP clear)
                    const auto a = static_cast<std::int32_t>(r_[o.rn]);
                    const auto b = static_cast<std::int32_t>(r_[o.rm]);
                    std::uint32_t res = 0;
                    if (b == -1) {
                        res = 0U - r_[o.rn];  // INT_MIN / -1 is INT_MIN
                    } else if (b != 0) {
                        res = static_cast<std::uint32_t>(a / b);
                    }
                    r_[o.rd] = res;
                    DONE();
                }
                case K::Udiv:
                    r_[o.rd] = r_[o.rm] == 0 ? 0 : r_[o.rn] / r_[o.rm];
                    DONE();

                // ---- bit fields, saturation, bytes
                case K::Sbfx:
                    r_[o.rd] = static_cast<std::uint32_t>(
                        static_cast<std::int32_t>(r_[o.rn] << (32 - o.x - o.y)) >> (32 - o.y));
                    DONE();
                case K::Ubfx:
                    r_[o.rd] = (r_[o.rn] >> o.x) & (o.y == 32 ? ~0U : (1U << o.y) - 1);
                    DONE();
                case K::Bfi: {
                    const unsigned width = o.y - o.x + 1U;
                    const std::uint32_t mask = (width == 32 ? ~0U : (1U << width) - 1) << o.x;
                    const std::uint32_t src = o.rn == 15 ? 0 : r_[o.rn] << o.x;
                    r_[o.rd] = (r_[o.rd] & ~mask) | (src & mask);
                    DONE();
                }
                case K::Ssat: {
                    const auto v = static_cast<std::int64_t>(
                        static_cast<std::int32_t>(shift_c(r_[o.rn], o.x, o.y, c_).v));
                    const std::int64_t hi = (std::int64_t{1} << (o.imm - 1)) - 1, lo = -hi - 1;
                    std::int64_t res = v;
                    if (v > hi || v < lo) {
                        res = v > hi ? hi : lo;
                        q_ = true;
                    }
                    r_[o.rd] = static_cast<std::uint32_t>(res);
                    DONE();
                }
                case K::Usat: {
                    const auto v = static_cast<std::int64_t>(
                        static_cast<std::int32_t>(shift_c(r_[o.rn], o.x, o.y, c_).v));
                    const std::int64_t hi = (std::int64_t{1} << o.imm) - 1;
                    std::int64_t res = v;
                    if (v > hi || v < 0) {
                        res = v > hi ? hi : 0;
                        q_ = true;
                    }
                    r_[o.rd] = static_cast<std::uint32_t>(res);
                    DONE();
                }
                case K::Clz:
                    r_[o.rd] = static_cast<std::uint32_t>(std::countl_zero(r_[o.rm]));
                    DONE();
                case K::Rbit: {
                    std::uint32_t v = r_[o.rm], res = 0;
                    for (int i = 0; i < 32; ++i, v >>= 1) res = (res << 1) | (v & 1);
                    r_[o.rd] = res;
                    DONE();
                }
                case K::Rev:
                    r_[o.rd] = __builtin_bswap32(r_[o.rm]);
                    DONE();
                case K::Rev16: {
                    const std::uint32_t v = r_[o.rm];
                    r_[o.rd] = ((v & 0x00FF00FFU) << 8) | ((v >> 8) & 0x00FF00FFU);
                    DONE();
                }
                case K::Revsh: {
                    const std::uint32_t v = r_[o.rm];
                    r_[o.rd] = sx16(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
                    DONE();
                }
                case K::Sxtb:
                    r_[o.rd] = sx8(std::rotr(r_[o.rm], o.y));
                    DONE();
                case K::Sxth:
                    r_[o.rd] = sx16(std::rotr(r_[o.rm], o.y));
                    DONE();
                case K::Uxtb:
                    r_[o.rd] = std::rotr(r_[o.rm], o.y) & 0xFF;
                    DONE();
                case K::Uxth:
                    r_[o.rd] = std::rotr(r_[o.rm], o.y) & 0xFFFF;
                    DONE();

                // ---- loads and stores
                case K::LdrI:
                    r_[o.rd] = ld32(r_[o.rn] + o.imm);
                    DONE();
                case K::LdrhI:
                    r_[o.rd] = ld16(r_[o.rn] + o.imm);
                    DONE();
                case K::LdrbI:
                    r_[o.rd] = ld8(r_[o.rn] + o.imm);
                    DONE();
                case K::LdrshI:
                    r_[o.rd] = sx16(ld16(r_[o.rn] + o.imm));
                    DONE();
                case K::LdrsbI:
                    r_[o.rd] = sx8(ld8(r_[o.rn] + o.imm));
                    DONE();
                case K::StrI:
                    st32(r_[o.rn] + o.imm, r_[o.rd]);
                    DONE();
                case K::StrhI:
                    st16(r_[o.rn] + o.imm, r_[o.rd]);
                    DONE();
                case K::StrbI:
                    st8(r_[o.rn] + o.imm, r_[o.rd]);
                    DONE();
                case K::LdrR:
                    r_[o.rd] = ld32(r_[o.rn] + (r_[o.rm] << o.y));
                    DONE();
                case K::LdrhR:
                    r_[o.rd] = ld16(r_[o.rn] + (r_[o.rm] << o.y));
                    DONE();
                case K::LdrbR:
                    r_[o.rd] = ld8(r_[o.rn] + (r_[o.rm] << o.y));
                    DONE();
                case K::LdrshR:
                    r_[o.rd] = sx16(ld16(r_[o.rn] + (r_[o.rm] << o.y)));
                    DONE();
                case K::LdrsbR:
                    r_[o.rd] = sx8(ld8(r_[o.rn] + (r_[o.rm] << o.y)));
                    DONE();
                case K::StrR:
                    st32(r_[o.rn] + (r_[o.rm] << o.y), r_[o.rd]);
                    DONE();
                case K::StrhR:
                    st16(r_[o.rn] + (r_[o.rm] << o.y), r_[o.rd]);
                    DONE();
                case K::StrbR:
                    st8(r_[o.rn] + (r_[o.rm] << o.y), r_[o.rd]);
                    DONE();
                case K::LdGen: {
                    const std::uint32_t base = r_[o.rn];
                    const std::uint32_t off = (o.y & cpu::kRegOff) ? r_[o.rm] << o.ra : o.imm;
                    const std::uint32_t addr = (o.y & cpu::kIndex) ? base + off : base;
                    const std::uint32_t v = load(o.x, addr);
                    if (o.y & cpu::kWback) r_[o.rn] = base + off;
                    if (o.y & cpu::kToPc) INTERWORK(v, 0);
                    r_[o.rd] = v;
                    DONE();
                }
                case K::StGen: {
                    const std::uint32_t base = r_[o.rn];
                    const std::uint32_t addr = (o.y & cpu::kIndex) ? base + o.imm : base;
                    store(o.x, addr, r_[o.rd]);
                    if (o.y & cpu::kWback) r_[o.rn] = base + o.imm;
                    DONE();
                }
                case K::LdAbs: {
                    const std::uint32_t v = load(o.x, o.imm);
                    if (o.y & cpu::kToPc) INTERWORK(v, 0);
                    r_[o.rd] = v;
                    DONE();
                }
                case K::Ldrd:
                case K::Strd: {
                    const std::uint32_t base = (o.y & cpu::kAbs) ? 0 : r_[o.rn];
                    const std::uint32_t addr = (o.y & cpu::kIndex) ? base + o.imm : base;
                    aligned(addr, 4);
                    if (o.kind == K::Ldrd) {
                        const std::uint32_t v1 = ld32(addr), v2 = ld32(addr + 4);
                        r_[o.rd] = v1;
                        r_[o.ra] = v2;
                    } else {
                        st32(addr, r_[o.rd]);
                        st32(addr + 4, r_[o.ra]);
                    }
                    if (o.y & cpu::kWback) r_[o.rn] = base + o.imm;
                    DONE();
                }
                case K::Ldrex: {
                    const std::uint32_t addr = r_[o.rn] + o.imm;
                    aligned(addr, 4);
                    r_[o.rd] = ld32(addr);
                    excl_valid_ = true;
                    excl_addr_ = addr;
                    DONE();
                }
                case K::Ldrexb:
                    excl_addr_ = r_[o.rn];
                    r_[o.rd] = ld8(excl_addr_);
                    excl_valid_ = true;
                    DONE();
                case K::Ldrexh:
                    excl_addr_ = r_[o.rn];
                    aligned(excl_addr_, 2);
                    r_[o.rd] = ld16(excl_addr_);
                    excl_valid_ = true;
                    DONE();
                case K::Strex:
                case K::Strexb:
                case K::Strexh: {
                    const std::uint32_t addr = r_[o.rn] + o.imm;
                    const unsigned size = o.kind == K::Strex ? 4 : o.kind == K::Strexh ? 2 : 1;
                    aligned(addr, size);
                    const bool ok = excl_valid_ && excl_addr_ == addr;
                    if (ok) {
                        store(size == 4 ? 0 : size == 2 ? 1 : 2, addr, r_[o.rd]);
                    }
                    r_[o.ra] = ok ? 0 : 1;
                    excl_valid_ = false;
                    DONE();
                }
                case K::Clrex:
                    excl_valid_ = false;
                    DONE();

                case K::Ldm:
                case K::Stm: {
                    const bool ld = o.kind == K::Ldm;
                    const std::uint32_t list = o.imm;
                    const std::uint32_t base = r_[o.rn];
                    const auto count = static_cast<unsigned>(std::popcount(list));
                    const std::uint32_t start = (o.y & cpu::kDecrement) ? base - 4 * count : base;
                    aligned(start, 4);
                    std::uint32_t addr = start, todo = list;
                    if (ici != 0) {  // goes on from register ici: those below it are done
                        const std::uint32_t done = list & ((1U << ici) - 1);
                        addr += 4U * static_cast<unsigned>(std::popcount(done));
                        todo &= ~done;
                        ici = 0;
                    }
                    const auto left = static_cast<unsigned>(std::popcount(todo));
                    // An interrupt arriving within the transfers (not in an IT block, not an
                    // LDM that loads its own base) interrupts the instruction there.
                    unsigned stop_at = ~0U;
                    if (event > cycles_ && event <= cycles_ + left && it_insn != insns_ &&
                        !(ld && (list & (1U << o.rn)) != 0)) {
                        stop_at = static_cast<unsigned>(event - cycles_ - 1);
                    }
                    std::uint32_t new_pc = 0;
                    unsigned j = 0;
                    for (std::uint32_t rest = todo; rest != 0; rest &= rest - 1, ++j) {
                        const auto i = static_cast<unsigned>(std::countr_zero(rest));
                        if (j == stop_at) {
                            if (bus_.interrupt_at(event)) {
                                cycles_ = event;
                                // ICI: the next register; none when nothing was transferred
                                it_ = (rest == list) ? 0 : static_cast<std::uint8_t>(i << 4);
                                pc_ = pc;
                                return Exit::Horizon;
                            }
                        }
                        if (ld) {
                            const std::uint32_t v = ld32(addr);
                            if (i == 15) {
                                new_pc = v;
                            } else {
                                r_[i] = v;
                            }
                        } else {
                            st32(addr, r_[i]);
                        }
                        addr += 4;
                    }
                    if ((o.y & cpu::kWback) && !(ld && (list & (1U << o.rn)) != 0)) {
                        r_[o.rn] = (o.y & cpu::kDecrement) ? base - 4 * count : base + 4 * count;
                    }
                    const unsigned skipped = count - left;
                    if (ld && (list & 0x8000U) != 0) {
                        cycles_ -= skipped;
                        INTERWORK(new_pc, 0);
                    }
                    pc += o.size;
                    cycles_ += o.cost - skipped;
                    ++insns_;
                    goto next;
                }
                case K::Tbb: {
                    const std::uint32_t off = ld8(r_[o.rn] + r_[o.rm]);
                    BRANCH(pc + 4 + 2 * off);
                }
                case K::Tbh: {
                    const std::uint32_t off = ld16(r_[o.rn] + (r_[o.rm] << 1));
                    BRANCH(pc + 4 + 2 * off);
                }

                // ---- branches
                case K::B:
                    BRANCH(o.imm);
                case K::Bcond:
                    if (cond(o.x)) BRANCH(o.imm);
                    DONE();
                case K::Cbz:
                    if (r_[o.rn] == 0) BRANCH(o.imm);
                    DONE();
                case K::Cbnz:
                    if (r_[o.rn] != 0) BRANCH(o.imm);
                    DONE();
                case K::Bl:
                    r_[14] = (pc + 4) | 1;
                    BRANCH(o.imm);
                case K::Bx:
                    INTERWORK(r_[o.rm], 0);
                case K::Blx: {
                    const std::uint32_t t = r_[o.rm];
                    r_[14] = (pc + 2) | 1;
                    INTERWORK(t, 0);
                }
                case K::IdleBranch:
                    if constexpr (kSingle) {
                        BRANCH(pc);
                    }
                    pc_ = pc;
                    return Exit::Idle;

                // ---- control
                case K::It:
                    it_ = static_cast<std::uint8_t>(o.imm);
                    DONE();
                case K::Nop:
                    DONE();
                case K::Wfe:
                    if (event_register) {
                        event_register = false;
                        DONE();
                    }
                    [[fallthrough]];
                case K::Wfi:
                    pc += o.size;
                    cycles_ += o.cost;
                    ++insns_;
                    pc_ = pc;
                    return Exit::Sleep;
                case K::Sev:
                    event_register = true;
                    DONE();
                case K::Mrs: {
                    std::uint32_t v = 0;
                    const unsigned sysm = o.imm;
                    if (sysm < 8) {
                        if (sysm & 1) v |= ipsr_;
                        if ((sysm & 4) == 0) v |= xpsr() & 0xF8000000U;
                    } else if (sysm == 8) {
                        v = msp();
                    } else if (sysm == 9) {
                        v = psp();
                    } else if (sysm == 16) {
                        v = primask & 1;
                    } else if (sysm == 17 || sysm == 18) {
                        v = basepri & 0xFF;
                    } else if (sysm == 19) {
                        v = faultmask & 1;
                    } else if (sysm == 20) {
                        v = control_ & 3;
                    }
                    r_[o.rd] = v;
                    DONE();
                }
                case K::Msr: {
                    const std::uint32_t v = r_[o.rn];
                    const unsigned sysm = o.imm;
                    if (sysm < 8) {
                        if ((sysm & 4) == 0 && (o.x & 2) != 0) {
                            n_ = (v >> 31) & 1;
                            z_ = (v >> 30) & 1;
                            c_ = (v >> 29) & 1;
                            v_ = (v >> 28) & 1;
                            q_ = (v >> 27) & 1;
                        }
                        DONE();
                    }
                    if (!privileged()) DONE();
                    switch (sysm) {
                        case 8:
                            set_msp(v);
                            break;
                        case 9:
                            set_psp(v);
                            break;
                        case 16:
                            primask = v & 1;
                            break;
                        case 17:
                            basepri = v & 0xF0;  // 4 priority bits on this part
                            break;
                        case 18:
                            if ((v & 0xF0) != 0 && ((v & 0xF0) < basepri || basepri == 0)) {
                                basepri = v & 0xF0;
                            }
                            break;
                        case 19:
                            if ((v & 1) == 0 || (ipsr_ != 2 && ipsr_ != 3)) faultmask = v & 1;
                            break;
                        case 20:
                            set_control(v);
                            break;
                        default:
                            break;
                    }
                    horizon = 0;  // the masks may have changed: look at the interrupts again
                    DONE();
                }
                case K::Cps:
                    if (privileged()) {
                        if (o.y & 1) primask = o.x;
                        if (o.y & 2) {
                            if (o.x == 0 || (ipsr_ != 2 && ipsr_ != 3)) faultmask = o.x;
                        }
                        horizon = 0;
                    }
                    DONE();
                case K::Svc:
                    pc += o.size;
                    cycles_ += o.cost;
                    ++insns_;
                    pc_ = pc;
                    return Exit::Svc;
                case K::Bkpt:
                    raise(kHardFault, "BKPT instruction");
                case K::Undefined:
                    raise(kUsageFault,
                          o.x == 1 ? "coprocessor instruction (NOCP)" : "undefined instruction");
                case K::Count:
                    break;
            }
            raise(kUsageFault, "undefined instruction");

        it_path:
            // Inside an IT block (ITSTATE bits 3:0 not 0), or an LDM/STM going on (ICI).
            if (o.kind == K::Undecoded) {
                o = fill(sp);
            }
            if (o.kind == K::Breakpoint) {
                if (!kSingle && pass_bp_ != pc) {
                    pc_ = pc;
                    return Exit::Breakpoint;
                }
                pass_bp_ = 1;
                o = decode_at(pc);
            }
            if ((it_ & 0xF) == 0) {
                if (o.kind != K::Ldm && o.kind != K::Stm) {
                    it_ = 0;
                    raise(kUsageFault, "ICI state on an instruction other than LDM/STM (INVSTATE)");
                }
                ici = it_ >> 4;
                it_ = 0;
                goto dispatch;
            }
            it_start = it_;
            it_insn = insns_;
            {
                const bool pass = cond(it_ >> 4);
                it_ = (it_ & 7) == 0
                          ? 0
                          : static_cast<std::uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
                if (!pass) {
                    DONE();
                }
                if (o.f & cpu::kIt16) {
                    o.f &= static_cast<std::uint8_t>(~cpu::kSetFlags);
                }
            }
            goto dispatch;
        }
    } catch (const Raised&) {
        pc_ = pc;
        fault_.pc = pc;
        if (it_insn == insns_) {
            it_ = it_start;  // the faulting instruction's own IT state is stacked
        }
        return Exit::Fault;
    } catch (...) {
        pc_ = pc;
        if (it_insn == insns_) {
            it_ = it_start;
        }
        throw;
    }
#undef DONE
#undef BRANCH
#undef INTERWORK
#undef SETNZ
#undef LOGIC_R
#undef ARITH_R
}

template Cpu::Exit Cpu::loop<false>();
template Cpu::Exit Cpu::loop<true>();

}  // namespace sim
