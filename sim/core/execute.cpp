// The interpreter's loop: fetch the decoded operation of the instruction at PC, run it, charge
// its cycles. Flash and RAM are flat arrays read and written directly; any other address goes to
// the Bus, with the cycle at which the instruction started.
#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "cpu.h"
#include "cycle_model.h"
#include "fault_status.h"

namespace sim {

using cpu::K;
using cpu::Op;

namespace {

constexpr unsigned kRefill = cycle_model::kRefill;
constexpr unsigned kUsageFault = 6;
constexpr unsigned kBusFault = 5;
constexpr unsigned kMemManage = 4;
constexpr unsigned kHardFault = 3;

// Bit-band: each bit of the first MiB of SRAM and of the peripherals has a word in an alias
// region, at alias + 32 * byte offset + 4 * bit.
constexpr std::uint32_t kSramAlias = 0x22000000;
constexpr std::uint32_t kPeriphBitBand = 0x40000000;
constexpr std::uint32_t kPeriphAlias = 0x42000000;
constexpr std::uint32_t kAliasSize = 0x02000000;
// The private peripheral bus, strongly ordered and for privileged code only (NVIC_STIR aside).
constexpr std::uint32_t kPpb = 0xE0000000;
constexpr std::uint32_t kPpbSize = 0x00100000;
constexpr std::uint32_t kStir = 0xE000EF00;

// The default memory map's execute-never regions: peripherals, external devices, system.
bool execute_never(std::uint32_t a) {
    return (a >= 0x40000000 && a < 0x60000000) || a >= 0xA0000000;
}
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

// Conditions by the flags: bit (N << 3 | Z << 2 | C << 1 | V) of kCond[cond] says whether the
// condition passes.
constexpr std::array<std::uint16_t, 16> kCond = [] {
    std::array<std::uint16_t, 16> t{};
    for (unsigned c = 0; c < 16; ++c) {
        for (unsigned f = 0; f < 16; ++f) {
            const bool n = f & 8, z = f & 4, cy = f & 2, v = f & 1;
            bool pass = true;
            switch (c >> 1) {
                case 0:
                    pass = z;
                    break;
                case 1:
                    pass = cy;
                    break;
                case 2:
                    pass = n;
                    break;
                case 3:
                    pass = v;
                    break;
                case 4:
                    pass = cy && !z;
                    break;
                case 5:
                    pass = n == v;
                    break;
                case 6:
                    pass = !z && n == v;
                    break;
                default:
                    pass = true;
                    break;
            }
            if ((c & 1) != 0 && c != 15) pass = !pass;
            if (pass) t[c] = static_cast<std::uint16_t>(t[c] | (1U << f));
        }
    }
    return t;
}();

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
    nf_ = 0;
    zf_ = 1;
    cf_ = 0;
    vf_ = 0;
    q_ = false;
    it_ = 0;
    thumb_ = (pc & 1) != 0;
    ipsr_ = 0;
    control_ = 0;
    primask = basepri = faultmask = 0;
    event_register = false;
    excl_valid_ = false;
    pass_bp_ = 1;
    sleep_wfe_ = false;
}

void Cpu::configure(const Config& c) {
    ua_trap_ = c.unaligned_trap ? 3 : 0;
    div0_trap_ = c.div0_trap;
    user_stir_ = c.user_stir;
}

void Cpu::set_flash_timing(unsigned latency, bool prefetch) {
    if (latency == ws_ && prefetch == prefetch_) {
        return;
    }
    ws_ = latency;
    prefetch_ = prefetch;
    ws_line_ = prefetch ? latency : 0;
    // The flash instructions' cycles hold the wait states of their literals and lines: decoded
    // again as they next run.
    for (Op& o : flash_ops_) {
        if (o.kind != K::Breakpoint) o.kind = K::Undecoded;
    }
    for (Op& o : alias_ops_) {
        o.kind = K::Undecoded;
    }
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
    return (nf_ & 0x80000000U) | (zf_ == 0 ? 1U << 30 : 0U) | (cf_ << 29) | ((vf_ >> 31) << 28) |
           (q_ ? 1U << 27 : 0U) | ((it_ & 3U) << 25) |
           (static_cast<std::uint32_t>(it_ >> 2) << 10) | (thumb_ ? 1U << 24 : 0U) | ipsr_;
}

void Cpu::set_xpsr(std::uint32_t v) {
    nf_ = v & 0x80000000U;
    zf_ = (v >> 30) & 1 ? 0 : 1;
    cf_ = (v >> 29) & 1;
    vf_ = ((v >> 28) & 1) << 31;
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
    if (addr < kFlashSize && n <= kFlashSize - addr) {  // flash aliased at 0 (boot from flash)
        std::memcpy(out, flash_.data() + addr, n);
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
        } else if (x < kFlashSize && !alias_ops_.empty()) {
            alias_ops_[x / 2].kind = K::Undecoded;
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
    return alias_slot(pc);
}

Cpu::Op* Cpu::alias_slot(std::uint32_t pc) {
    if (pc >= kFlashSize) {
        return nullptr;
    }
    if (alias_ops_.empty()) {
        alias_ops_.resize(kFlashSize / 2);
    }
    return &alias_ops_[pc / 2];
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

void Cpu::raise(unsigned number, std::string what, std::uint32_t status,
                std::optional<std::uint32_t> address) {
    fault_.number = number;
    fault_.what = std::move(what);
    fault_.status = status;
    fault_.address = address;
    throw Raised{};
}

// No instruction can be fetched at pc: from an execute-never region a MemManage fault, from
// memory that is not there a BusFault.
void Cpu::fetch_fault(std::uint32_t pc) {
    if (execute_never(pc)) {
        raise(kMemManage,
              fmt::format("instruction fetch from execute-never 0x{:08X} (IACCVIOL)", pc),
              fault::IACCVIOL);
    }
    raise(kBusFault, fmt::format("instruction fetch from unmapped 0x{:08X} (IBUSERR)", pc),
          fault::IBUSERR);
}

// A bit-band alias word of SRAM: bit (addr >> 2) & 7 of byte (addr - alias) >> 5, read or
// written (a read-modify-write of that byte) in RAM.
bool Cpu::ram_bit_band(std::uint32_t addr, bool write, std::uint32_t& value) {
    const std::uint32_t off = addr - kSramAlias;
    const std::uint32_t byte = off >> 5;
    const unsigned bit = (off >> 2) & 7;
    if (byte >= kRamSize) {
        return false;
    }
    std::uint8_t& b = ram_[byte];
    if (!write) {
        value = (b >> bit) & 1U;
        return true;
    }
    b = static_cast<std::uint8_t>((value & 1) ? (b | (1U << bit)) : (b & ~(1U << bit)));
    drop_ram_code(byte, 1);
    return true;
}

// The slow path of a load: an unaligned access that traps, the boot alias, the bit-band
// aliases, the private peripheral bus (privileged only), the bus to the chip; anything else is
// a precise BusFault with its address in BFAR.
std::uint32_t Cpu::load_slow(std::uint32_t addr, unsigned size, std::uint64_t cycle) {
    if (ua_trap_ != 0 && (addr & (size - 1)) != 0) {
        raise(kUsageFault,
              fmt::format("unaligned read of {} bytes at 0x{:08X} (UNALIGNED)", size, addr),
              fault::UNALIGNED);
    }
    std::uint32_t v = 0;
    if (addr < kFlashSize && size <= kFlashSize - addr) {
        std::memcpy(&v, flash_.data() + addr, size);
        return v;
    }
    if (addr - kSramAlias < kAliasSize) {
        if (ram_bit_band(addr, false, v)) return v;
    } else if (addr - kPeriphAlias < kAliasSize) {
        const std::uint32_t off = addr - kPeriphAlias;
        if (bus_.bit_band(kPeriphBitBand + (off >> 5), (off >> 2) & 7, false, v, cycle)) return v;
    } else if (addr - kPpb < kPpbSize && !privileged()) {
        raise(kBusFault,
              fmt::format("unprivileged read of 0x{:08X}, {} bytes: the private peripheral bus "
                          "is for privileged code",
                          addr, size),
              fault::PRECISERR | fault::BFARVALID, addr);
    } else {
        const bool inside = addr - kFlashBase < kFlashSize || addr - kRamBase < kRamSize;
        if (!inside && bus_.read(addr, size, cycle, v)) return v;
    }
    raise(kBusFault, fmt::format("read of unmapped 0x{:08X}, {} bytes", addr, size),
          fault::PRECISERR | fault::BFARVALID, addr);
}

// The slow path of a store. A store that finds no memory was buffered (the regions below the
// private peripheral bus are bufferable): an imprecise BusFault once the instruction is done.
// The private peripheral bus is strongly ordered: an unprivileged store there (NVIC_STIR with
// CCR.USERSETMPEND aside) is a precise BusFault.
void Cpu::store_slow(std::uint32_t addr, unsigned size, std::uint32_t value, std::uint64_t cycle) {
    if (ua_trap_ != 0 && (addr & (size - 1)) != 0) {
        raise(kUsageFault,
              fmt::format("unaligned write of {} bytes at 0x{:08X} (UNALIGNED)", size, addr),
              fault::UNALIGNED);
    }
    if (addr - kSramAlias < kAliasSize) {
        if (ram_bit_band(addr, true, value)) return;
    } else if (addr - kPeriphAlias < kAliasSize) {
        const std::uint32_t off = addr - kPeriphAlias;
        if (bus_.bit_band(kPeriphBitBand + (off >> 5), (off >> 2) & 7, true, value, cycle)) return;
    } else if (addr - kPpb < kPpbSize) {
        if (!privileged() && !(addr == kStir && user_stir_)) {
            raise(kBusFault,
                  fmt::format("unprivileged write to 0x{:08X}, {} bytes: the private peripheral "
                              "bus is for privileged code",
                              addr, size),
                  fault::PRECISERR | fault::BFARVALID, addr);
        }
        if (bus_.write(addr, size, value, cycle)) return;
        raise(kBusFault, fmt::format("write to unmapped 0x{:08X}, {} bytes", addr, size),
              fault::PRECISERR | fault::BFARVALID, addr);
    } else {
        const bool inside =
            addr - kFlashBase < kFlashSize || addr - kRamBase < kRamSize || addr < kFlashSize;
        if (!inside && bus_.write(addr, size, value, cycle)) return;
    }
    bus_.imprecise_fault(addr, size, cycle);
}

// ---- The loop ----------------------------------------------------------------------------------

Cpu::Exit Cpu::run() {
    return watches_.empty() ? loop<false>() : loop<false, true>();
}

Cpu::Exit Cpu::step() {
    return watches_.empty() ? loop<true>() : loop<true, true>();
}

// One function holds the whole loop, so that PC, the cycle count and the instruction count stay
// in host registers; every operation is a case of one switch. An instruction's cycles are added
// when it completes: while it runs, cyc is the cycle it started at.
template <bool kSingle, bool kWatch>
Cpu::Exit Cpu::loop() {
    std::uint32_t pc = pc_;
    std::uint64_t cyc = cycles_;
    std::uint64_t ins = insns_;
    const std::uint64_t first = ins;
    const Op* op = nullptr;
    Op* slotp = nullptr;
    Op scratch;
    std::uint8_t it_start = 0;      // ITSTATE before the running instruction, if in IT
    std::uint64_t it_insn = ~0ULL;  // ins when that instruction started
    unsigned ici = 0;               // an LDM/STM goes on from this register

    std::uint8_t* const ram = ram_.data();
    const std::uint8_t* const flash = flash_.data();
    std::uint8_t* const ram_code = ram_code_.data();

#define SYNC() (pc_ = pc, cycles_ = cyc, insns_ = ins)

    // ---- memory, with flash and RAM on the fast path
    auto slow_load = [&](std::uint32_t a, unsigned size) {
        SYNC();
        return load_slow(a, size, cyc);
    };
    auto slow_store = [&](std::uint32_t a, unsigned size, std::uint32_t v) {
        SYNC();
        store_slow(a, size, v, cyc);
    };
    // An unaligned access with CCR.UNALIGN_TRP set leaves the fast paths (mis is then at least
    // 2^29, past any offset) for the slow one, which faults. A data read of flash waits its wait
    // states.
    auto ld32 = [&](std::uint32_t a) -> std::uint32_t {
        if constexpr (kWatch) note_access(a, 4, false);
        std::uint32_t v;
        const std::uint32_t mis = (a & ua_trap_) << 29;
        if (((a - kRamBase) | mis) <= kRamSize - 4) {
            std::memcpy(&v, ram + (a - kRamBase), 4);
            return v;
        }
        if (((a - kFlashBase) | mis) <= kFlashSize - 4) {
            std::memcpy(&v, flash + (a - kFlashBase), 4);
            cyc += ws_;
            return v;
        }
        return slow_load(a, 4);
    };
    auto ld16 = [&](std::uint32_t a) -> std::uint32_t {
        if constexpr (kWatch) note_access(a, 2, false);
        std::uint16_t v;
        const std::uint32_t mis = (a & ua_trap_ & 1) << 29;
        if (((a - kRamBase) | mis) <= kRamSize - 2) {
            std::memcpy(&v, ram + (a - kRamBase), 2);
            return v;
        }
        if (((a - kFlashBase) | mis) <= kFlashSize - 2) {
            std::memcpy(&v, flash + (a - kFlashBase), 2);
            cyc += ws_;
            return v;
        }
        return slow_load(a, 2) & 0xFFFF;
    };
    auto ld8 = [&](std::uint32_t a) -> std::uint32_t {
        if constexpr (kWatch) note_access(a, 1, false);
        if (a - kRamBase < kRamSize) {
            return ram[a - kRamBase];
        }
        if (a - kFlashBase < kFlashSize) {
            cyc += ws_;
            return flash[a - kFlashBase];
        }
        return slow_load(a, 1) & 0xFF;
    };
    auto st32 = [&](std::uint32_t a, std::uint32_t v) {
        if constexpr (kWatch) note_access(a, 4, true);
        const std::uint32_t off = (a - kRamBase) | ((a & ua_trap_) << 29);
        if (off <= kRamSize - 4) {
            std::memcpy(ram + off, &v, 4);
            if ((ram_code[off >> kRamCodeShift] | ram_code[(off + 3) >> kRamCodeShift]) != 0)
                [[unlikely]] {
                drop_ram_code(off, 4);
            }
            return;
        }
        slow_store(a, 4, v);
    };
    auto st16 = [&](std::uint32_t a, std::uint32_t v) {
        if constexpr (kWatch) note_access(a, 2, true);
        const std::uint32_t off = (a - kRamBase) | ((a & ua_trap_ & 1) << 29);
        if (off <= kRamSize - 2) {
            const auto h = static_cast<std::uint16_t>(v);
            std::memcpy(ram + off, &h, 2);
            if ((ram_code[off >> kRamCodeShift] | ram_code[(off + 1) >> kRamCodeShift]) != 0)
                [[unlikely]] {
                drop_ram_code(off, 2);
            }
            return;
        }
        slow_store(a, 2, v & 0xFFFF);
    };
    auto st8 = [&](std::uint32_t a, std::uint32_t v) {
        if constexpr (kWatch) note_access(a, 1, true);
        const std::uint32_t off = a - kRamBase;
        if (off < kRamSize) {
            ram[off] = static_cast<std::uint8_t>(v);
            if (ram_code[off >> kRamCodeShift] != 0) [[unlikely]] {
                drop_ram_code(off, 1);
            }
            return;
        }
        slow_store(a, 1, v & 0xFF);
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
                  fmt::format("unaligned access of {} bytes at 0x{:08X} (UNALIGNED)", size, a),
                  fault::UNALIGNED);
        }
    };

    // ---- flags
    auto cond = [&](unsigned c) -> bool {
        const unsigned f = ((nf_ >> 31) << 3) | (zf_ == 0 ? 4U : 0U) | (cf_ << 1) | (vf_ >> 31);
        return ((kCond[c] >> f) & 1) != 0;
    };
    auto adds = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t r = a + b;
        cf_ = r < a ? 1 : 0;
        vf_ = (a ^ r) & (b ^ r);
        nf_ = zf_ = r;
        return r;
    };
    auto subs = [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t r = a - b;
        cf_ = a >= b ? 1 : 0;
        vf_ = (a ^ b) & (a ^ r);
        nf_ = zf_ = r;
        return r;
    };
    auto adcs = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const std::uint64_t s = static_cast<std::uint64_t>(a) + b + c;
        const auto r = static_cast<std::uint32_t>(s);
        cf_ = static_cast<std::uint32_t>(s >> 32);
        vf_ = (a ^ r) & (b ^ r);
        nf_ = zf_ = r;
        return r;
    };

    // Fill the slot of the instruction at pc (fetched for the first time, or dropped).
    auto fill = [&](Op* s) {
        Op d = decode_at(pc);
        const std::uint32_t off = pc - kRamBase;
        if (pc - kFlashBase < kFlashSize) {
            if (bp_flash_[(pc - kFlashBase) / 2] != 0) d.kind = K::Breakpoint;
        } else if (off < kRamSize) {
            if (bp_ram_[off / 2] != 0) d.kind = K::Breakpoint;
            ram_code[off >> kRamCodeShift] = 1;
            ram_code[std::min(off + d.size - 1, kRamSize - 1) >> kRamCodeShift] = 1;
        }
        *s = d;
    };

