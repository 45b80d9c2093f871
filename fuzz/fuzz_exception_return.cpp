// Fuzz target: exception return and a debugger's register writes with any values. A small image
// made here takes SVC; in its handler the input gives the stacked frame (xPSR, pc and the rest),
// SP (where the frame is read), EXC_RETURN in LR, the instruction that returns (BX LR, POP or
// LDR or LDM into pc, MOV pc) and code in RAM that pc may reach, then register writes as a
// debugger makes them (pc, xPSR with any IT/ICI bits, SP, CONTROL, any register number) before
// and between a few hundred cycles of running and a few single steps. Any end of the run is
// fine (a fault taken, a lockup, a simulator error); a crash, an exception or a sanitizer report
// is not.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "memfile.h"
#include "simulator.h"

namespace {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kReset = kFlash + 0x100;
constexpr std::uint32_t kHandler = kFlash + 0x110;  // every exception's
// The returning instructions, from kHandler on.
constexpr std::uint32_t kReturns[] = {
    kHandler,       // bx lr
    kHandler + 2,   // pop {pc}
    kHandler + 4,   // ldr pc, [sp], #4
    kHandler + 8,   // pop {r0-r3, pc}
    kHandler + 10,  // ldm sp!, {r12, pc}
    kHandler + 14,  // mov pc, lr: a branch, never an exception return
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// An ARM executable of one segment in flash: the vector table (SP 0x20001000, every exception
// to kHandler), reset at kReset (SVC, then a branch to itself) and the returning instructions.
std::vector<std::uint8_t> image() {
    constexpr std::size_t kHeaders = 52 + 32;
    std::vector<std::uint8_t> flash(0x130, 0);
    put32(flash, 0, 0x20001000);
    put32(flash, 4, kReset | 1);
    for (std::size_t i = 2; i < 64; ++i) put32(flash, 4 * i, kHandler | 1);
    put16(flash, 0x100, 0xDF00);  // svc #0
    put16(flash, 0x102, 0xE7FE);  // b .
    const std::uint16_t code[] = {0x4770, 0xBD00, 0xF85D, 0xFB04, 0xBD0F,
                                  0xE8BD, 0x9000, 0x46F7, 0xE7FE};
    for (std::size_t i = 0; i < std::size(code); ++i) put16(flash, 0x110 + 2 * i, code[i]);

    std::vector<std::uint8_t> elf(kHeaders, 0);
    const std::uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(elf.data(), ident, sizeof ident);
    put16(elf, 16, 2);           // ET_EXEC
    put16(elf, 18, 40);          // EM_ARM
    put32(elf, 20, 1);           // EV_CURRENT
    put32(elf, 24, kReset | 1);  // entry
    put32(elf, 28, 52);          // phoff
    put32(elf, 36, 0x05000200);  // flags: EABI 5, soft float
    put16(elf, 40, 52);          // ehsize
    put16(elf, 42, 32);          // phentsize
    put16(elf, 44, 1);           // phnum
    put16(elf, 46, 40);          // shentsize
    put32(elf, 52, 1);           // PT_LOAD
    put32(elf, 56, kHeaders);    // offset
    put32(elf, 60, kFlash);      // vaddr
    put32(elf, 64, kFlash);      // paddr
    put32(elf, 68, static_cast<std::uint32_t>(flash.size()));
    put32(elf, 72, static_cast<std::uint32_t>(flash.size()));
    put32(elf, 76, 5);  // R X
    put32(elf, 80, 4);
    elf.insert(elf.end(), flash.begin(), flash.end());
    return elf;
}

// The input, read in order; past its end every value reads 0.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{u8()} << (8 * i);
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

bool in_ram(std::uint32_t addr, std::uint32_t n) {
    return addr - sim::kRamBase <= sim::kRamSize - n;
}

// Debugger writes: a count, then (register number, value) pairs; numbers up to one past the
// last register.
void write_registers(sim::Simulator& s, Input& in) {
    const unsigned n = in.u8() % 8;
    for (unsigned i = 0; i < n; ++i) {
        const auto r =
            static_cast<sim::Reg>(in.u8() % (static_cast<unsigned>(sim::Reg::CONTROL) + 2));
        s.set_reg(r, in.u32());
        (void)s.reg(r);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> elf = image();
    static const fuzz::MemFile file(elf.data(), elf.size());
    Input in(data, size);
    sim::Simulator s(file.path(), sim::Options{.keep_log = false, .keep_edges = false});
    if (s.run_until_pc(kHandler, 1000) != sim::Stop::Reached) {
        __builtin_trap();  // the image's own SVC must be taken
    }
    const std::uint8_t flags = in.u8();
    std::vector<std::uint8_t> code(32);
    for (auto& b : code) b = in.u8();
    s.write_ram(sim::kRamBase, code);
    if (flags & 1) s.set_reg(sim::Reg::SP, in.u32());
    const std::uint32_t sp = s.reg(sim::Reg::SP);
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint32_t v = in.u32();  // r0-r3, r12, lr, pc, xPSR
        if (in_ram(sp + 4 * i, 4)) s.write_u32(sp + 4 * i, v);
    }
    s.set_reg(sim::Reg::LR, in.u32());  // EXC_RETURN, or anything
    s.set_reg(sim::Reg::PC, kReturns[in.u8() % std::size(kReturns)]);
    if (flags & 2) write_registers(s, in);
    s.run_for(300);
    write_registers(s, in);
    for (int i = 0; i < 4; ++i) s.debug_step(1e9);
    s.run_for(300);
    volatile std::size_t said = sim::format_summary(s.summary()).size();
    (void)said;
    return 0;
}
