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
#include "exception_numbers.h"
#include "fault_status.h"
#include "memory_map.h"

namespace sim {

using cpu::K;

namespace {

constexpr unsigned kRefill = cycle_model::kRefill;
using chip::kBusFault, chip::kHardFault, chip::kMemManage, chip::kUsageFault;

// Bit-band: each bit of the first MiB of SRAM and of the peripherals has a word in an alias
// region, at alias + 32 * byte offset + 4 * bit.
constexpr std::uint32_t kSramAlias = 0x22000000;
constexpr std::uint32_t kPeriphBitBand = 0x40000000;
constexpr std::uint32_t kPeriphAlias = 0x42000000;
constexpr std::uint32_t kAliasSize = 0x02000000;
// The private peripheral bus, strongly ordered and for privileged code only (NVIC_STIR aside).
constexpr std::uint32_t kPpb = chip::map::kPpbBase;
constexpr std::uint32_t kPpbSize = chip::map::kPpbSize;
constexpr std::uint32_t kStir = chip::map::kStir;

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

// Arithmetic shift right by 1 to 31 (unsigned arithmetic: the sign copied into the top bits).
inline std::uint32_t asr(std::uint32_t v, unsigned n) {
    const std::uint32_t fill = (v >> 31) != 0 ? ~(~0U >> n) : 0U;
    return (v >> n) | fill;
}

// Shift_C of the architecture: type 0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX.
[[gnu::always_inline]] inline Shifted shift_c(std::uint32_t v, unsigned type, unsigned n, bool c) {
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
                return {asr(v, n), ((v >> (n - 1)) & 1) != 0};
            }
            return {asr(v, 31), (v >> 31) != 0};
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

// N and Z of a result: the result sign-extended (N is bit 63, Z is a low word of 0).
inline std::uint64_t nz_of(std::uint32_t r) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(r)));
}
// N and Z from xPSR bits 31 and 30, whatever they are (both set: bit 63 alone).
inline std::uint64_t nz_flags(std::uint32_t xpsr) {
    return ((xpsr & 0x80000000U) != 0 ? 1ULL << 63 : 0) | ((xpsr & 0x40000000U) != 0 ? 0 : 1);
}

inline std::uint32_t sx8(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v)));
}
inline std::uint32_t sx16(std::uint32_t v) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
}

}  // namespace

// ---- State -------------------------------------------------------------------------------------

Cpu::Cpu(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& ram, Bus& bus)
    : flash_(flash),
      ram_(ram),
      flash_ops_(kFlashSize / 2 + 1),
      ram_ops_(kRamSize / 2 + 1),
      ram_code_((kRamSize >> kRamCodeShift) + 1),
      bp_flash_(kFlashSize / 2),
      bp_ram_(kRamSize / 2),
      bus_(bus) {
    flash_.resize(kFlashSize, 0xFF);
    ram_.resize(kRamSize, 0);
    // Past the end of flash and of RAM, and anywhere else, a fetch faults.
    flash_ops_[kFlashSize / 2].kind = K::FetchFault;
    ram_ops_[kRamSize / 2].kind = K::FetchFault;
    fault_slot_.kind = K::FetchFault;
}

Cpu::~Cpu() = default;

