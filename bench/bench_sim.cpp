// Simulator speed (make bench), built without sanitizers. Every figure is the median of several
// runs; raw Unicorn runs the same loops and the same image in the same run, as the reference.
// Printed, and written to build/out/bench.json.
//
//  1. Tintelle in process over 6 s simulated, summary included, as the command runs it (no access
//     or edge kept): real-time factor, host ns per TIM4 interrupt.
//     Reference: raw Unicorn on Tintelle's image from the point where main idles, trivial
//     peripherals (every read gives 0xFFFF, writes go nowhere), no chip model, each interrupt
//     entered and returned from in hooks: the ceiling an emulator core alone leaves.
//  2. The whole process `stm32sim Tintelle.elf --time 600ms`, start-up included, and the
//     start-up alone (--time 1us).
//  3. M instructions/s on three loops of tests/images/bench_loops.S (ALU, store, load-store
//     mix), the simulator against raw Unicorn without hooks, alternating; the ratio is the
//     median of the ratios of each pair.
//  4. The writers: host ns per edge of the VCD and per access of the trace, Tintelle's 600 ms.
// Peak memory is bench_memory's: measured from this process, the children's figures would start
// from its own peak.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>  // environ

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "bench: {}\n", what);
    std::exit(1);
}

const std::string kFirmware = FIRMWARE_DIR;
const std::string kTintelle = kFirmware + "/Tintelle.elf";
const std::string kLoops = kFirmware + "/tests/images/bench_loops.elf";

// ---- Tintelle in process ---------------------------------------------------------------------

struct InProcess {
    double rtf, wall_ms, ns_per_irq;
    std::uint64_t irqs, instructions;
};

// As the command runs it without --trace and --vcd: the summary's pin statistics made as the run
// goes, no access or edge kept.
InProcess tintelle_in_process(double simulated_s) {
    sim::Simulator s(kTintelle, sim::Options{.keep_log = false, .keep_edges = false});
    std::uint64_t irqs = 0;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.kind == sim::ExceptionEvent::Entry) ++irqs;
    });
    const auto t0 = Clock::now();
    s.run_for_time(simulated_s * 1e9);
    const sim::Summary sum = s.summary();
    const auto t1 = Clock::now();
    if (s.ended() || sum.pins.empty()) fail("Tintelle ended early: " + s.end().message);
    const double wall = seconds(t0, t1);
    return {simulated_s / wall, wall * 1e3, wall * 1e9 / static_cast<double>(irqs), irqs,
            s.instructions()};
}

// ---- Raw Unicorn --------------------------------------------------------------------------------

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) fail(fmt::format("Unicorn: {}: {}", what, uc_strerror(e)));
}