#define O (*op)
#define DONE()         \
    do {               \
        pc += O.size;  \
        cyc += O.cost; \
        ++ins;         \
        goto next;     \
    } while (0)
#define BRANCH(target)                          \
    do {                                        \
        pc = (target);                          \
        cyc += O.cost + kRefill + fetch_ws(pc); \
        ++ins;                                  \
        goto next;                              \
    } while (0)
// A branch that may change state (BX, BLX, POP/LDM/LDR into PC): EXC_RETURN, or T = 0.
#define INTERWORK(target)                                                                  \
    do {                                                                                   \
        const std::uint32_t t_ = (target);                                                 \
        cyc += O.cost + kRefill;                                                           \
        ++ins;                                                                             \
        if ((t_ & 0xF0000000U) == 0xF0000000U) {                                           \
            exc_return_ = t_;                                                              \
            pc = t_ & ~1U;                                                                 \
            SYNC();                                                                        \
            return Exit::ExcReturn;                                                        \
        }                                                                                  \
        pc = t_ & ~1U;                                                                     \
        cyc += fetch_ws(pc);                                                               \
        if ((t_ & 1) == 0) {                                                               \
            thumb_ = false;                                                                \
            SYNC();                                                                        \
            fault_ = {kUsageFault, pc, "branch to an address with bit 0 clear (INVSTATE)", \
                      fault::INVSTATE, std::nullopt};                                      \
            return Exit::Fault;                                                            \
        }                                                                                  \
        goto next;                                                                         \
    } while (0)