void Cpu::reset(std::uint32_t sp, std::uint32_t pc) {
    std::fill(std::begin(r_), std::end(r_), 0U);
    r_[13] = sp & ~3U;
    r_[14] = 0xFFFFFFFF;
    pc_ = pc & ~1U;
    sp_other_ = 0;
    nz_ = 1;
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
    for (std::uint32_t i = 0; i < kFlashSize / 2; ++i) {
        if (flash_ops_[i].kind != K::Breakpoint) flash_ops_[i].kind = K::Undecoded;
    }
    for (std::uint32_t i = 0; !alias_ops_.empty() && i < kFlashSize / 2; ++i) {
        alias_ops_[i].kind = K::Undecoded;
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
    return (static_cast<std::uint32_t>(nz_ >> 63) << 31) |
           (static_cast<std::uint32_t>(nz_) == 0 ? 1U << 30 : 0U) | (cf_ << 29) |
           ((vf_ >> 31) << 28) | (q_ ? 1U << 27 : 0U) | ((it_ & 3U) << 25) |
           (static_cast<std::uint32_t>(it_ >> 2) << 10) | (thumb_ ? 1U << 24 : 0U) | ipsr_;
}

void Cpu::set_xpsr(std::uint32_t v) {
    nz_ = nz_flags(v);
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
    // A 32-bit instruction that starts 2 bytes before addr holds it too. Flash is dropped as
    // the boot alias shows it too.
    const std::uint64_t from = addr >= 2 ? (addr & ~1U) - 2U : 0;
    for (std::uint64_t a = from; a < std::uint64_t{addr} + n; a += 2) {
        const auto x = static_cast<std::uint32_t>(a);
        if (x - kFlashBase < kFlashSize) {
            flash_ops_[(x - kFlashBase) / 2].kind = K::Undecoded;
            if (!alias_ops_.empty()) alias_ops_[(x - kFlashBase) / 2].kind = K::Undecoded;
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

// Flash as the boot alias at 0 shows it: its own slots (one per halfword, and a last one that
// faults), made when code first runs there.
Cpu::Op* Cpu::alias_slot(std::uint32_t pc) {
    if (pc >= kFlashSize) {
        return &fault_slot_;
    }
    if (alias_ops_.empty()) {
        alias_ops_.resize(kFlashSize / 2 + 1);
        alias_ops_[kFlashSize / 2].kind = K::FetchFault;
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

// A fault unwinds out of the loop to here; the loop wrote its state back before raising it.
// A watchpoint hit unwinds the same way, before the access: the instruction has not run (it runs
// when the debugger goes on). While watchpoints are set, the loop is the variant that checks
// each data access; without any, the loop checks nothing.
Cpu::Exit Cpu::run() {
    try {
        return watches_.empty() ? loop<false>() : loop<false, true>();
    } catch (const Raised&) {
        return faulted();
    } catch (const WatchStop&) {
        return watch_stopped();
    }
}

Cpu::Exit Cpu::step() {
    try {
        return watches_.empty() ? loop<true>() : loop<true, true>();
    } catch (const Raised&) {
        return faulted();
    } catch (const WatchStop&) {
        return watch_stopped();
    }
}

Cpu::Exit Cpu::watch_stopped() {
    if (it_insn_ == insns_) {
        it_ = it_start_;
    }
    return Exit::Horizon;
}

Cpu::Exit Cpu::faulted() {
    fault_.pc = pc_;
    if (it_insn_ == insns_) {
        it_ = it_start_;  // the faulting instruction's own IT state is stacked
    }
    return Exit::Fault;
}

// One function holds the whole loop, so that PC, the cycle count and the instruction count stay
// in host registers. It is threaded code: each operation ends by jumping through a table straight
// to the next one's handler. Inside an IT block (and for an LDM/STM going on from its ICI state)
// a second table sends every operation through the IT path first, so the main path never tests
// the IT state. An instruction's cycles are added when it completes: while it runs, cyc is the
// cycle it started at, and pc its address.
// Label addresses and jumps to them are a GNU extension of g++; cppcheck, which has not got it,
// checks the code around them.
#ifdef __CPPCHECK__
#define SIM_ADDR(label) nullptr
#define SIM_JUMP(target) return Exit::Step
#else
#define SIM_ADDR(label) &&label
#define SIM_JUMP(target) goto*(target)  // NOLINT(bugprone-macro-parentheses): a statement
#endif

template <bool kSingle, bool kWatch>
Cpu::Exit Cpu::loop() {
    // The handler of each operation of the instruction table (thumb.def), indexed by kind.
    static const void* const kMain[] = {
#define SIM_OP(name) SIM_ADDR(L_##name),
#include "thumb.def"
#undef SIM_OP
    };
    static const void* const kIt[] = {
#define SIM_OP(name) SIM_ADDR(it_path),
#include "thumb.def"
#undef SIM_OP
    };
    static_assert(sizeof kMain / sizeof kMain[0] == static_cast<std::size_t>(K::Count));
    static_assert(sizeof kIt / sizeof kIt[0] == static_cast<std::size_t>(K::Count));

    const void* const* tbl = it_ != 0 ? kIt : kMain;
    std::uint32_t pc = pc_;
    std::uint64_t cyc = cycles_;
    std::uint64_t ins = insns_;
    const std::uint64_t first = ins;
    Op* slotp = slot(pc);  // the slot of the instruction at pc
    const Op* op = slotp;  // what runs: the slot, or a copy of it
    Op scratch;
    it_insn_ = ~0ULL;
    unsigned ici = 0;  // an LDM/STM goes on from this register

    std::uint8_t* const ram = ram_.data();
    const std::uint8_t* const flash = flash_.data();
    std::uint8_t* const ram_code = ram_code_.data();
    Op* const flash_ops = flash_ops_.data();
    Op* const ram_ops = ram_ops_.data();

#define SYNC() (pc_ = pc, cycles_ = cyc, insns_ = ins)

    auto slot_of = [flash_ops, ram_ops, this](std::uint32_t a) -> Op* {
        if (a - kFlashBase < kFlashSize) [[likely]] {
            return flash_ops + ((a - kFlashBase) >> 1);
        }
        if (a - kRamBase < kRamSize) {
            return ram_ops + ((a - kRamBase) >> 1);
        }
        return alias_slot(a);
    };

    // ---- memory, with flash and RAM on the fast path. The helpers take the loop's state (the
    // instruction's address, cycle and count) as values, to write it back before a slow path:
    // captured by reference, it would live in memory rather than in registers.
#define AT pc, cyc, ins
    using At = std::uint64_t;
    auto sync_at = [this](std::uint32_t p, At c, At n) {
        pc_ = p;
        cycles_ = c;
        insns_ = n;
    };
    // With watchpoints set, each access is checked against them before it is made (the loop's
    // state written back first: a hit abandons the instruction).
    auto watch = [&](std::uint32_t a, unsigned size, bool write, std::uint32_t p, At c, At n) {
        if constexpr (kWatch) {
            sync_at(p, c, n);
            note_access(a, size, write);
        }
    };
    // An unaligned access with CCR.UNALIGN_TRP set leaves the fast paths (mis is then at least
    // 2^29, past any offset) for the slow one, which faults. A data read of flash waits its wait
    // states: those helpers add them to cyc, the one part of the loop's state they change.
    auto ld32 = [=, this, &cyc](std::uint32_t a, std::uint32_t p, At c, At n) -> std::uint32_t {
        watch(a, 4, false, p, c, n);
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
        sync_at(p, c, n);
        return load_slow(a, 4, c);
    };
    auto ld16 = [=, this, &cyc](std::uint32_t a, std::uint32_t p, At c, At n) -> std::uint32_t {
        watch(a, 2, false, p, c, n);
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
        sync_at(p, c, n);
        return load_slow(a, 2, c) & 0xFFFF;
    };
    auto ld8 = [=, this, &cyc](std::uint32_t a, std::uint32_t p, At c, At n) -> std::uint32_t {
        watch(a, 1, false, p, c, n);
        if (a - kRamBase < kRamSize) {
            return ram[a - kRamBase];
        }
        if (a - kFlashBase < kFlashSize) {
            cyc += ws_;
            return flash[a - kFlashBase];
        }
        sync_at(p, c, n);
        return load_slow(a, 1, c) & 0xFF;
    };
    auto st32 = [=, this](std::uint32_t a, std::uint32_t v, std::uint32_t p, At c, At n) {
        watch(a, 4, true, p, c, n);
        const std::uint32_t off = (a - kRamBase) | ((a & ua_trap_) << 29);
        if (off <= kRamSize - 4) {
            std::memcpy(ram + off, &v, 4);
            if ((ram_code[off >> kRamCodeShift] | ram_code[(off + 3) >> kRamCodeShift]) != 0)
                [[unlikely]] {
                drop_ram_code(off, 4);
            }
            return;
        }
        sync_at(p, c, n);
        store_slow(a, 4, v, c);
    };
    auto st16 = [=, this](std::uint32_t a, std::uint32_t v, std::uint32_t p, At c, At n) {
        watch(a, 2, true, p, c, n);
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
        sync_at(p, c, n);
        store_slow(a, 2, v & 0xFFFF, c);
    };
    auto st8 = [=, this](std::uint32_t a, std::uint32_t v, std::uint32_t p, At c, At n) {
        watch(a, 1, true, p, c, n);
        const std::uint32_t off = a - kRamBase;
        if (off < kRamSize) {
            ram[off] = static_cast<std::uint8_t>(v);
            if (ram_code[off >> kRamCodeShift] != 0) [[unlikely]] {
                drop_ram_code(off, 1);
            }
            return;
        }
        sync_at(p, c, n);
        store_slow(a, 1, v & 0xFF, c);
    };
    auto load = [=](unsigned code, std::uint32_t a, std::uint32_t p, At c, At n) -> std::uint32_t {
        switch (code) {
            case 0:
                return ld32(a, p, c, n);
            case 1:
                return ld16(a, p, c, n);
            case 2:
                return ld8(a, p, c, n);
            case 3:
                return sx16(ld16(a, p, c, n));
            default:
                return sx8(ld8(a, p, c, n));
        }
    };
    auto store = [=](unsigned code, std::uint32_t a, std::uint32_t v, std::uint32_t p, At c, At n) {
        if (code == 0) {
            st32(a, v, p, c, n);
        } else if (code == 1) {
            st16(a, v, p, c, n);
        } else {
            st8(a, v, p, c, n);
        }
    };
    auto aligned = [=, this](std::uint32_t a, unsigned size, std::uint32_t p, At c, At n) {
        if ((a & (size - 1)) != 0) {
            sync_at(p, c, n);
            raise(kUsageFault,
                  fmt::format("unaligned access of {} bytes at 0x{:08X} (UNALIGNED)", size, a),
                  fault::UNALIGNED);
        }
    };

    // ---- flags
    auto cond = [this](unsigned c) -> bool {
        const unsigned f = static_cast<unsigned>(nz_ >> 63) << 3 |
                           (static_cast<std::uint32_t>(nz_) == 0 ? 4U : 0U) | (cf_ << 1) |
                           (vf_ >> 31);
        return ((kCond[c] >> f) & 1) != 0;
    };
    auto adds = [this](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t r = a + b;
        cf_ = r < a ? 1 : 0;
        vf_ = (a ^ r) & (b ^ r);
        nz_ = nz_of(r);
        return r;
    };
    auto subs = [this](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t r = a - b;
        cf_ = a >= b ? 1 : 0;
        vf_ = (a ^ b) & (a ^ r);
        nz_ = nz_of(r);
        return r;
    };
    auto adcs = [this](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const std::uint64_t s = static_cast<std::uint64_t>(a) + b + c;
        const auto r = static_cast<std::uint32_t>(s);
        cf_ = static_cast<std::uint32_t>(s >> 32);
        vf_ = (a ^ r) & (b ^ r);
        nz_ = nz_of(r);
        return r;
    };

    // UDIV and SDIV are interruptible on the Cortex-M3: an interrupt arriving while one runs
    // (after its first cycle, before its last) abandons it. The entry starts at the arrival, the
    // registers as they were and the divide's own address stacked, so that it runs again, whole,
    // after the return. Inside an IT block the frame holds the divide's own IT state. True when
    // the divide at p, started at cycle c, is abandoned (the state written back, cycles_ the
    // arrival).
    auto divide_abandoned = [this, sync_at](std::uint32_t p, At c, At n, unsigned cost) -> bool {
        for (std::uint64_t at = event; at > c && at < c + cost; at = event) {
            sync_at(p, c, n);
            if (bus_.interrupt_at(at)) {  // the bus moves event on
                if (it_insn_ == n) {
                    it_ = it_start_;
                }
                cycles_ = at;
                return true;
            }
            if (event <= at) {
                break;
            }
        }
        return false;
    };

    // Fill the slot of the instruction at pc (fetched for the first time, or dropped).
    auto fill = [=, this](Op* s, std::uint32_t at) {
        Op d = decode_at(at);
        const std::uint32_t off = at - kRamBase;
        if (at - kFlashBase < kFlashSize) {
            if (bp_flash_[(at - kFlashBase) / 2] != 0) d.kind = K::Breakpoint;
        } else if (off < kRamSize) {
            if (bp_ram_[off / 2] != 0) d.kind = K::Breakpoint;
            ram_code[off >> kRamCodeShift] = 1;
            ram_code[std::min(off + d.size - 1, kRamSize - 1) >> kRamCodeShift] = 1;
        }
        *s = d;
    };

#define O (*op)
#define KIND(o) static_cast<unsigned>((o).kind)
// The boundary before the next instruction: the horizon (or, stepping, the one instruction),
// then its operation.
#define NEXT()                       \
    do {                             \
        if constexpr (kSingle) {     \
            if (ins != first) {      \
                SYNC();              \
                return Exit::Step;   \
            }                        \
        } else if (cyc >= horizon) { \
            SYNC();                  \
            return Exit::Horizon;    \
        }                            \
        op = slotp;                  \
        SIM_JUMP(tbl[KIND(O)]);      \
    } while (0)
#define DONE()                \
    do {                      \
        pc += O.size;         \
        slotp += O.size >> 1; \
        cyc += O.cost;        \
        ++ins;                \
        NEXT();               \
    } while (0)
// A branch waits the flash's wait states of the non-sequential fetch at its target.
#define BRANCH(target)                          \
    do {                                        \
        pc = (target);                          \
        slotp = slot_of(pc);                    \
        cyc += O.cost + kRefill + fetch_ws(pc); \
        ++ins;                                  \
        NEXT();                                 \
    } while (0)
// A branch that may change state (BX, BLX, POP/LDM/LDR into PC): EXC_RETURN in handler mode
// (in thread mode 0xFxxxxxxx is an address like any other, in the execute-never region), or
// T = 0.
#define INTERWORK(target)                                                                  \
    do {                                                                                   \
        const std::uint32_t t_ = (target);                                                 \
        cyc += O.cost + kRefill;                                                           \
        ++ins;                                                                             \
        pc = t_ & ~1U;                                                                     \
        if ((t_ & 0xF0000000U) == 0xF0000000U && ipsr_ != 0) {                             \
            exc_return_ = t_;                                                              \
            SYNC();                                                                        \
            return Exit::ExcReturn;                                                        \
        }                                                                                  \
        cyc += fetch_ws(pc);                                                               \
        if ((t_ & 1) == 0) {                                                               \
            thumb_ = false;                                                                \
            SYNC();                                                                        \
            fault_ = {kUsageFault, pc, "branch to an address with bit 0 clear (INVSTATE)", \
                      fault::INVSTATE, std::nullopt};                                      \
            return Exit::Fault;                                                            \
        }                                                                                  \
        slotp = slot_of(pc);                                                               \
        NEXT();                                                                            \
    } while (0)
#define FLAGS (O.f & cpu::kSetFlags)
#define CASE(name) L_##name:

    NEXT();

    CASE(Undecoded) {
        fill(slotp, pc);
        op = slotp;
        SIM_JUMP(kMain[KIND(O)]);
    }
    CASE(Breakpoint) {
        if (!kSingle && pass_bp_ != pc) {
            SYNC();
            return Exit::Breakpoint;
        }
        pass_bp_ = 1;
        scratch = decode_at(pc);
        op = &scratch;
        SIM_JUMP(kMain[KIND(O)]);
    }
    CASE(FetchFault) {
        SYNC();
        fetch_fault(pc);
    }
    CASE(PcOperand) {
        r_[15] = pc + 4;
        SIM_JUMP(kMain[O.pad]);
    }

    // ---- data processing, immediate
#define LOGIC_I(expr, write)              \
    {                                     \
        const std::uint32_t a = r_[O.rn]; \
        (void)a;                          \
        const std::uint32_t res = (expr); \
        if (write) r_[O.rd] = res;        \
        if (FLAGS) {                      \
            nz_ = nz_of(res);             \
            if (O.x) cf_ = O.imm >> 31;   \
        }                                 \
        DONE();                           \
    }
    // clang-format off
    CASE(AndI) LOGIC_I(a & O.imm, true)
    CASE(BicI) LOGIC_I(a & ~O.imm, true)
    CASE(OrrI) LOGIC_I(a | O.imm, true)
    CASE(OrnI) LOGIC_I(a | ~O.imm, true)
    CASE(EorI) LOGIC_I(a ^ O.imm, true)
    CASE(MvnI) LOGIC_I(~O.imm, true)
    CASE(TstI) LOGIC_I(a & O.imm, false)
    CASE(TeqI) LOGIC_I(a ^ O.imm, false)
    CASE(MovI) {
        r_[O.rd] = O.imm;
        if (FLAGS) {
            nz_ = nz_of(O.imm);
            if (O.x) cf_ = O.imm >> 31;
        }
        DONE();
    }
    // clang-format on
    CASE(AddI) {
        r_[O.rd] = FLAGS ? adds(r_[O.rn], O.imm) : r_[O.rn] + O.imm;
        DONE();
    }
    CASE(AdcI) {
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], O.imm, cf_) : r_[O.rn] + O.imm + cf_;
        DONE();
    }
    CASE(SbcI) {
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], ~O.imm, cf_) : r_[O.rn] + ~O.imm + cf_;
        DONE();
    }
    CASE(SubI) {
        r_[O.rd] = FLAGS ? subs(r_[O.rn], O.imm) : r_[O.rn] - O.imm;
        DONE();
    }
    CASE(RsbI) {
        r_[O.rd] = FLAGS ? subs(O.imm, r_[O.rn]) : O.imm - r_[O.rn];
        DONE();
    }
    CASE(CmpI) {
        subs(r_[O.rn], O.imm);
        DONE();
    }
    CASE(CmnI) {
        adds(r_[O.rn], O.imm);
        DONE();
    }

    // ---- data processing, register shifted by an immediate
#define LOGIC_R(expr, write)                                      \
    {                                                             \
        const Shifted s_ = shift_c(r_[O.rm], O.x, O.y, cf_ != 0); \
        const std::uint32_t b = s_.v;                             \
        const std::uint32_t a = r_[O.rn];                         \
        (void)a;                                                  \
        const std::uint32_t res = (expr);                         \
        if (write) r_[O.rd] = res;                                \
        if (FLAGS) {                                              \
            nz_ = nz_of(res);                                     \
            cf_ = s_.c ? 1 : 0;                                   \
        }                                                         \
        DONE();                                                   \
    }
    // clang-format off
    CASE(AndR) LOGIC_R(a & b, true)
    CASE(BicR) LOGIC_R(a & ~b, true)
    CASE(OrrR) LOGIC_R(a | b, true)
    CASE(OrnR) LOGIC_R(a | ~b, true)
    CASE(EorR) LOGIC_R(a ^ b, true)
    CASE(MovR) LOGIC_R(b, true)
    CASE(MvnR) LOGIC_R(~b, true)
    CASE(TstR) LOGIC_R(a & b, false)
    CASE(TeqR) LOGIC_R(a ^ b, false)
    CASE(AddR) {
        const std::uint32_t b = shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v;
        r_[O.rd] = FLAGS ? adds(r_[O.rn], b) : r_[O.rn] + b;
        DONE();
    }
    // clang-format on
    CASE(AdcR) {
        const std::uint32_t b = shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v;
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], b, cf_) : r_[O.rn] + b + cf_;
        DONE();
    }
    CASE(SbcR) {
        const std::uint32_t b = shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v;
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], ~b, cf_) : r_[O.rn] + ~b + cf_;
        DONE();
    }
    CASE(SubR) {
        const std::uint32_t b = shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v;
        r_[O.rd] = FLAGS ? subs(r_[O.rn], b) : r_[O.rn] - b;
        DONE();
    }
    CASE(RsbR) {
        const std::uint32_t b = shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v;
        r_[O.rd] = FLAGS ? subs(b, r_[O.rn]) : b - r_[O.rn];
        DONE();
    }
    CASE(CmpR) {
        subs(r_[O.rn], shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v);
        DONE();
    }
    CASE(CmnR) {
        adds(r_[O.rn], shift_c(r_[O.rm], O.x, O.y, cf_ != 0).v);
        DONE();
    }

    // ---- data processing, register unshifted (C stays for the logical ones)
