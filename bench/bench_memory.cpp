// Simulator memory against simulated time (make bench): the command run on Tintelle for 10 s and
// for 300 s simulated, writing every output (VCD, trace, JSON), and the peak resident memory of
// each run as the kernel counts it (getrusage of the child). Goal: flat, the long run's peak
// within 1.25 times the short run's plus 2 MiB. The figures go to stdout and to
// build/out/bench_memory.json.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

Peak run(const fs::path& dir, int seconds) {
    const std::string time = fmt::format("{}s", seconds);
    const std::string vcd = (dir / "t.vcd").string(), trace = (dir / "t.txt").string(),
                      json = (dir / "t.json").string();
    std::vector<std::string> args{STM32SIM_PATH, std::string(FIRMWARE_DIR) + "/Tintelle.elf",
                                  "--time",      time,
                                  "--vcd",       vcd,
                                  "--trace",     trace,
                                  "--json",      json};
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
    for (const auto& f : {vcd, trace, json}) {
        bytes += fs::file_size(f);
        fs::remove(f);
    }
    return {seconds, wall, use.ru_maxrss, bytes};
}

}  // namespace

int main() {
    std::string tmpl = (fs::path(BENCH_DIR) / "memory-run-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        fmt::print(stderr, "bench: cannot make a folder in {}\n", BENCH_DIR);
        return 1;
    }
    const fs::path dir = tmpl;
    const Peak a = run(dir, 10);
    const Peak b = run(dir, 300);
    fs::remove_all(dir);

    const double ratio = static_cast<double>(b.max_rss_kib) / static_cast<double>(a.max_rss_kib);
    const bool flat = b.max_rss_kib <= a.max_rss_kib * 5 / 4 + 2048;
    for (const Peak& p : {a, b}) {
        fmt::print(
            "memory: Tintelle {:>3} s simulated, every output ({:.0f} MB written): peak {:.1f} "
            "MiB, {:.1f} s\n",
            p.seconds, static_cast<double>(p.bytes) / 1e6,
            static_cast<double>(p.max_rss_kib) / 1024.0, p.wall_s);
    }
    fmt::print("memory: 300 s against 10 s: {:.2f}x ({}; goal: flat, at most 1.25x + 2 MiB)\n",
               ratio, flat ? "flat" : "NOT flat");

    const fs::path out = BENCH_OUT_DIR;
    std::error_code ec;
    fs::create_directories(out, ec);
    if (std::FILE* f = std::fopen((out / "bench_memory.json").c_str(), "w")) {
        fmt::print(
            f,
            "{{\n  \"image\": \"Tintelle\",\n  \"outputs\": [\"vcd\", \"trace\", \"json\"],\n"
            "  \"runs\": [\n"
            "    {{\"simulated_s\": {}, \"peak_rss_kib\": {}, \"wall_s\": {:.3f}}},\n"
            "    {{\"simulated_s\": {}, \"peak_rss_kib\": {}, \"wall_s\": {:.3f}}}\n  ],\n"
            "  \"ratio\": {:.3f},\n  \"flat\": {}\n}}\n",
            a.seconds, a.max_rss_kib, a.wall_s, b.seconds, b.max_rss_kib, b.wall_s, ratio, flat);
        std::fclose(f);
    }
    return flat ? 0 : 1;
}