struct RawCore {
    uc_engine* uc = nullptr;
    std::vector<std::uint8_t> flash, ram;
    explicit RawCore(const sim::ElfImage& img, const std::vector<std::uint8_t>& ram_bytes)
        : flash(img.flash()), ram(ram_bytes) {
        ram.resize(sim::kRamSize, 0);
        check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc),
              "open");
        check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
        check(uc_mem_map_ptr(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                             flash.data()),
              "map flash");
        check(uc_mem_map_ptr(uc, sim::kRamBase, sim::kRamSize, UC_PROT_ALL, ram.data()), "map RAM");
    }
    ~RawCore() { uc_close(uc); }
    RawCore(const RawCore&) = delete;
    RawCore& operator=(const RawCore&) = delete;
    std::uint32_t rd(int r) const {
        std::uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void wr(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
};

// Trivial peripherals: every read gives 0xFFFF (TIM4_SR.UIF and DIER.UIE set), writes go nowhere.
std::uint64_t trivial_read(uc_engine*, std::uint64_t, unsigned, void*) {
    return 0xFFFF;
}
void trivial_write(uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}

struct RawTintelle {
    RawCore* core;
    std::uint32_t idle, handler;
    std::uint64_t left;
};

// At main's idle branch: enter TIM4_IRQHandler (the 8-word frame, EXC_RETURN in LR).
void raw_at_idle(uc_engine* uc, std::uint64_t, std::uint32_t, void* p) {
    auto* t = static_cast<RawTintelle*>(p);
    if (t->left == 0) {
        uc_emu_stop(uc);
        return;
    }
    RawCore& c = *t->core;
    const std::uint32_t sp = (c.rd(UC_ARM_REG_SP) - 32) & ~7U;
    const std::uint32_t frame[8] = {c.rd(UC_ARM_REG_R0),
                                    c.rd(UC_ARM_REG_R1),
                                    c.rd(UC_ARM_REG_R2),
                                    c.rd(UC_ARM_REG_R3),
                                    c.rd(UC_ARM_REG_R12),
                                    c.rd(UC_ARM_REG_LR),
                                    t->idle,
                                    c.rd(UC_ARM_REG_XPSR)};
    uc_mem_write(uc, sp, frame, sizeof frame);
    c.wr(UC_ARM_REG_SP, sp);
    c.wr(UC_ARM_REG_LR, 0xFFFFFFF9);
    c.wr(UC_ARM_REG_PC, t->handler | 1);
}

// The handler branched to EXC_RETURN: unstack and go back to the idle branch.
void raw_return(uc_engine* uc, std::uint32_t intno, void* p) {
    auto* t = static_cast<RawTintelle*>(p);
    if (intno != 8) {
        uc_emu_stop(uc);
        return;
    }
    RawCore& c = *t->core;
    const std::uint32_t sp = c.rd(UC_ARM_REG_SP);
    std::uint32_t f[8];
    uc_mem_read(uc, sp, f, sizeof f);
    static constexpr int kRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                     UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) c.wr(kRegs[i], f[i]);
    c.wr(UC_ARM_REG_SP, sp + 32);
    c.wr(UC_ARM_REG_XPSR, f[7]);
    c.wr(UC_ARM_REG_PC, f[6] | 1);
    --t->left;
}

// Host ns per TIM4 interrupt on raw Unicorn, from the state the simulator reached at main's idle
// branch.
double raw_tintelle_ns_per_irq(std::uint64_t irqs) {
    sim::Simulator s(kTintelle, sim::Options{.keep_log = false});
    const sim::Symbol main_sym = *s.symbol("main");
    std::uint32_t idle = 0;
    for (std::uint32_t a = main_sym.addr; a < main_sym.addr + main_sym.size; a += 2) {
        if (s.read_memory(a, 2) == std::vector<std::uint8_t>{0xFE, 0xE7}) idle = a;
    }
    if (idle == 0) fail("no idle branch in Tintelle's main");
    if (s.run_until_pc(idle, 1'000'000) != sim::Stop::Reached) fail("Tintelle never idles");
    RawCore core(s.image(), s.read_memory(sim::kRamBase, sim::kRamSize));
    check(
        uc_mmio_map(core.uc, 0x40000000, 0x20000000, trivial_read, nullptr, trivial_write, nullptr),
        "map peripherals");
    check(
        uc_mmio_map(core.uc, 0xE0000000, 0x00100000, trivial_read, nullptr, trivial_write, nullptr),
        "map core peripherals");
    static constexpr int kRegs[15] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                      UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                      UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                      UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (int i = 0; i < 15; ++i) core.wr(kRegs[i], s.reg(static_cast<sim::Reg>(i)));
    core.wr(UC_ARM_REG_XPSR, s.reg(sim::Reg::XPSR) & ~0x1FFU);
    RawTintelle t{&core, idle, s.address_of("TIM4_IRQHandler"), irqs};
    uc_hook h = 0;
    check(uc_hook_add(core.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&raw_at_idle), &t, idle,
                      idle),
          "idle hook");
    check(uc_hook_add(core.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&raw_return), &t, 1, 0),
          "interrupt hook");
    const auto t0 = Clock::now();
    check(uc_emu_start(core.uc, idle | 1, 0xFFFFFFFF, 0, 0), "run");
    const auto t1 = Clock::now();
    if (t.left != 0) fail("raw Unicorn stopped before the last interrupt");
    return seconds(t0, t1) * 1e9 / static_cast<double>(irqs);
}

// ---- Loops --------------------------------------------------------------------------------------

struct Loop {
    const char* name;
    const char* label;
    const char* done;
    std::uint32_t iterations;
    unsigned per_iteration;  // instructions
};

constexpr Loop kLoopsRun[] = {{"alu", "alu_loop", "alu_done", 10'000'000, 8},
                              {"store", "store_loop", "store_done", 2'000'000, 7},
                              {"mix", "mix_loop", "mix_done", 2'000'000, 10}};

