// Simulator speed, in-process, built without sanitizers (make bench):
//  1. real-time factor of Tintelle run for 600 ms simulated (simulated time over wall time);
//  2. instructions per second on a busy loop (SUBS + BNE), against raw Unicorn running the
//     same loop of the same image with no hook at all.
// Medians of several runs. Goals: a real-time factor of at least 200; at least half of raw
// Unicorn's speed on the busy loop.
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

constexpr int kRuns = 7;
constexpr std::uint32_t kLoops = 50'000'000;  // 100 M instructions

struct Rtf {
    double rtf, wall_ms, load_ms;
    std::uint64_t instructions, interrupts;
};

Rtf tintelle_600ms(const std::string& path) {
    const auto t0 = Clock::now();
    sim::Simulator s(path, sim::Options{.keep_log = false});
    const auto t1 = Clock::now();
    s.run_for_time(600e6);
    const auto t2 = Clock::now();
    if (s.ended()) {
        fmt::print(stderr, "bench: Tintelle ended early: {}\n", s.end().message);
        std::exit(1);
    }
    std::uint64_t irqs = 0;
    for (const auto& e : s.summary().exceptions) {
        irqs += e.count;
    }
    return {0.6 / seconds(t1, t2), seconds(t1, t2) * 1e3, seconds(t0, t1) * 1e3, s.instructions(),
            irqs};
}

double sim_busy_loop(const std::string& path) {
    sim::Simulator s(path, sim::Options{.keep_log = false});
    s.run_until_pc("main", 1'000'000);
    s.write_u32(s.address_of("results"), kLoops);
    s.run_until_pc("busy_loop", 1'000'000);
    const std::uint64_t i0 = s.instructions();
    const auto t0 = Clock::now();
    s.run_until_pc("busy_done", 1'000'000'000);
    const auto t1 = Clock::now();
    if (s.pc() != s.address_of("busy_done")) {
        fmt::print(stderr, "bench: the busy loop did not finish\n");
        std::exit(1);
    }
    return static_cast<double>(s.instructions() - i0) / seconds(t0, t1);
}

double raw_busy_loop(const std::string& path) {
    const sim::ElfImage img(path);
    const std::uint32_t loop = img.symbol("busy_loop")->addr;
    const std::uint32_t done = img.symbol("busy_done")->addr;
    uc_engine* uc = nullptr;
    uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc);
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    std::vector<std::uint8_t> flash = img.flash();
    uc_mem_map_ptr(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data());
    std::uint32_t r0 = kLoops;
    uc_reg_write(uc, UC_ARM_REG_R0, &r0);
    const auto t0 = Clock::now();
    const uc_err err = uc_emu_start(uc, loop | 1, done, 0, 0);
    const auto t1 = Clock::now();
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_close(uc);
    if (err != UC_ERR_OK || r0 != 0) {
        fmt::print(stderr, "bench: raw Unicorn loop failed: {}\n", uc_strerror(err));
        std::exit(1);
    }
    return 2.0 * kLoops / seconds(t0, t1);
}

}  // namespace

int main() {
    const std::string tintelle = std::string(FIRMWARE_DIR) + "/Tintelle.elf";
    const std::string busy = std::string(FIRMWARE_DIR) + "/tests/images/busy_loop.elf";

    std::vector<double> rtf, wall, load;
    Rtf last{};
    for (int i = 0; i < kRuns; ++i) {
        last = tintelle_600ms(tintelle);
        rtf.push_back(last.rtf);
        wall.push_back(last.wall_ms);
        load.push_back(last.load_ms);
    }
    const double rtf_med = median(rtf);
    fmt::print("bench_sim: Tintelle, 600 ms simulated, median of {} runs\n", kRuns);
    fmt::print("  wall time        {:10.3f} ms  (image load and reset {:.3f} ms, not counted)\n",
               median(wall), median(load));
    fmt::print(
        "  real-time factor {:10.1f} x   goal >= 200 x: {}\n", rtf_med,
        rtf_med >= 200 ? "met" : fmt::format("MISSED by {:.0f}%", 100 * (1 - rtf_med / 200)));
    fmt::print("  per run          {} instructions, {} interrupts\n", last.instructions,
               last.interrupts);

    // Raw and simulated runs alternate, so that both see the same machine; the ratio is the
    // median of the ratios of each pair.
    std::vector<double> sim_ips, raw_ips, ratios;
    for (int i = 0; i < kRuns; ++i) {
        raw_ips.push_back(raw_busy_loop(busy));
        sim_ips.push_back(sim_busy_loop(busy));
        ratios.push_back(sim_ips.back() / raw_ips.back());
    }
    const double ratio = median(ratios);
    fmt::print("bench_sim: busy loop (SUBS + BNE), {} M instructions, median of {} runs\n",
               2 * kLoops / 1'000'000, kRuns);
    fmt::print("  raw Unicorn, no hooks {:8.1f} M instructions/s\n", median(raw_ips) / 1e6);
    fmt::print("  stm32sim              {:8.1f} M instructions/s\n", median(sim_ips) / 1e6);
    fmt::print("  ratio                 {:8.2f}     goal >= 0.50: {}\n", ratio,
               ratio >= 0.5 ? "met" : fmt::format("MISSED by {:.0f}%", 100 * (1 - ratio / 0.5)));
    return 0;
}
