// A small scripted GdbTarget for the server's tests: registers in an array, flash, RAM and one
// block of peripheral registers in vectors, and a "program" in which every instruction is two
// bytes long (the flash is filled with Thumb NOPs) and a few addresses do something:
//   kStoreAt   stores an incremented counter (32 bits) to kCounterAddr
//   kFaultAt   faults (reported as a HardFault, pc stays)
//   kExitAt    the target exits with code 3
// A stop put in `scripted` ends the next run slice. Past the end of the flash the program wraps to
// its start, so a run without breakpoints never ends by itself.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gdb_target.h"

namespace gdbtest {

inline constexpr std::uint32_t kFlash = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 64 * 1024;
inline constexpr std::uint32_t kRam = 0x20000000;
inline constexpr std::uint32_t kRamSize = 20 * 1024;
inline constexpr std::uint32_t kPeriph = 0x40000800;  // a timer's register block
inline constexpr std::uint32_t kPeriphSize = 0x400;
inline constexpr std::uint32_t kTimerSr = kPeriph + 0x10;
inline constexpr std::uint32_t kResetPc = 0x08000100;
inline constexpr std::uint32_t kResetSp = kRam + kRamSize;
inline constexpr std::uint32_t kStoreAt = 0x08000140;
// Off the path of a run through the flash: reached only by setting pc.
inline constexpr std::uint32_t kFaultAt = kRam + 0x1000;
inline constexpr std::uint32_t kExitAt = kRam + 0x2000;
inline constexpr std::uint32_t kCounterAddr = kRam + 0x10;

class FakeTarget : public gdb::GdbTarget {
public:
    FakeTarget() : flash(kFlashSize), ram(kRamSize), periph(kPeriphSize) {
        for (std::size_t i = 0; i < flash.size(); i += 2) {
            flash[i] = 0x00;  // NOP: 0xBF00
            flash[i + 1] = 0xBF;
        }
        put32(flash, 0, kResetSp);
        put32(flash, 4, kResetPc | 1U);
        put32(periph, kTimerSr - kPeriph, 0x1F);
        reset_core();
    }

    // ---- GdbTarget ----------------------------------------------------------------------------
    std::uint32_t read_register(gdb::Reg r) override { return regs.at(index(r)); }
    void write_register(gdb::Reg r, std::uint32_t v) override { regs.at(index(r)) = v; }

    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override {
        auto* src = locate(addr, out.size());
        if (src == nullptr) return false;
        if (addr <= kTimerSr && kTimerSr < addr + out.size()) ++sr_peeks;
        std::memcpy(out.data(), src, out.size());
        return true;
    }
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) override {
        if (in(addr, data.size(), kFlash, kFlashSize)) return false;  // a store to flash faults
        auto* dst = locate(addr, data.size());
        if (dst == nullptr) return false;
        std::memcpy(dst, data.data(), data.size());
        return true;
    }

    bool flash_erase(std::uint32_t addr, std::uint32_t length) override {
        erases.emplace_back(addr, length);
        std::fill_n(flash.begin() + (addr - kFlash), length, 0xFF);
        return true;
    }
    bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override {
        std::copy(data.begin(), data.end(), flash.begin() + (addr - kFlash));
        return true;
    }
    bool flash_done() override {
        ++flash_dones;
        return true;
    }

    gdb::StopInfo step() override {
        if (auto stop = execute()) return *stop;
        return {};
    }

    std::optional<gdb::StopInfo> run_slice(std::uint64_t max_cycles, bool resumed) override {
        ++slices;
        if (slices_seen != nullptr) ++*slices_seen;
        if (scripted) {
            auto stop = std::move(scripted);
            scripted.reset();
            return stop;
        }
        for (std::uint64_t i = 0; i < max_cycles; ++i) {
            if (!(resumed && i == 0) && breakpoints.count(pc()) != 0) {
                return gdb::StopInfo::of(gdb::StopKind::Breakpoint);
            }
            if (auto stop = execute()) return stop;
        }
        return std::nullopt;
    }

