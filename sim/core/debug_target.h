// The simulator as the target of the GDB server: registers, memory, flash, breakpoints,
// watchpoints and bounded runs of the Simulator, their stops told in the server's terms.
// Simulated time stands still between the server's calls; runs never go past limit_ns, the
// time the command was given.
#pragma once

#include "gdb_target.h"
#include "simulator.h"

namespace sim {

class DebugTarget final : public gdb::GdbTarget {
public:
    DebugTarget(Simulator& sim, double limit_ns) : sim_(sim), limit_ns_(limit_ns) {}

    std::uint32_t read_register(gdb::Reg r) override;
    void write_register(gdb::Reg r, std::uint32_t value) override;
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) override;
    std::optional<std::uint32_t> peek_register(std::uint32_t addr, unsigned width) override;
    bool flash_erase(std::uint32_t addr, std::uint32_t length) override;
    bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override;
    bool flash_done() override { return true; }  // each write is in place at once
    gdb::StopInfo step() override;
    std::optional<gdb::StopInfo> run_slice(std::uint64_t max_cycles, bool resumed) override;
    bool insert_breakpoint(std::uint32_t addr) override;
    void remove_breakpoint(std::uint32_t addr) override;
    bool insert_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override;
    void remove_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override;
    void reset() override { sim_.reset(); }
    std::string summary_text() override;
    std::string time_text() override;

private:
    gdb::StopInfo told(const DebugStop& stop) const;

    Simulator& sim_;
    double limit_ns_;
};

}  // namespace sim