double sim_loop(const Loop& l) {
    sim::Simulator s(kLoops, sim::Options{.keep_log = false});
    s.run_until_pc("main", 100'000);
    s.set_reg(sim::Reg::R0, l.iterations);
    s.set_reg(sim::Reg::R7, s.address_of("results"));
    s.set_reg(sim::Reg::PC, s.address_of(l.label));
    const std::uint64_t i0 = s.instructions();
    const auto t0 = Clock::now();
    s.run_until_pc(l.done, ~0ULL);
    const auto t1 = Clock::now();
    const std::uint64_t n = s.instructions() - i0;
    if (s.pc() != s.address_of(l.done) || n != std::uint64_t{l.iterations} * l.per_iteration) {
        fail(fmt::format("the {} loop ran {} instructions", l.name, n));
    }
    return static_cast<double>(n) / seconds(t0, t1) / 1e6;
}

double raw_loop(const Loop& l) {
    const sim::ElfImage img(kLoops);
    RawCore core(img, img.ram());
    core.wr(UC_ARM_REG_R0, l.iterations);
    core.wr(UC_ARM_REG_R7, img.symbol("results")->addr);
    core.wr(UC_ARM_REG_SP, img.initial_sp());
    const auto t0 = Clock::now();
    check(uc_emu_start(core.uc, img.symbol(l.label)->addr | 1, img.symbol(l.done)->addr, 0, 0),
          "loop");
    const auto t1 = Clock::now();
    if (core.rd(UC_ARM_REG_R0) != 0) fail(fmt::format("raw Unicorn's {} loop failed", l.name));
    return static_cast<double>(std::uint64_t{l.iterations} * l.per_iteration) / seconds(t0, t1) /
           1e6;
}

// ---- Writers ------------------------------------------------------------------------------------

struct Writers {
    double ns_per_edge, ns_per_access;
};

// Tintelle over 600 ms with every edge and access kept, then its VCD and its trace written to
// memory.
Writers writers() {
    sim::Simulator s(kTintelle);
    s.run_for_time(600e6);
    std::ostringstream vcd, trace;
    const auto t0 = Clock::now();
    s.write_vcd(vcd);
    const auto t1 = Clock::now();
    s.write_trace(trace);
    const auto t2 = Clock::now();
    return {seconds(t0, t1) * 1e9 / static_cast<double>(s.chip().edges().size()),
            seconds(t1, t2) * 1e9 / static_cast<double>(s.chip().log().size())};
}

// ---- Whole process ------------------------------------------------------------------------------

// Wall time of the whole process, in ms.
double run_process(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        fail("cannot start " + args[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const auto t1 = Clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("stm32sim failed");
    return seconds(t0, t1) * 1e3;
}

std::string verdict(bool met) {
    return met ? "met" : "MISSED";
}

}  // namespace

int main() {
    const std::string sim_path = STM32SIM_PATH;

    // 1. Tintelle in process, and raw Unicorn on its interrupt path
    std::vector<double> rtf, ns_irq, raw_ns;
    InProcess last{};
    for (int i = 0; i < kRuns; ++i) {
        last = tintelle_in_process(6.0);
        rtf.push_back(last.rtf);
        ns_irq.push_back(last.ns_per_irq);
        raw_ns.push_back(raw_tintelle_ns_per_irq(last.irqs));
    }
    const double rtf_m = median(rtf), ns_m = median(ns_irq), raw_ns_m = median(raw_ns);
    constexpr double kSamplePeriodNs = 6552 / 72e-3;  // one TIM4 update every 91 us
    const double raw_ceiling = kSamplePeriodNs / raw_ns_m;

    // 2. The whole process
    std::vector<double> proc, start;
    for (int i = 0; i < kRuns; ++i) {
        proc.push_back(run_process({sim_path, kTintelle, "--time", "600ms"}));
        start.push_back(run_process({sim_path, kTintelle, "--time", "1us"}));
    }
    const double proc_m = median(proc), start_m = median(start);
    const double proc_rtf = 600.0 / proc_m;

    // 3. Loops
    struct LoopResult {
        double sim, raw, ratio;
    };
    std::vector<LoopResult> loops;
    for (const Loop& l : kLoopsRun) {
        std::vector<double> s, r, q;
        for (int i = 0; i < kRuns; ++i) {
            r.push_back(raw_loop(l));
            s.push_back(sim_loop(l));
            q.push_back(s.back() / r.back());
        }
        loops.push_back({median(s), median(r), median(q)});
    }

    // 4. Writers
    std::vector<double> per_edge, per_access;
    for (int i = 0; i < kRuns; ++i) {
        const Writers w = writers();
        per_edge.push_back(w.ns_per_edge);
        per_access.push_back(w.ns_per_access);
    }
    const double edge_m = median(per_edge), access_m = median(per_access);

    // ---- Report
    fmt::print("bench_sim: medians of {} runs; raw Unicorn as the reference, in the same run\n",
               kRuns);
    fmt::print(
        "  Tintelle in process, 6 s simulated: real-time factor {:.0f} x (goal >= 300: {})\n",
        rtf_m, verdict(rtf_m >= 300));
    fmt::print(
        "    {} interrupts, {} instructions; host time per interrupt {:.0f} ns (goal <= 300: "
        "{})\n",
        last.irqs, last.instructions, ns_m, verdict(ns_m <= 300));
    fmt::print(
        "    raw Unicorn, trivial peripherals, no chip model: {:.0f} ns per interrupt, a "
        "ceiling of {:.0f} x\n",
        raw_ns_m, raw_ceiling);
    fmt::print(
        "  stm32sim Tintelle.elf --time 600ms, whole process: {:.2f} ms, {:.0f} x (goal >= "
        "100: {}); start-up {:.2f} ms (goal <= 2: {})\n",
        proc_m, proc_rtf, verdict(proc_rtf >= 100), start_m, verdict(start_m <= 2));
    const double kGoal[3] = {0.15, 5.0, 0.0};
    for (std::size_t i = 0; i < loops.size(); ++i) {
        fmt::print(
            "  {:<5} loop: stm32sim {:7.1f} M instructions/s, raw Unicorn {:7.1f}, ratio "
            "{:.2f}{}\n",
            kLoopsRun[i].name, loops[i].sim, loops[i].raw, loops[i].ratio,
            kGoal[i] > 0
                ? fmt::format(" (goal >= {}: {})", kGoal[i], verdict(loops[i].ratio >= kGoal[i]))
                : std::string());
    }
    fmt::print("  writers, Tintelle 600 ms: VCD {:.1f} ns per edge, trace {:.1f} ns per access\n",
               edge_m, access_m);

    // ---- JSON
    std::string j = "{\n";
    j += fmt::format("  \"runs\": {},\n", kRuns);
    j += fmt::format(
        "  \"tintelle_in_process\": {{\"simulated_s\": 6, \"rtf\": {:.1f}, \"ns_per_interrupt\": "
        "{:.1f}, \"interrupts\": {}, \"instructions\": {}}},\n",
        rtf_m, ns_m, last.irqs, last.instructions);
    j += fmt::format(
        "  \"unicorn_tintelle\": {{\"ns_per_interrupt\": {:.1f}, \"rtf_ceiling\": {:.1f}}},\n",
        raw_ns_m, raw_ceiling);
    j += fmt::format(
        "  \"tintelle_process_600ms\": {{\"wall_ms\": {:.3f}, \"rtf\": {:.1f}, \"startup_ms\": "
        "{:.3f}}},\n",
        proc_m, proc_rtf, start_m);
    j += "  \"loops\": {";
    for (std::size_t i = 0; i < loops.size(); ++i) {
        j += fmt::format(
            "{}\n    \"{}\": {{\"stm32sim_mips\": {:.1f}, \"unicorn_mips\": {:.1f}, \"ratio\": "
            "{:.3f}}}",
            i ? "," : "", kLoopsRun[i].name, loops[i].sim, loops[i].raw, loops[i].ratio);
    }
    j += "\n  },\n";
    j += fmt::format(
        "  \"writers\": {{\"vcd_ns_per_edge\": {:.1f}, \"trace_ns_per_access\": {:.1f}}}\n", edge_m,
        access_m);
    j += "}\n";
    const std::filesystem::path out = OUT_DIR;
    std::filesystem::create_directories(out);
    std::ofstream(out / "bench.json") << j;
    fmt::print("  written to {}\n", (out / "bench.json").string());
    return 0;
}
