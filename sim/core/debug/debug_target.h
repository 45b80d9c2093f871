// The simulator as the target of the GDB server: registers, memory, flash, breakpoints,
// watchpoints and bounded runs of the Simulator, their stops told in the server's terms.
// Simulated time stands still between the server's calls; runs never go past limit_ns, the
// time the command was given (kNoTimeLimitNs: none).
//
// A load (the vFlashDone that ends it) reads the image file again, the simulator's own or the
// one 'monitor file PATH' named: when its loadable bytes are what the flash now holds, its
// symbols, name, stack and watched globals are the simulator's from then on (a rebuilt image
// loaded); else the symbols are unknown. What came of it is one line on `notes`.
#pragma once

#include <cstdio>
#include <string>

#include "gdb_target.h"
#include "simulator.h"

namespace sim {

class DebugTarget final : public gdb::GdbTarget {
public:
    DebugTarget(Simulator& sim, double limit_ns, std::FILE* notes = stderr)
        : sim_(sim), limit_ns_(limit_ns), notes_(notes), image_path_(sim.image().path()) {}

    std::uint32_t read_register(gdb::Reg r) override;
    void write_register(gdb::Reg r, std::uint32_t value) override;
    bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
    bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) override;
    std::optional<std::uint32_t> peek_register(std::uint32_t addr, unsigned width) override;
    bool flash_erase(std::uint32_t addr, std::uint32_t length) override;
    bool flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) override;
    bool flash_done() override;  // each write is in place at once; the image is read again
    gdb::StopInfo step() override;
    std::optional<gdb::StopInfo> run_slice(std::uint64_t max_cycles, bool resumed) override;
    bool insert_breakpoint(std::uint32_t addr) override;
    void remove_breakpoint(std::uint32_t addr) override;
    bool insert_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override;
    void remove_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) override;
    void reset() override { sim_.reset(); }
    std::string summary_text() override;
    std::string time_text() override;
    std::string image_file(std::string_view path) override;

    // The image file a load is compared with.
    const std::string& image_path() const { return image_path_; }

private:
    gdb::StopInfo told(const DebugStop& stop) const;
    void note(const std::string& line) const;

    Simulator& sim_;
    double limit_ns_;
    std::FILE* notes_;
    std::string image_path_;
    std::uint32_t load_end_ = kFlashBase;  // the end of what this load erased or wrote
};

}  // namespace sim
