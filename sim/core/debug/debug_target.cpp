#include "debug_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace sim {

std::uint32_t DebugTarget::read_register(gdb::Reg r) {
    return sim_.reg(r);
}

void DebugTarget::write_register(gdb::Reg r, std::uint32_t value) {
    sim_.set_reg(r, value);
}

bool DebugTarget::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
    return sim_.peek(addr, out);
}

bool DebugTarget::write_memory(std::uint32_t addr, std::span<const std::uint8_t> data) {
    return sim_.poke(addr, data);
}

// Only where the model has a register: a reserved offset of a modelled block reads 0 through
// read_memory, and is no register here.
std::optional<std::uint32_t> DebugTarget::peek_register(std::uint32_t addr, unsigned width) {
    const auto span = sim_.chip().register_at(addr);
    if (!span || span->width == 0 || width == 0 || width > 4) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    if (!sim_.peek(addr, std::span(b.data(), width))) return std::nullopt;
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

bool DebugTarget::flash_erase(std::uint32_t addr, std::uint32_t length) {
    if (!sim_.erase_flash(addr, length)) return false;
    load_end_ = std::max(load_end_, addr + length);  // within flash: erase_flash checked it
    return true;
}

bool DebugTarget::flash_write(std::uint32_t addr, std::span<const std::uint8_t> data) {
    if (!sim_.program_flash(addr, data)) return false;
    load_end_ = std::max(load_end_, addr + static_cast<std::uint32_t>(data.size()));
    return true;
}

// The load is over: the flash holds what gdb wrote. The image file is read again now (a rebuild
// changed it since the session began), and its symbols are taken only if it is that image.
bool DebugTarget::flash_done() {
    const std::uint32_t end = std::exchange(load_end_, kFlashBase);
    try {
        ElfImage img(image_path_);
        if (sim_.flash_holds(img, end)) {
            const std::vector<std::string> notes = sim_.use_image(std::move(img));
            for (const std::string& n : notes) note(n);
            note(fmt::format("load: the flash holds {}: its symbols are used", image_path_));
            return true;
        }
        sim_.forget_image(fmt::format("the flash holds an image other than {}", image_path_));
    } catch (const LoadError& e) {
        sim_.forget_image(fmt::format("the image file cannot be read again: {}", e.what()));
    }
    note(fmt::format("load: {} (name the image loaded with 'monitor file PATH')",
                     sim_.image_name()));
    return true;
}

// 'monitor file PATH': the image file to read again at each load from now on. A file that is
// not an image (not a regular file, not an ELF file the part can run) is refused, and the one
// named before stays.
std::string DebugTarget::image_file(std::string_view path) {
    if (path.empty()) {
        return fmt::format("usage: monitor file PATH (the image read again at each load, now {})\n",
                           image_path_);
    }
    try {
        ElfImage img{std::string(path)};
        image_path_ = path;
        if (sim_.flash_holds(img)) {
            std::string out;
            const std::vector<std::string> notes = sim_.use_image(std::move(img));
            for (const std::string& n : notes) out += n + "\n";
            return out + fmt::format("{}: the flash holds it; its symbols are used\n", path);
        }
        return fmt::format("{}: read again at each load; the flash holds another image now\n",
                           path);
    } catch (const LoadError& e) {
        return fmt::format("file: {}; the image read at each load stays {}\n", e.what(),
                           image_path_);
    }
}

void DebugTarget::note(const std::string& line) const {
    if (notes_ == nullptr) return;
    fmt::print(notes_, "stm32sim: {}\n", line);
    std::fflush(notes_);
}

gdb::StopInfo DebugTarget::step() {
    return told(sim_.debug_step(limit_ns_));
}

std::optional<gdb::StopInfo> DebugTarget::run_slice(std::uint64_t max_cycles, bool resumed) {
    const auto stop = sim_.debug_run(max_cycles, resumed, limit_ns_);
    if (!stop) return std::nullopt;
    return told(*stop);
}

bool DebugTarget::insert_breakpoint(std::uint32_t addr) {
    return sim_.set_stop_breakpoint(addr, true);
}

void DebugTarget::remove_breakpoint(std::uint32_t addr) {
    sim_.set_stop_breakpoint(addr, false);
}

bool DebugTarget::insert_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) {
    sim_.add_watchpoint(addr, length, kind);
    return true;
}

void DebugTarget::remove_watchpoint(std::uint32_t addr, std::uint32_t length, gdb::WatchKind kind) {
    sim_.remove_watchpoint(addr, length, kind);
}

std::string DebugTarget::summary_text() {
    return format_summary(sim_.summary());
}

std::string DebugTarget::time_text() {
    const std::uint64_t c = sim_.cycles();
    return fmt::format("simulated time {:.6f} ms, {} cycles, {} instructions, pc 0x{:08X}",
                       sim_.time_ns(c) / 1e6, c, sim_.instructions(), sim_.pc());
}

gdb::StopInfo DebugTarget::told(const DebugStop& stop) const {
    using gdb::StopInfo;
    using gdb::StopKind;
    switch (stop.kind) {
        case DebugStop::Kind::Step:
            return StopInfo::of(StopKind::Step);
        case DebugStop::Kind::Breakpoint:
            return StopInfo::of(StopKind::Breakpoint);
        case DebugStop::Kind::Watchpoint:
            return StopInfo::watchpoint(stop.addr, stop.size, stop.watch);
        case DebugStop::Kind::Fault:
            return StopInfo::of(StopKind::Fault, stop.message);
        case DebugStop::Kind::TimeLimit:
            return StopInfo::of(StopKind::TimeLimit, stop.message);
        case DebugStop::Kind::Ended:
            break;
    }
    const End& end = sim_.end();
    switch (end.reason) {
        case EndReason::HandlerSpin:
        case EndReason::Stall:
            return StopInfo::of(StopKind::HandlerSpin, end.message);
        case EndReason::Lockup:
            return StopInfo::of(StopKind::Lockup, end.message);
        case EndReason::Error:
            return StopInfo::exited(kExitError, end.message);
        case EndReason::BadInput:  // a driven pin set as an output
            return StopInfo::exited(kExitBadInput, end.message);
        case EndReason::SemihostExit:
            return StopInfo::exited(end.code, end.message);
        case EndReason::Interrupted:  // stopped from outside
            return StopInfo::exited(kExitInterrupted, end.message);
        case EndReason::Running:
        case EndReason::TimeLimit:
            break;
    }
    return StopInfo::of(StopKind::TimeLimit, end.message);
}

}  // namespace sim