    bool insert_breakpoint(std::uint32_t addr) override {
        return breakpoints.insert(addr).second;  // the server inserts each address once
    }
    void remove_breakpoint(std::uint32_t addr) override { breakpoints.erase(addr); }
    bool insert_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override {
        return watchpoints.insert({addr, length, kind}).second;
    }
    void remove_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override {
        watchpoints.erase({addr, length, kind});
    }

    void reset() override {
        ++resets;
        reset_core();
    }
    std::string summary_text() override { return "fake summary: " + std::to_string(cycles); }
    std::string time_text() override { return "fake time: " + std::to_string(cycles) + " cycles"; }
    void detach() override { ++detaches; }
    void kill() override { ++kills; }

    // ---- State the tests look at ----------------------------------------------------------------
    std::array<std::uint32_t, gdb::kRegCount> regs{};
    std::vector<std::uint8_t> flash, ram, periph;
    std::set<std::uint32_t> breakpoints;
    std::set<std::tuple<std::uint32_t, std::uint32_t, gdb::WatchKind>> watchpoints;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> erases;
    std::uint64_t cycles = 0;
    std::uint32_t counter = 0;
    std::optional<gdb::StopInfo> scripted;  // the next run_slice returns it
    int sr_peeks = 0;                       // reads that covered kTimerSr
    int slices = 0, resets = 0, detaches = 0, kills = 0, flash_dones = 0;
    // Also counts the slices, for a test thread that watches the run while the server serves.
    std::atomic<int>* slices_seen = nullptr;

    std::uint32_t pc() const { return regs.at(index(gdb::Reg::PC)); }
    std::uint32_t word(std::uint32_t addr) {
        std::array<std::uint8_t, 4> b{};
        return read_memory(addr, b)
                   ? static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24))
                   : 0xDEADDEADU;
    }

private:
    static std::size_t index(gdb::Reg r) { return static_cast<std::size_t>(r); }
    static bool in(std::uint32_t addr, std::size_t n, std::uint32_t base, std::uint32_t size) {
        return addr >= base && std::uint64_t{addr} + n <= std::uint64_t{base} + size;
    }
    static void put32(std::vector<std::uint8_t>& m, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::uint8_t* locate(std::uint32_t addr, std::size_t n) {
        if (in(addr, n, kFlash, kFlashSize)) return flash.data() + (addr - kFlash);
        if (in(addr, n, kRam, kRamSize)) return ram.data() + (addr - kRam);
        if (in(addr, n, kPeriph, kPeriphSize)) return periph.data() + (addr - kPeriph);
        return nullptr;
    }
    void reset_core() {
        regs.fill(0);
        std::array<std::uint8_t, 8> v{};
        read_memory(kFlash, v);
        regs.at(index(gdb::Reg::SP)) = regs.at(index(gdb::Reg::MSP)) =
            static_cast<std::uint32_t>(v[0] | (v[1] << 8) | (v[2] << 16) | (v[3] << 24));
        regs.at(index(gdb::Reg::PC)) =
            static_cast<std::uint32_t>(v[4] | (v[5] << 8) | (v[6] << 16) | (v[7] << 24)) & ~1U;
        regs.at(index(gdb::Reg::LR)) = 0xFFFFFFFF;
        regs.at(index(gdb::Reg::XPSR)) = 0x01000000;
    }

    // One instruction; a stop it causes, if any.
    std::optional<gdb::StopInfo> execute() {
        const std::uint32_t at = pc();
        if (at == kFaultAt) return gdb::StopInfo::of(gdb::StopKind::Fault, "HardFault");
        if (at == kExitAt) return gdb::StopInfo::exited(3, "the end");
        ++cycles;
        std::uint32_t next = at + 2;
        if (next >= kFlash + kFlashSize) next = kFlash;
        regs.at(index(gdb::Reg::PC)) = next;
        if (at == kStoreAt) {
            ++counter;
            put32(ram, kCounterAddr - kRam, counter);
            for (const auto& [addr, len, kind] : watchpoints) {
                if (kind != gdb::WatchKind::Read && kCounterAddr < addr + len &&
                    addr < kCounterAddr + 4) {
                    return gdb::StopInfo::watchpoint(kCounterAddr, 4, kind);
                }
            }
        }
        return std::nullopt;
    }
};

}  // namespace gdbtest
