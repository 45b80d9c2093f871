// What watches the chip as a run goes: each output an observer of the chip's events (events.h),
// subscribed to the kinds it needs, read by the summary, the VCD and the JSON at the end
// (outputs.cpp). A pin edge goes from the pin net to each edge observer by one virtual call;
// with no edge observer a PWM output makes no edges. Nothing kept grows with simulated time:
// the pin figures are counted edge by edge, the VCD's changes spooled to a scratch file a few
// bytes each, the trace written out access by access. recording.cpp implements them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chip.h"
#include "events.h"
#include "simulator.h"

namespace sim {

// The summary's figures of one pin, counted edge by edge as the run goes: what it keeps does not
// grow with the run (the periods' histogram stops at kTalliedPeriods entries).
struct PinTally {
    chip::Level level = chip::Level::Z;  // after the changes counted
    // The latest change, held until a change at a later cycle shows it was no pulse of zero
    // width (two changes in one cycle count as the last, as in the VCD).
    std::optional<chip::PinEdge> held;
    PinStats stats;  // edges, rising, first_edge, period range, duty range
    std::optional<std::uint64_t> rise, fall;
    double sum_period = 0, sum_duty = 0;
    std::size_t periods = 0;
    std::unordered_map<std::uint64_t, std::size_t> period_counts;
    // The latest run of equal periods, not yet in period_counts: a steady PWM output repeats
    // one period, and counting the run once spares a look-up of the histogram per period.
    std::uint64_t run_period = 0;
    std::size_t run_n = 0;
    // The latest complete period, its high time and their duty.
    std::uint64_t last_period = 0, last_high = 0;
    double last_duty = 0;

    void add(const chip::PinEdge& e);
    void count(std::uint64_t cycle, chip::Level to);
    PinStats result() const;  // the held change counted too
    // The same state: fed the same changes from here on, the two give the same figures.
    bool same_as(const PinTally& o) const;

private:
    void flush_run();
};

// Every pin's figures (the summary's), as read directly and through a pull-up (floating reads
// high): for a pin that ends the run as an open-drain output, whose line has one on its board.
class PinFigures final : public chip::ChipObserver {
public:
    // The figures start again from these levels (the chip's at reset).
    void restart(const std::array<chip::Level, chip::kPinCount>& levels);
    void on_pin_edge(const chip::PinEdge& e) override;
    // Pin `slot`'s figures; pulled: as its line's pull-up reads it.
    PinStats result(unsigned slot, bool pulled) const;

private:
    std::array<PinTally, chip::kPinCount> tallies_;
    // While same_[i], pin i's pulled tally is its tally: the two reached the same state and no Z
    // has come since, so the pulled one is not fed (a push-pull pin never feeds it).
    std::array<PinTally, chip::kPinCount> pulled_;
    std::array<bool, chip::kPinCount> same_{};
};

// The VCD's pin changes, spooled to a scratch file as they come: one byte for the pin and its
// level, then the cycles since the change before in 7-bit groups (the last with its top bit
// clear). Only the pins the VCD shows are kept.
class EdgeSpool final : public chip::ChipObserver {
public:
    // Spool to `file` the changes of `pins` (every pin when empty).
    void start(std::FILE* file, const std::vector<chip::Pin>& pins);
    void restart();  // empty again
    bool on() const { return file_ != nullptr; }
    void on_pin_edge(const chip::PinEdge& e) override;
    // Each change spooled, in order; the spool goes on after it.
    void for_each(const std::function<void(const chip::PinEdge&)>& fn) const;

private:
    std::FILE* file_ = nullptr;
    std::uint64_t cycle_ = 0;  // of the last change spooled: the next is stored as a delta
    std::size_t count_ = 0;
    std::array<bool, chip::kPinCount> kept_{};
};

// Simulator::on_pin_edge's function.
class EdgeCallback final : public chip::ChipObserver {
public:
    std::function<void(const chip::PinEdge&)> fn;
    void on_pin_edge(const chip::PinEdge& e) override { fn(e); }
};

// The access trace, streamed: a line per access as the chip serves it (Simulator::stream_trace).
class TraceWriter final : public chip::ChipObserver {
public:
    explicit TraceWriter(const Simulator::Impl& sim) : sim_(sim) {}
    void start(std::FILE* out);  // the header, then a line per access
    void restart();              // the file emptied, the header again
    void on_access(const chip::Access& a) override;

private:
    const Simulator::Impl& sim_;  // the time of a cycle and the register's name
    std::FILE* out_ = nullptr;
    std::string line_;  // kept for its capacity
};

}  // namespace sim
