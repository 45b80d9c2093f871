// Simulator memory against simulated time (make bench): the command run on Tintelle for 6 s and
// 60 s simulated without outputs (goal: flat, the long run's peak within 1.1 times the short
// run's), and for 10 s and 300 s writing every output, VCD, trace and JSON (goal: flat, within
// 1.25 times plus 2 MiB). The peak is the child's own maximum resident set, from wait4's rusage.
// The kernel starts a child's peak at the size of the process it executes from: the copy made by
// fork, of this small process, so the figure is the command's own. (A child started through
// vfork, as posix_spawn does, would start from the parent's peak; so would one forked from a
// process that has run simulations.) The figures go to stdout and to build/out/bench_memory.json.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Peak {
    int seconds;           // simulated
    double wall_s;         // host
    long max_rss_kib;      // peak resident memory
    std::uintmax_t bytes;  // of the outputs written
};

// The command on Tintelle for `seconds` simulated, writing every output into dir when outputs.
Peak run(const fs::path& dir, int seconds, bool outputs) {
    const std::string time = fmt::format("{}s", seconds);
    const std::string vcd = (dir / "t.vcd").string(), trace = (dir / "t.txt").string(),
                      json = (dir / "t.json").string();
    std::vector<std::string> args{STM32SIM_PATH, std::string(FIRMWARE_DIR) + "/Tintelle.elf",
                                  "--time", time};
    if (outputs) {
        args.insert(args.end(), {"--vcd", vcd, "--trace", trace, "--json", json});
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage use{};
    if (pid < 0 || ::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "bench: stm32sim on Tintelle for {} failed (status {:#x})\n", time,
                   status);
        std::exit(1);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uintmax_t bytes = 0;
    if (outputs) {
        for (const auto& f : {vcd, trace, json}) {
            bytes += fs::file_size(f);
            fs::remove(f);
        }
    }
    return {seconds, wall, use.ru_maxrss, bytes};
}

// The run with the median peak of three.
Peak median_of_three(const fs::path& dir, int seconds) {
    std::vector<Peak> runs;
    runs.reserve(3);
    for (int i = 0; i < 3; ++i) {
        runs.push_back(run(dir, seconds, false));
    }
    std::sort(runs.begin(), runs.end(),
              [](const Peak& x, const Peak& y) { return x.max_rss_kib < y.max_rss_kib; });
    return runs[1];
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

}  // namespace

int main() {
    std::string tmpl = (fs::path(BENCH_DIR) / "memory-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fmt::print(stderr, "bench: cannot make a folder in {}\n", BENCH_DIR);
        return 1;
    }
    const fs::path dir = tmpl;
    const Peak bare_a = median_of_three(dir, 6);
    const Peak bare_b = median_of_three(dir, 60);
    const Peak a = run(dir, 10, true);
    const Peak b = run(dir, 300, true);
    fs::remove_all(dir);

    const bool bare_flat = bare_b.max_rss_kib * 10 <= bare_a.max_rss_kib * 11;
    fmt::print(
        "memory: Tintelle without outputs, median of 3: peak {:.1f} MiB over 6 s, {:.1f} MiB over "
        "60 s ({}; goal: flat, at most 1.1x)\n",
        mib(bare_a.max_rss_kib), mib(bare_b.max_rss_kib), bare_flat ? "flat" : "NOT flat");

    const double ratio = static_cast<double>(b.max_rss_kib) / static_cast<double>(a.max_rss_kib);
    const bool flat = b.max_rss_kib <= a.max_rss_kib * 5 / 4 + 2048;
    for (const Peak& p : {a, b}) {
        fmt::print(
            "memory: Tintelle {:>3} s simulated, every output ({:.0f} MB written): peak {:.1f} "
            "MiB, {:.1f} s\n",
            p.seconds, static_cast<double>(p.bytes) / 1e6, mib(p.max_rss_kib), p.wall_s);
    }
    fmt::print("memory: 300 s against 10 s: {:.2f}x ({}; goal: flat, at most 1.25x + 2 MiB)\n",
               ratio, flat ? "flat" : "NOT flat");

    const fs::path out = BENCH_OUT_DIR;
    std::error_code ec;
    fs::create_directories(out, ec);
    if (std::FILE* f = std::fopen((out / "bench_memory.json").c_str(), "w")) {
        fmt::print(f,
                   "{{\n  \"image\": \"Tintelle\",\n"
                   "  \"no_outputs\": {{\"peak_rss_kib_6s\": {}, \"peak_rss_kib_60s\": {}, "
                   "\"flat\": {}}},\n"
                   "  \"outputs\": [\"vcd\", \"trace\", \"json\"],\n"
                   "  \"runs\": [\n"
                   "    {{\"simulated_s\": {}, \"peak_rss_kib\": {}, \"wall_s\": {:.3f}}},\n"
                   "    {{\"simulated_s\": {}, \"peak_rss_kib\": {}, \"wall_s\": {:.3f}}}\n  ],\n"
                   "  \"ratio\": {:.3f},\n  \"flat\": {}\n}}\n",
                   bare_a.max_rss_kib, bare_b.max_rss_kib, bare_flat, a.seconds, a.max_rss_kib,
                   a.wall_s, b.seconds, b.max_rss_kib, b.wall_s, ratio, flat);
        std::fclose(f);
    }
    return flat && bare_flat ? 0 : 1;
}