#define FLAGS (O.f & cpu::kSetFlags)

    try {
        for (;;) {
        next:
            if constexpr (kSingle) {
                if (ins != first) {
                    SYNC();
                    return Exit::Step;
                }
            } else {
                if (cyc >= horizon) [[unlikely]] {
                    SYNC();
                    return Exit::Horizon;
                }
            }
            if (pc - kFlashBase < kFlashSize) [[likely]] {
                slotp = &flash_ops_[(pc - kFlashBase) >> 1];
            } else if (pc - kRamBase < kRamSize) {
                slotp = &ram_ops_[(pc - kRamBase) >> 1];
            } else {
                slotp = alias_slot(pc);
            }
            op = slotp != nullptr ? slotp : &kFetchFault;
            r_[15] = pc + 4;
            if (it_ != 0) [[unlikely]] {
                goto it_path;
            }

        dispatch:
            switch (O.kind) {
                case K::Undecoded:
                    fill(slotp);
                    if (it_ != 0) goto it_path;
                    goto dispatch;
                case K::Breakpoint:
                    if (!kSingle && pass_bp_ != pc) {
                        SYNC();
                        return Exit::Breakpoint;
                    }
                    pass_bp_ = 1;
                    scratch = decode_at(pc);
                    op = &scratch;
                    goto dispatch;
                case K::FetchFault:
                    fetch_fault(pc);

                    // ---- data processing, immediate
#define LOGIC_I(expr)                                 \
    {                                                 \
        const std::uint32_t a = r_[O.rn];             \
        (void)a;                                      \
        const std::uint32_t res = (expr);             \
        if (O.kind != K::TstI && O.kind != K::TeqI) { \
            r_[O.rd] = res;                           \
        }                                             \
        if (FLAGS) {                                  \
            nf_ = zf_ = res;                          \
            if (O.x) cf_ = O.imm >> 31;               \
        }                                             \
        DONE();                                       \
    }
                case K::AndI:
                    LOGIC_I(a & O.imm)
                case K::BicI:
                    LOGIC_I(a & ~O.imm)
                case K::OrrI:
                    LOGIC_I(a | O.imm)
                case K::OrnI:
                    LOGIC_I(a | ~O.imm)
                case K::EorI:
                    LOGIC_I(a ^ O.imm)
                case K::MovI:
                    r_[O.rd] = O.imm;
                    if (FLAGS) {
                        nf_ = zf_ = O.imm;
                        if (O.x) cf_ = O.imm >> 31;
                    }
                    DONE();
                case K::MvnI:
                    LOGIC_I(~O.imm)
                case K::TstI:
                    LOGIC_I(a & O.imm)
                case K::TeqI:
                    LOGIC_I(a ^ O.imm)
                case K::AddI:
                    r_[O.rd] = FLAGS ? adds(r_[O.rn], O.imm) : r_[O.rn] + O.imm;
                    DONE();
                case K::AdcI:
                    r_[O.rd] = FLAGS ? adcs(r_[O.rn], O.imm, cf_) : r_[O.rn] + O.imm + cf_;
                    DONE();
                case K::SbcI:
                    r_[O.rd] = FLAGS ? adcs(r_[O.rn], ~O.imm, cf_) : r_[O.rn] + ~O.imm + cf_;
                    DONE();
                case K::SubI:
                    r_[O.rd] = FLAGS ? subs(r_[O.rn], O.imm) : r_[O.rn] - O.imm;
                    DONE();
                case K::RsbI:
                    r_[O.rd] = FLAGS ? subs(O.imm, r_[O.rn]) : O.imm - r_[O.rn];
                    DONE();
                case K::CmpI:
                    subs(r_[O.rn], O.imm);
                    DONE();
                case K::CmnI:
                    adds(r_[O.rn], O.imm);
                    DONE();

                    // ---- data processing, register shifted by an immediate
#define LOGIC_R(expr)                                             \
    {                                                             \
        const Shifted s_ = shift_c(r_[O.rm], O.x, O.y, cf_ != 0); \
        const std::uint32_t b = s_.v;                             \
        const std::uint32_t a = r_[O.rn];                         \
        (void)a;                                                  \
        const std::uint32_t res = (expr);                         \
        if (O.kind != K::TstR && O.kind != K::TeqR) {             \
            r_[O.rd] = res;                                       \
        }                                                         \
        if (FLAGS) {                                              \
            nf_ = zf_ = res;                                      \
            cf_ = s_.c ? 1 : 0;                                   \
        }                                                         \
        DONE();                                                   \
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
                    if (O.y == 0) {
                        const std::uint32_t res = r_[O.rm];
                        r_[O.rd] = res;
                        if (FLAGS) nf_ = zf_ = res;
                        DONE();
                    }
                    LOGIC_R(b)
                case K::MvnR:
                    LOGIC_R(~b)
                case K::TstR:
                    LOGIC_R(a & b)
                case K::TeqR:
                    LOGIC_R(a ^ b)
#define OPERAND2() (O.y == 0 ? r_[O.rm] : shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v)
                case K::AddR: {
                    const std::uint32_t b = OPERAND2();
                    r_[O.rd] = FLAGS ? adds(r_[O.rn], b) : r_[O.rn] + b;
                    DONE();
                }
                case K::AdcR: {
                    const std::uint32_t b = OPERAND2();
                    r_[O.rd] = FLAGS ? adcs(r_[O.rn], b, cf_) : r_[O.rn] + b + cf_;
                    DONE();
                }
                case K::SbcR: {
                    const std::uint32_t b = OPERAND2();
                    r_[O.rd] = FLAGS ? adcs(r_[O.rn], ~b, cf_) : r_[O.rn] + ~b + cf_;
                    DONE();
                }
                case K::SubR: {
                    const std::uint32_t b = OPERAND2();
                    r_[O.rd] = FLAGS ? subs(r_[O.rn], b) : r_[O.rn] - b;
                    DONE();
                }
                case K::RsbR: {
                    const std::uint32_t b = OPERAND2();
                    r_[O.rd] = FLAGS ? subs(b, r_[O.rn]) : b - r_[O.rn];
                    DONE();
                }
                case K::CmpR:
                    subs(r_[O.rn], OPERAND2());
                    DONE();
                case K::CmnR:
                    adds(r_[O.rn], OPERAND2());
                    DONE();
                case K::ShiftR: {
                    const Shifted s = shift_c(r_[O.rn], O.x, r_[O.rm] & 0xFF, cf_ != 0);
                    r_[O.rd] = s.v;
                    if (FLAGS) {
                        nf_ = zf_ = s.v;
                        cf_ = s.c ? 1 : 0;
                    }
                    DONE();
                }
                case K::AluPc: {
                    const std::uint32_t res = O.x == 0 ? r_[15] + r_[O.rm] : r_[O.rm];
                    BRANCH(res & ~1U);
                }
                case K::Movt:
                    r_[O.rd] = (r_[O.rd] & 0xFFFF) | (O.imm << 16);
                    DONE();

                // ---- multiply, divide
                case K::Mul: {
                    const std::uint32_t res = r_[O.rn] * r_[O.rm];
                    r_[O.rd] = res;
                    if (FLAGS) nf_ = zf_ = res;
                    DONE();
                }
                case K::Mla:
                    r_[O.rd] = r_[O.rn] * r_[O.rm] + r_[O.ra];
                    DONE();
                case K::Mls:
                    r_[O.rd] = r_[O.ra] - r_[O.rn] * r_[O.rm];
                    DONE();
                case K::Smull:
                case K::Smlal: {
                    auto p = static_cast<std::uint64_t>(
                        static_cast<std::int64_t>(static_cast<std::int32_t>(r_[O.rn])) *
                        static_cast<std::int32_t>(r_[O.rm]));
                    if (O.kind == K::Smlal) {
                        p += (static_cast<std::uint64_t>(r_[O.rd]) << 32) | r_[O.ra];
                    }
                    r_[O.ra] = static_cast<std::uint32_t>(p);
                    r_[O.rd] = static_cast<std::uint32_t>(p >> 32);
                    DONE();
                }
                case K::Umull:
                case K::Umlal: {
                    std::uint64_t p = static_cast<std::uint64_t>(r_[O.rn]) * r_[O.rm];
                    if (O.kind == K::Umlal) {
                        p += (static_cast<std::uint64_t>(r_[O.rd]) << 32) | r_[O.ra];
                    }
                    r_[O.ra] = static_cast<std::uint32_t>(p);
                    r_[O.rd] = static_cast<std::uint32_t>(p >> 32);
                    DONE();
                }
                case K::Sdiv: {  // divide by zero gives 0 (CCR.DIV_0_TRP clear)
                    const auto a = static_cast<std::int32_t>(r_[O.rn]);
                    const auto b = static_cast<std::int32_t>(r_[O.rm]);
                    std::uint32_t res = 0;
                    if (b == -1) {
                        res = 0U - r_[O.rn];  // INT_MIN / -1 is INT_MIN
                    } else if (b != 0) {
                        res = static_cast<std::uint32_t>(a / b);
                    } else if (div0_trap_) {
                        raise(kUsageFault, "SDIV by zero with CCR.DIV_0_TRP set (DIVBYZERO)",
                              fault::DIVBYZERO);
                    }
                    r_[O.rd] = res;
                    DONE();
                }
                case K::Udiv:
                    if (r_[O.rm] == 0) {
                        if (div0_trap_) {
                            raise(kUsageFault, "UDIV by zero with CCR.DIV_0_TRP set (DIVBYZERO)",
                                  fault::DIVBYZERO);
                        }
                        r_[O.rd] = 0;
                        DONE();
                    }
                    r_[O.rd] = r_[O.rn] / r_[O.rm];
                    DONE();

                // ---- bit fields, saturation, bytes
                case K::Sbfx:
                    r_[O.rd] = static_cast<std::uint32_t>(
                        static_cast<std::int32_t>(r_[O.rn] << (32 - O.x - O.y)) >> (32 - O.y));
                    DONE();
                case K::Ubfx:
                    r_[O.rd] = (r_[O.rn] >> O.x) & (O.y == 32 ? ~0U : (1U << O.y) - 1);
                    DONE();
                case K::Bfi: {
                    const unsigned width = O.y - O.x + 1U;
                    const std::uint32_t mask = (width == 32 ? ~0U : (1U << width) - 1) << O.x;
                    const std::uint32_t src = O.rn == 15 ? 0 : r_[O.rn] << O.x;
                    r_[O.rd] = (r_[O.rd] & ~mask) | (src & mask);
                    DONE();
                }
                case K::Ssat: {
                    const auto v = static_cast<std::int64_t>(
                        static_cast<std::int32_t>(shift_c(r_[O.rn], O.x, O.y, cf_ != 0).v));
                    const std::int64_t hi = (std::int64_t{1} << (O.imm - 1)) - 1, lo = -hi - 1;
                    std::int64_t res = v;
                    if (v > hi || v < lo) {
                        res = v > hi ? hi : lo;
                        q_ = true;
                    }
                    r_[O.rd] = static_cast<std::uint32_t>(res);
                    DONE();
                }
                case K::Usat: {
                    const auto v = static_cast<std::int64_t>(
                        static_cast<std::int32_t>(shift_c(r_[O.rn], O.x, O.y, cf_ != 0).v));
                    const std::int64_t hi = (std::int64_t{1} << O.imm) - 1;
                    std::int64_t res = v;
                    if (v > hi || v < 0) {
                        res = v > hi ? hi : 0;
                        q_ = true;
                    }
                    r_[O.rd] = static_cast<std::uint32_t>(res);
                    DONE();
                }
                case K::Clz:
                    r_[O.rd] = static_cast<std::uint32_t>(std::countl_zero(r_[O.rm]));
                    DONE();
                case K::Rbit: {
                    std::uint32_t v = r_[O.rm], res = 0;
                    for (int i = 0; i < 32; ++i, v >>= 1) res = (res << 1) | (v & 1);
                    r_[O.rd] = res;
                    DONE();
                }
                case K::Rev:
                    r_[O.rd] = __builtin_bswap32(r_[O.rm]);
                    DONE();
                case K::Rev16: {
                    const std::uint32_t v = r_[O.rm];
                    r_[O.rd] = ((v & 0x00FF00FFU) << 8) | ((v >> 8) & 0x00FF00FFU);
                    DONE();
                }
                case K::Revsh: {
                    const std::uint32_t v = r_[O.rm];
                    r_[O.rd] = sx16(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
                    DONE();
                }
                case K::Sxtb:
                    r_[O.rd] = sx8(std::rotr(r_[O.rm], O.y));
                    DONE();
                case K::Sxth:
                    r_[O.rd] = sx16(std::rotr(r_[O.rm], O.y));
                    DONE();
                case K::Uxtb:
                    r_[O.rd] = std::rotr(r_[O.rm], O.y) & 0xFF;
                    DONE();
                case K::Uxth:
                    r_[O.rd] = std::rotr(r_[O.rm], O.y) & 0xFFFF;
                    DONE();

                // ---- loads and stores
                case K::LdrI:
                    r_[O.rd] = ld32(r_[O.rn] + O.imm);
                    DONE();
                case K::LdrhI:
                    r_[O.rd] = ld16(r_[O.rn] + O.imm);
                    DONE();
                case K::LdrbI:
                    r_[O.rd] = ld8(r_[O.rn] + O.imm);
                    DONE();
                case K::LdrshI:
                    r_[O.rd] = sx16(ld16(r_[O.rn] + O.imm));
                    DONE();
                case K::LdrsbI:
                    r_[O.rd] = sx8(ld8(r_[O.rn] + O.imm));
                    DONE();
                case K::StrI:
                    st32(r_[O.rn] + O.imm, r_[O.rd]);
                    DONE();
                case K::StrhI:
                    st16(r_[O.rn] + O.imm, r_[O.rd]);
                    DONE();
                case K::StrbI:
                    st8(r_[O.rn] + O.imm, r_[O.rd]);
                    DONE();
                case K::LdrR:
                    r_[O.rd] = ld32(r_[O.rn] + (r_[O.rm] << O.y));
                    DONE();
                case K::LdrhR:
                    r_[O.rd] = ld16(r_[O.rn] + (r_[O.rm] << O.y));
                    DONE();
                case K::LdrbR:
                    r_[O.rd] = ld8(r_[O.rn] + (r_[O.rm] << O.y));
                    DONE();
                case K::LdrshR:
                    r_[O.rd] = sx16(ld16(r_[O.rn] + (r_[O.rm] << O.y)));
                    DONE();
                case K::LdrsbR:
                    r_[O.rd] = sx8(ld8(r_[O.rn] + (r_[O.rm] << O.y)));
                    DONE();
                case K::StrR:
                    st32(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd]);
                    DONE();
                case K::StrhR:
                    st16(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd]);
                    DONE();
                case K::StrbR:
                    st8(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd]);
                    DONE();
                case K::LdGen: {
                    const std::uint32_t base = r_[O.rn];
                    const std::uint32_t off = (O.y & cpu::kRegOff) ? r_[O.rm] << O.ra : O.imm;
                    const std::uint32_t addr = (O.y & cpu::kIndex) ? base + off : base;
                    const std::uint32_t v = load(O.x, addr);
                    if (O.y & cpu::kWback) r_[O.rn] = base + off;
                    if (O.y & cpu::kToPc) INTERWORK(v);
                    r_[O.rd] = v;
                    DONE();
                }
                case K::StGen: {
                    const std::uint32_t base = r_[O.rn];
                    const std::uint32_t addr = (O.y & cpu::kIndex) ? base + O.imm : base;
                    store(O.x, addr, r_[O.rd]);
                    if (O.y & cpu::kWback) r_[O.rn] = base + O.imm;
                    DONE();
                }
                case K::LdAbs: {
                    const std::uint32_t v = load(O.x, O.imm);
                    if (O.y & cpu::kToPc) INTERWORK(v);
                    r_[O.rd] = v;
                    DONE();
                }
                case K::Ldrd:
                case K::Strd: {
                    const std::uint32_t base = (O.y & cpu::kAbs) ? 0 : r_[O.rn];
                    const std::uint32_t addr = (O.y & cpu::kIndex) ? base + O.imm : base;
                    aligned(addr, 4);
                    if constexpr (kWatch) note_access(addr, 8, O.kind == K::Strd);
                    if (O.kind == K::Ldrd) {
                        const std::uint32_t v1 = ld32(addr), v2 = ld32(addr + 4);
                        r_[O.rd] = v1;
                        r_[O.ra] = v2;
                    } else {
                        st32(addr, r_[O.rd]);
                        st32(addr + 4, r_[O.ra]);
                    }
                    if (O.y & cpu::kWback) r_[O.rn] = base + O.imm;
                    DONE();
                }
                case K::Ldrex: {
                    const std::uint32_t addr = r_[O.rn] + O.imm;
                    aligned(addr, 4);
                    r_[O.rd] = ld32(addr);
                    excl_valid_ = true;
                    excl_addr_ = addr;
                    DONE();
                }
                case K::Ldrexb:
                    excl_addr_ = r_[O.rn];
                    r_[O.rd] = ld8(excl_addr_);
                    excl_valid_ = true;
                    DONE();
                case K::Ldrexh:
                    excl_addr_ = r_[O.rn];
                    aligned(excl_addr_, 2);
                    r_[O.rd] = ld16(excl_addr_);
                    excl_valid_ = true;
                    DONE();
                case K::Strex:
                case K::Strexb:
                case K::Strexh: {
                    const std::uint32_t addr = r_[O.rn] + O.imm;
                    const unsigned size = O.kind == K::Strex ? 4 : O.kind == K::Strexh ? 2 : 1;
                    aligned(addr, size);
                    const bool ok = excl_valid_ && excl_addr_ == addr;
                    if (ok) {
                        store(size == 4 ? 0 : size == 2 ? 1 : 2, addr, r_[O.rd]);
                    }
                    r_[O.ra] = ok ? 0 : 1;
                    excl_valid_ = false;
                    DONE();
                }
                case K::Clrex:
                    excl_valid_ = false;
                    DONE();

                case K::Ldm:
                case K::Stm: {
                    const bool ld = O.kind == K::Ldm;
                    const std::uint32_t list = O.imm;
                    const std::uint32_t base = r_[O.rn];
                    const auto count = static_cast<unsigned>(std::popcount(list));
                    const std::uint32_t start = (O.y & cpu::kDecrement) ? base - 4 * count : base;
                    const bool base_loaded = ld && (list & (1U << O.rn)) != 0;
                    aligned(start, 4);
                    if constexpr (kWatch) note_access(start, 4 * count, !ld);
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
                    if (event > cyc && event <= cyc + left && it_insn != ins && !base_loaded) {
                        stop_at = static_cast<unsigned>(event - cyc - 1);
                    }
                    std::uint32_t new_pc = 0;
                    unsigned j = 0;
                    for (std::uint32_t rest = todo; rest != 0; rest &= rest - 1, ++j) {
                        const auto i = static_cast<unsigned>(std::countr_zero(rest));
                        if (j == stop_at) {
                            SYNC();
                            const std::uint64_t at = event;  // the bus moves event on
                            if (bus_.interrupt_at(at)) {
                                cyc = at;
                                // ICI: the next register; none when nothing was transferred
                                it_ = rest == list ? 0 : static_cast<std::uint8_t>(i << 4);
                                SYNC();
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
                    if ((O.y & cpu::kWback) && !base_loaded) {
                        r_[O.rn] = (O.y & cpu::kDecrement) ? base - 4 * count : base + 4 * count;
                    }
                    const unsigned skipped = count - left;
                    cyc -= skipped;
                    if (ld && (list & 0x8000U) != 0) {
                        INTERWORK(new_pc);
                    }
                    DONE();
                }
                case K::Tbb: {
                    const std::uint32_t off = ld8(r_[O.rn] + r_[O.rm]);
                    BRANCH(pc + 4 + 2 * off);
                }
                case K::Tbh: {
                    const std::uint32_t off = ld16(r_[O.rn] + (r_[O.rm] << 1));
                    BRANCH(pc + 4 + 2 * off);
                }

                // ---- branches
                case K::B:
                    BRANCH(O.imm);
                case K::Bcond:
                    if (cond(O.x)) BRANCH(O.imm);
                    DONE();
                case K::Cbz:
                    if (r_[O.rn] == 0) BRANCH(O.imm);
                    DONE();
                case K::Cbnz:
                    if (r_[O.rn] != 0) BRANCH(O.imm);
                    DONE();
                case K::Bl:
                    r_[14] = (pc + 4) | 1;
                    BRANCH(O.imm);
                case K::Bx:
                    INTERWORK(r_[O.rm]);
                case K::Blx: {
                    const std::uint32_t t = r_[O.rm];
                    r_[14] = (pc + 2) | 1;
                    INTERWORK(t);
                }
                case K::IdleBranch:
                    if constexpr (kSingle) {
                        BRANCH(pc);
                    } else {
                        SYNC();
                        return Exit::Idle;
                    }

                // ---- control
                case K::It:
                    it_ = static_cast<std::uint8_t>(O.imm);
                    DONE();
                case K::Nop:
                    DONE();
                case K::Wfe:
                    if (event_register) {
                        event_register = false;
                        DONE();
                    }
                    sleep_wfe_ = true;
                    pc += O.size;
                    cyc += O.cost;
                    ++ins;
                    SYNC();
                    return Exit::Sleep;
                case K::Wfi:
                    sleep_wfe_ = false;
                    pc += O.size;
                    cyc += O.cost;
                    ++ins;
                    SYNC();
                    return Exit::Sleep;
                case K::Sev:
                    event_register = true;
                    DONE();
                case K::Mrs: {
                    std::uint32_t v = 0;
                    const unsigned sysm = O.imm;
                    if (sysm < 8) {
                        if (sysm & 1) v |= ipsr_;
                        if ((sysm & 4) == 0) v |= xpsr() & 0xF8000000U;
                    } else if (sysm == 8) {
                        v = privileged() ? msp() : 0;  // unprivileged: reads as 0
                    } else if (sysm == 9) {
                        v = privileged() ? psp() : 0;
                    } else if (sysm == 16) {
                        v = primask & 1;
                    } else if (sysm == 17 || sysm == 18) {
                        v = basepri & 0xFF;
                    } else if (sysm == 19) {
                        v = faultmask & 1;
                    } else if (sysm == 20) {
                        v = control_ & (ipsr_ != 0 ? 1U : 3U);  // SPSEL reads 0 in handler mode
                    }
                    r_[O.rd] = v;
                    DONE();
                }
                case K::Msr: {
                    const std::uint32_t v = r_[O.rn];
                    const unsigned sysm = O.imm;
                    if (sysm < 8) {
                        if ((sysm & 4) == 0 && (O.x & 2) != 0) {
                            nf_ = v & 0x80000000U;
                            zf_ = (v >> 30) & 1 ? 0 : 1;
                            cf_ = (v >> 29) & 1;
                            vf_ = ((v >> 28) & 1) << 31;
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
                        if (O.y & 1) primask = O.x;
                        if (O.y & 2) {
                            if (O.x == 0 || (ipsr_ != 2 && ipsr_ != 3)) faultmask = O.x;
                        }
                        horizon = 0;
                    }
                    DONE();
                case K::Svc:
                    pc += O.size;
                    cyc += O.cost;
                    ++ins;
                    SYNC();
                    return Exit::Svc;
                case K::Bkpt:
                    raise(kHardFault, "BKPT instruction with no debugger (DEBUGEVT)",
                          fault::DEBUGEVT);
                case K::Undefined:
                    if (O.x == 1) {
                        raise(kUsageFault, "coprocessor instruction (NOCP)", fault::NOCP);
                    }
                    raise(kUsageFault, "undefined instruction (UNDEFINSTR)", fault::UNDEFINSTR);
                case K::Count:
                    break;
            }
            raise(kUsageFault, "undefined instruction (UNDEFINSTR)", fault::UNDEFINSTR);

        it_path:
            // Inside an IT block (ITSTATE bits 3:0 not 0), or an LDM/STM going on (ICI).
            if (O.kind == K::Undecoded) {
                fill(slotp);
            }
            if (O.kind == K::Breakpoint) {
                if (!kSingle && pass_bp_ != pc) {
                    SYNC();
                    return Exit::Breakpoint;
                }
                pass_bp_ = 1;
                scratch = decode_at(pc);
                op = &scratch;
            }
            if ((it_ & 0xF) == 0) {
                if (O.kind != K::Ldm && O.kind != K::Stm) {
                    it_ = 0;
                    raise(kUsageFault, "ICI state on an instruction other than LDM/STM (INVSTATE)",
                          fault::INVSTATE);
                }
                ici = it_ >> 4;
                it_ = 0;
                goto dispatch;
            }
            it_start = it_;
            it_insn = ins;
            {
                const bool pass = cond(it_ >> 4);
                it_ = (it_ & 7) == 0
                          ? 0
                          : static_cast<std::uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
                if (!pass) {
                    DONE();
                }
                if (O.f & cpu::kIt16) {
                    scratch = O;
                    scratch.f &= static_cast<std::uint8_t>(~cpu::kSetFlags);
                    op = &scratch;
                }
            }
            goto dispatch;
        }
    } catch (const Raised&) {
        SYNC();
        fault_.pc = pc;
        if (it_insn == ins) {
            it_ = it_start;  // the faulting instruction's own IT state is stacked
        }
        return Exit::Fault;
    } catch (const WatchStop&) {
        SYNC();  // not run: it runs when the debugger goes on
        if (it_insn == ins) {
            it_ = it_start;
        }
        return Exit::Horizon;
    } catch (...) {
        SYNC();
        if (it_insn == ins) {
            it_ = it_start;
        }
        throw;
    }
#undef SYNC
#undef O
#undef DONE
#undef BRANCH
#undef INTERWORK
#undef FLAGS
#undef LOGIC_I
#undef LOGIC_R
#undef OPERAND2
}

template Cpu::Exit Cpu::loop<false>();
template Cpu::Exit Cpu::loop<true>();
template Cpu::Exit Cpu::loop<false, true>();
template Cpu::Exit Cpu::loop<true, true>();

}  // namespace sim
