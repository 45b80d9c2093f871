// Unicorn's Cortex-M3, as the reference for what each instruction computes: the part's flash and
// RAM mapped at their addresses, registers and memory set and read as one snapshot, and single
// steps. Used by the tests only; the simulator runs on its own core.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct uc_struct;

namespace oracle {

// The core's state as the tests compare it.
struct Snapshot {
    std::uint32_t r[16] = {};  // R0-R12, SP (the one in use), LR, PC
    std::uint32_t apsr = 0;    // N Z C V Q (bits 31:27)
    std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
    std::uint32_t msp = 0, psp = 0;
    std::vector<std::uint8_t> ram;  // the part's 20 KiB
};

// How a step ended on the reference core.
struct Outcome {
    bool exception = false;  // the instruction raised one (undefined, SVC, BKPT, fault, ...)
    int intno = -1;          // Unicorn's interrupt number, when it reported one
    int error = 0;           // uc_err of uc_emu_start
    std::string text() const;
};

class UnicornCore {
public:
    // Accesses outside flash and RAM: read returns the value, write takes it. Unset: unmapped.
    using Read = std::function<std::uint32_t(std::uint32_t addr, unsigned size)>;
    using Write = std::function<void(std::uint32_t addr, unsigned size, std::uint32_t value)>;

    // far_code: also map executable memory around RAM, so that a branch far from the code
    // under test can be fetched from (the step stops there).
    explicit UnicornCore(const std::vector<std::uint8_t>& flash, bool far_code = false);
    ~UnicornCore();
    UnicornCore(const UnicornCore&) = delete;
    UnicornCore& operator=(const UnicornCore&) = delete;

    void map_mmio(std::uint32_t base, std::uint32_t size, Read read, Write write);

    void load(const Snapshot& s);
    Snapshot save() const;
    std::uint32_t reg(int uc_reg) const;
    void set_reg(int uc_reg, std::uint32_t v);
    void write_ram(std::uint32_t addr, const void* data, std::size_t n);
    void read_ram(std::uint32_t addr, void* data, std::size_t n) const;

    // Counts every instruction started from now on (executed(); a faulting one included).
    void count_instructions();
    std::uint64_t executed() const { return executed_; }
    void set_executed(std::uint64_t n) { executed_ = n; }

    // One instruction (Unicorn runs an IT block and its instructions as one step).
    Outcome step();
    // Up to `count` instructions, stopping early at `until` or at an exception.
    Outcome run(std::uint64_t count, std::uint32_t until = 0xFFFFFFFF);

private:
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> flash_;
    Outcome last_;
    std::uint64_t executed_ = 0;
    static void on_code(uc_struct* uc, std::uint64_t addr, std::uint32_t size, void* self);
    struct Mmio {
        std::uint32_t base;
        Read read;
        Write write;
    };
    std::vector<std::unique_ptr<Mmio>> mmio_;
    static void on_intr(uc_struct* uc, std::uint32_t intno, void* self);
    static bool on_invalid(uc_struct* uc, void* self);
    static std::uint64_t mmio_read(uc_struct* uc, std::uint64_t off, unsigned size, void* m);
    static void mmio_write(uc_struct* uc, std::uint64_t off, unsigned size, std::uint64_t v,
                           void* m);
};

}  // namespace oracle