#define LOGIC_RR(expr, write)             \
    {                                     \
        const std::uint32_t a = r_[O.rn]; \
        const std::uint32_t b = r_[O.rm]; \
        (void)a;                          \
        const std::uint32_t res = (expr); \
        if (write) r_[O.rd] = res;        \
        if (FLAGS) nz_ = nz_of(res);      \
        DONE();                           \
    }
    // clang-format off
    CASE(AndRR) LOGIC_RR(a & b, true)
    CASE(OrrRR) LOGIC_RR(a | b, true)
    CASE(EorRR) LOGIC_RR(a ^ b, true)
    CASE(BicRR) LOGIC_RR(a & ~b, true)
    CASE(MvnRR) LOGIC_RR(~b, true)
    CASE(MovRR) LOGIC_RR(b, true)
    CASE(TstRR) LOGIC_RR(a & b, false)
    CASE(AddRR) {
        r_[O.rd] = FLAGS ? adds(r_[O.rn], r_[O.rm]) : r_[O.rn] + r_[O.rm];
        DONE();
    }
    // clang-format on
    CASE(AdcRR) {
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], r_[O.rm], cf_) : r_[O.rn] + r_[O.rm] + cf_;
        DONE();
    }
    CASE(SbcRR) {
        r_[O.rd] = FLAGS ? adcs(r_[O.rn], ~r_[O.rm], cf_) : r_[O.rn] + ~r_[O.rm] + cf_;
        DONE();
    }
    CASE(SubRR) {
        r_[O.rd] = FLAGS ? subs(r_[O.rn], r_[O.rm]) : r_[O.rn] - r_[O.rm];
        DONE();
    }
    CASE(CmpRR) {
        subs(r_[O.rn], r_[O.rm]);
        DONE();
    }
    CASE(CmnRR) {
        adds(r_[O.rn], r_[O.rm]);
        DONE();
    }
    CASE(LslI) {  // y is 1 to 31
        const std::uint32_t v = r_[O.rm];
        const std::uint32_t res = v << O.y;
        r_[O.rd] = res;
        if (FLAGS) {
            nz_ = nz_of(res);
            cf_ = (v >> (32 - O.y)) & 1;
        }
        DONE();
    }
    CASE(LsrI) {  // y is 1 to 32
        const std::uint32_t v = r_[O.rm];
        const std::uint32_t res = O.y == 32 ? 0 : v >> O.y;
        r_[O.rd] = res;
        if (FLAGS) {
            nz_ = nz_of(res);
            cf_ = (v >> (O.y - 1)) & 1;
        }
        DONE();
    }
    CASE(AsrI) {  // y is 1 to 32
        const std::uint32_t v = r_[O.rm];
        const std::uint32_t res = asr(v, O.y == 32 ? 31 : O.y);
        r_[O.rd] = res;
        if (FLAGS) {
            nz_ = nz_of(res);
            cf_ = (v >> (O.y - 1)) & 1;
        }
        DONE();
    }
    CASE(ShiftR) {
        const Shifted s = shift_c(r_[O.rn], O.x, r_[O.rm] & 0xFF, cf_ != 0);
        r_[O.rd] = s.v;
        if (FLAGS) {
            nz_ = nz_of(s.v);
            cf_ = s.c ? 1 : 0;
        }
        DONE();
    }
    CASE(AluPc) {
        const std::uint32_t res = O.x == 0 ? r_[15] + r_[O.rm] : r_[O.rm];
        BRANCH(res & ~1U);
    }
    CASE(Movt) {
        r_[O.rd] = (r_[O.rd] & 0xFFFF) | (O.imm << 16);
        DONE();
    }

    // ---- multiply, divide
    CASE(Mul) {
        const std::uint32_t res = r_[O.rn] * r_[O.rm];
        r_[O.rd] = res;
        if (FLAGS) nz_ = nz_of(res);
        DONE();
    }
    CASE(Mla) {
        r_[O.rd] = r_[O.rn] * r_[O.rm] + r_[O.ra];
        DONE();
    }
    CASE(Mls) {
        r_[O.rd] = r_[O.ra] - r_[O.rn] * r_[O.rm];
        DONE();
    }
    CASE(Smull)
    CASE(Smlal) {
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
    CASE(Umull)
    CASE(Umlal) {
        std::uint64_t p = static_cast<std::uint64_t>(r_[O.rn]) * r_[O.rm];
        if (O.kind == K::Umlal) {
            p += (static_cast<std::uint64_t>(r_[O.rd]) << 32) | r_[O.ra];
        }
        r_[O.ra] = static_cast<std::uint32_t>(p);
        r_[O.rd] = static_cast<std::uint32_t>(p >> 32);
        DONE();
    }
    CASE(Sdiv) {  // divide by zero gives 0 (CCR.DIV_0_TRP clear)
        if (r_[O.rm] == 0 && div0_trap_) {
            SYNC();
            raise(kUsageFault, "SDIV by zero with CCR.DIV_0_TRP set (DIVBYZERO)", fault::DIVBYZERO);
        }
        if (event > cyc && event < cyc + O.cost && divide_abandoned(pc, cyc, ins, O.cost))
            [[unlikely]] {
            return Exit::Horizon;
        }
        const auto a = static_cast<std::int32_t>(r_[O.rn]);
        const auto b = static_cast<std::int32_t>(r_[O.rm]);
        std::uint32_t res = 0;
        if (b == -1) {
            res = 0U - r_[O.rn];  // INT_MIN / -1 is INT_MIN
        } else if (b != 0) {
            res = static_cast<std::uint32_t>(a / b);
        }
        r_[O.rd] = res;
        DONE();
    }
    CASE(Udiv) {
        if (r_[O.rm] == 0 && div0_trap_) {
            SYNC();
            raise(kUsageFault, "UDIV by zero with CCR.DIV_0_TRP set (DIVBYZERO)", fault::DIVBYZERO);
        }
        if (event > cyc && event < cyc + O.cost && divide_abandoned(pc, cyc, ins, O.cost))
            [[unlikely]] {
            return Exit::Horizon;
        }
        r_[O.rd] = r_[O.rm] == 0 ? 0 : r_[O.rn] / r_[O.rm];
        DONE();
    }

    // ---- bit fields, saturation, bytes
    CASE(Sbfx) {
        // the field to the top, then back down with its sign (width 32: nothing to shift)
        const std::uint32_t top = r_[O.rn] << (32 - O.x - O.y);
        r_[O.rd] = O.y == 32 ? top : asr(top, 32U - O.y);
        DONE();
    }
    CASE(Ubfx) {
        r_[O.rd] = (r_[O.rn] >> O.x) & (O.y == 32 ? ~0U : (1U << O.y) - 1);
        DONE();
    }
    CASE(Bfi) {
        const unsigned width = O.y - O.x + 1U;
        const std::uint32_t mask = (width == 32 ? ~0U : (1U << width) - 1) << O.x;
        const std::uint32_t src = O.rn == 15 ? 0 : r_[O.rn] << O.x;
        r_[O.rd] = (r_[O.rd] & ~mask) | (src & mask);
        DONE();
    }
    CASE(Ssat) {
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
    CASE(Usat) {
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
    CASE(Clz) {
        r_[O.rd] = static_cast<std::uint32_t>(std::countl_zero(r_[O.rm]));
        DONE();
    }
    CASE(Rbit) {
        std::uint32_t v = r_[O.rm], res = 0;
        for (int i = 0; i < 32; ++i, v >>= 1) res = (res << 1) | (v & 1);
        r_[O.rd] = res;
        DONE();
    }
    CASE(Rev) {
        r_[O.rd] = __builtin_bswap32(r_[O.rm]);
        DONE();
    }
    CASE(Rev16) {
        const std::uint32_t v = r_[O.rm];
        r_[O.rd] = ((v & 0x00FF00FFU) << 8) | ((v >> 8) & 0x00FF00FFU);
        DONE();
    }
    CASE(Revsh) {
        const std::uint32_t v = r_[O.rm];
        r_[O.rd] = sx16(((v & 0xFF) << 8) | ((v >> 8) & 0xFF));
        DONE();
    }
    CASE(Sxtb) {
        r_[O.rd] = sx8(std::rotr(r_[O.rm], O.y));
        DONE();
    }
    CASE(Sxth) {
        r_[O.rd] = sx16(std::rotr(r_[O.rm], O.y));
        DONE();
    }
    CASE(Uxtb) {
        r_[O.rd] = std::rotr(r_[O.rm], O.y) & 0xFF;
        DONE();
    }
    CASE(Uxth) {
        r_[O.rd] = std::rotr(r_[O.rm], O.y) & 0xFFFF;
        DONE();
    }

    // ---- loads and stores
    CASE(LdrI) {
        r_[O.rd] = ld32(r_[O.rn] + O.imm, AT);
        DONE();
    }
    CASE(LdrhI) {
        r_[O.rd] = ld16(r_[O.rn] + O.imm, AT);
        DONE();
    }
    CASE(LdrbI) {
        r_[O.rd] = ld8(r_[O.rn] + O.imm, AT);
        DONE();
    }
    CASE(LdrshI) {
        r_[O.rd] = sx16(ld16(r_[O.rn] + O.imm, AT));
        DONE();
    }
    CASE(LdrsbI) {
        r_[O.rd] = sx8(ld8(r_[O.rn] + O.imm, AT));
        DONE();
    }
    CASE(StrI) {
        st32(r_[O.rn] + O.imm, r_[O.rd], AT);
        DONE();
    }
    CASE(StrhI) {
        st16(r_[O.rn] + O.imm, r_[O.rd], AT);
        DONE();
    }
    CASE(StrbI) {
        st8(r_[O.rn] + O.imm, r_[O.rd], AT);
        DONE();
    }
    CASE(LdrR) {
        r_[O.rd] = ld32(r_[O.rn] + (r_[O.rm] << O.y), AT);
        DONE();
    }
    CASE(LdrhR) {
        r_[O.rd] = ld16(r_[O.rn] + (r_[O.rm] << O.y), AT);
        DONE();
    }
    CASE(LdrbR) {
        r_[O.rd] = ld8(r_[O.rn] + (r_[O.rm] << O.y), AT);
        DONE();
    }
    CASE(LdrshR) {
        r_[O.rd] = sx16(ld16(r_[O.rn] + (r_[O.rm] << O.y), AT));
        DONE();
    }
    CASE(LdrsbR) {
        r_[O.rd] = sx8(ld8(r_[O.rn] + (r_[O.rm] << O.y), AT));
        DONE();
    }
    CASE(StrR) {
        st32(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd], AT);
        DONE();
    }
    CASE(StrhR) {
        st16(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd], AT);
        DONE();
    }
    CASE(StrbR) {
        st8(r_[O.rn] + (r_[O.rm] << O.y), r_[O.rd], AT);
        DONE();
    }
    CASE(LdGen) {
        const std::uint32_t base = r_[O.rn];
        const std::uint32_t off = (O.y & cpu::kRegOff) ? r_[O.rm] << O.ra : O.imm;
        const std::uint32_t addr = (O.y & cpu::kIndex) ? base + off : base;
        const std::uint32_t v = load(O.x, addr, AT);
        if (O.y & cpu::kWback) r_[O.rn] = base + off;
        if (O.y & cpu::kToPc) INTERWORK(v);
        r_[O.rd] = v;
        DONE();
    }
    CASE(StGen) {
        const std::uint32_t base = r_[O.rn];
        const std::uint32_t addr = (O.y & cpu::kIndex) ? base + O.imm : base;
        store(O.x, addr, r_[O.rd], AT);
        if (O.y & cpu::kWback) r_[O.rn] = base + O.imm;
        DONE();
    }
    CASE(LdAbs) {
        const std::uint32_t v = load(O.x, O.imm, AT);
        if (O.y & cpu::kToPc) INTERWORK(v);
        r_[O.rd] = v;
        DONE();
    }
    CASE(Ldrd)
    CASE(Strd) {
        const std::uint32_t base = (O.y & cpu::kAbs) ? 0 : r_[O.rn];
        const std::uint32_t addr = (O.y & cpu::kIndex) ? base + O.imm : base;
        aligned(addr, 4, AT);
        watch(addr, 8, O.kind == K::Strd, AT);
        if (O.kind == K::Ldrd) {
            const std::uint32_t v1 = ld32(addr, AT), v2 = ld32(addr + 4, AT);
            r_[O.rd] = v1;
            r_[O.ra] = v2;
        } else {
            st32(addr, r_[O.rd], AT);
            st32(addr + 4, r_[O.ra], AT);
        }
        if (O.y & cpu::kWback) r_[O.rn] = base + O.imm;
        DONE();
    }
    CASE(Ldrex) {
        const std::uint32_t addr = r_[O.rn] + O.imm;
        aligned(addr, 4, AT);
        r_[O.rd] = ld32(addr, AT);
        excl_valid_ = true;
        excl_addr_ = addr;
        DONE();
    }
    CASE(Ldrexb) {
        excl_addr_ = r_[O.rn];
        r_[O.rd] = ld8(excl_addr_, AT);
        excl_valid_ = true;
        DONE();
    }
    CASE(Ldrexh) {
        excl_addr_ = r_[O.rn];
        aligned(excl_addr_, 2, AT);
        r_[O.rd] = ld16(excl_addr_, AT);
        excl_valid_ = true;
        DONE();
    }
    CASE(Strex)
    CASE(Strexb)
    CASE(Strexh) {
        const std::uint32_t addr = r_[O.rn] + O.imm;
        const unsigned size = O.kind == K::Strex ? 4 : O.kind == K::Strexh ? 2 : 1;
        aligned(addr, size, AT);
        const bool ok = excl_valid_ && excl_addr_ == addr;
        if (ok) {
            store(size == 4 ? 0 : size == 2 ? 1 : 2, addr, r_[O.rd], AT);
        }
        r_[O.ra] = ok ? 0 : 1;
        excl_valid_ = false;
        DONE();
    }
    CASE(Clrex) {
        excl_valid_ = false;
        DONE();
    }

    CASE(Ldm)
    CASE(Stm) {
        const bool ld = O.kind == K::Ldm;
        const std::uint32_t list = O.imm;
        const std::uint32_t base = r_[O.rn];
        const auto count = static_cast<unsigned>(std::popcount(list));
        const std::uint32_t start = (O.y & cpu::kDecrement) ? base - 4 * count : base;
        const bool base_loaded = ld && (list & (1U << O.rn)) != 0;
        aligned(start, 4, AT);
        watch(start, 4 * count, !ld, AT);
        std::uint32_t addr = start, todo = list;
        if (ici != 0) {  // goes on from register ici: those below it are done
            const std::uint32_t done = list & ((1U << ici) - 1);
            addr += 4U * static_cast<unsigned>(std::popcount(done));
            todo &= ~done;
            ici = 0;
        }
        const auto left = static_cast<unsigned>(std::popcount(todo));
        // An interrupt arriving within the transfers (not in an IT block, not an LDM that
        // loads its own base) interrupts the instruction there.
        unsigned stop_at = ~0U;
        if (event > cyc && event <= cyc + left && it_insn_ != ins && !base_loaded) {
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
                const std::uint32_t v = ld32(addr, AT);
                if (i == 15) {
                    new_pc = v;
                } else {
                    r_[i] = v;
                }
            } else {
                st32(addr, r_[i], AT);
            }
            addr += 4;
        }
        if ((O.y & cpu::kWback) && !base_loaded) {
            r_[O.rn] = (O.y & cpu::kDecrement) ? base - 4 * count : base + 4 * count;
        }
        cyc -= count - left;  // what an earlier part of the instruction already charged
        if (ld && (list & 0x8000U) != 0) {
            INTERWORK(new_pc);
        }
        DONE();
    }
    CASE(Tbb) {
        const std::uint32_t off = ld8(r_[O.rn] + r_[O.rm], AT);
        BRANCH(pc + 4 + 2 * off);
    }
    CASE(Tbh) {
        const std::uint32_t off = ld16(r_[O.rn] + (r_[O.rm] << 1), AT);
        BRANCH(pc + 4 + 2 * off);
    }

    // ---- branches
    CASE(B) {
        BRANCH(O.imm);
    }
    CASE(Bcond) {
        if (cond(O.x)) BRANCH(O.imm);
        DONE();
    }
    CASE(Cbz) {
        if (r_[O.rn] == 0) BRANCH(O.imm);
        DONE();
    }
    CASE(Cbnz) {
        if (r_[O.rn] != 0) BRANCH(O.imm);
        DONE();
    }
    CASE(Bl) {
        r_[14] = (pc + 4) | 1;
        BRANCH(O.imm);
    }
    CASE(Bx) {
        INTERWORK(r_[O.rm]);
    }
    CASE(Blx) {
        const std::uint32_t t = r_[O.rm];
        r_[14] = (pc + 2) | 1;
        INTERWORK(t);
    }
    CASE(IdleBranch) {
        if constexpr (kSingle) {
            BRANCH(pc);
        } else {
            SYNC();
            return Exit::Idle;
        }
    }

    // ---- control
    CASE(It) {
        it_ = static_cast<std::uint8_t>(O.imm);
        tbl = kIt;
        DONE();
    }
    CASE(Nop) {
        DONE();
    }
    CASE(Wfe) {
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
    }
    CASE(Wfi) {
        sleep_wfe_ = false;
        pc += O.size;
        cyc += O.cost;
        ++ins;
        SYNC();
        return Exit::Sleep;
    }
    CASE(Sev) {
        event_register = true;
        DONE();
    }
    CASE(Mrs) {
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
    CASE(Msr) {
        const std::uint32_t v = r_[O.rn];
        const unsigned sysm = O.imm;
        if (sysm < 8) {
            if ((sysm & 4) == 0 && (O.x & 2) != 0) {
                nz_ = nz_flags(v);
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
    CASE(Cps) {
        if (privileged()) {
            if (O.y & 1) primask = O.x;
            if (O.y & 2) {
                if (O.x == 0 || (ipsr_ != 2 && ipsr_ != 3)) faultmask = O.x;
            }
            horizon = 0;
        }
        DONE();
    }
    CASE(Svc) {
        pc += O.size;
        cyc += O.cost;
        ++ins;
        SYNC();
        return Exit::Svc;
    }
    CASE(Bkpt) {
        if (semihosting && O.imm == 0xAB) [[unlikely]] {
            pc += O.size;
            cyc += O.cost;
            ++ins;
            SYNC();
            return Exit::Semihost;
        }
        SYNC();
        raise(kHardFault, "BKPT instruction with no debugger (DEBUGEVT)", fault::DEBUGEVT);
    }
    CASE(Undefined) {
        SYNC();
        if (O.x == 1) {
            raise(kUsageFault, "coprocessor instruction (NOCP)", fault::NOCP);
        }
        raise(kUsageFault, "undefined instruction (UNDEFINSTR)", fault::UNDEFINSTR);
    }

it_path:
    // Inside an IT block (ITSTATE bits 3:0 not 0), or an LDM/STM going on (ICI).
    if (O.kind == K::Undecoded) {
        fill(slotp, pc);
        op = slotp;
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
    // Nothing to fetch: the fault comes whatever the IT condition, since the instruction (and
    // so its length) is not known. The sentinel slot past the end of flash, RAM and the boot
    // alias, and the slot of every other address, are never stepped over.
    if (O.kind == K::FetchFault) {
        SYNC();
        fetch_fault(pc);
    }
    if ((it_ & 0xF) == 0) {
        if (O.kind != K::Ldm && O.kind != K::Stm) {
            it_ = 0;
            tbl = kMain;
            SYNC();
            raise(kUsageFault, "ICI state on an instruction other than LDM/STM (INVSTATE)",
                  fault::INVSTATE);
        }
        ici = it_ >> 4;
        it_ = 0;
        tbl = kMain;
        SIM_JUMP(kMain[KIND(O)]);
    }
    it_start_ = it_;
    it_insn_ = ins;
    {
        const bool pass = cond(it_ >> 4);
        it_ = (it_ & 7) == 0 ? 0 : static_cast<std::uint8_t>((it_ & 0xE0) | ((it_ << 1) & 0x1F));
        if (it_ == 0) {
            tbl = kMain;
        }
        if (!pass) {
            DONE();
        }
        if (O.f & cpu::kIt16) {
            scratch = O;
            scratch.f &= static_cast<std::uint8_t>(~cpu::kSetFlags);
            op = &scratch;
        }
    }
    SIM_JUMP(kMain[KIND(O)]);
#undef SYNC
#undef AT
#undef O
#undef KIND
#undef NEXT
#undef DONE
#undef BRANCH
#undef INTERWORK
#undef FLAGS
#undef CASE
#undef LOGIC_I
#undef LOGIC_R
#undef LOGIC_RR
}

template Cpu::Exit Cpu::loop<false>();
template Cpu::Exit Cpu::loop<true>();
template Cpu::Exit Cpu::loop<false, true>();
template Cpu::Exit Cpu::loop<true, true>();

}  // namespace sim
