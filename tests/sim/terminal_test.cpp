// The simulator with what ordinary firmware touches: a USART as a terminal (--uart, --uart-in),
// a button on an EXTI line, a timer set up by words, the clocks' start-up times; and the ends
// that say what went wrong: a stall on an unmodelled register, refused accesses without end.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "simulator.h"
#include "usart.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Outcome {
    int exit_code;
    std::string out, err;
    long max_rss_kb;  // the child's peak resident set (charged with the test's own pages)
};

class Terminal : public ::testing::Test {
public:
    Terminal() : dir_(fs::temp_directory_path() / fmt::format("stm32sim_term_{}", ::getpid())) {
        fs::create_directories(dir_);
    }
    ~Terminal() override { fs::remove_all(dir_); }

    // The command with these arguments, stdout and stderr to files, no shell; stdin from
    // /dev/null, or a pipe that `input` is written to, then closed.
    Outcome run(const std::string& program, const std::vector<std::string>& args,
                const std::string* input = nullptr) {
        const std::string out = (dir_ / "out").string(), err = (dir_ / "err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::array<int, 2> pipe_fds = {-1, -1};
        if (input != nullptr) {
            EXPECT_EQ(::pipe(pipe_fds.data()), 0);
            posix_spawn_file_actions_adddup2(&fa, pipe_fds[0], 0);
            posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
            posix_spawn_file_actions_addclose(&fa, pipe_fds[1]);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (input != nullptr) {
            ::close(pipe_fds[0]);
            if (rc == 0) {
                EXPECT_EQ(::write(pipe_fds[1], input->data(), input->size()),
                          static_cast<ssize_t>(input->size()));
            }
            ::close(pipe_fds[1]);
        }
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << program;
            return {-1, "", "", 0};
        }
        int status = 0;
        rusage ru{};
        ::wait4(pid, &status, 0, &ru);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err), ru.ru_maxrss};
    }
    Outcome sim(const std::vector<std::string>& args) { return run(STM32SIM_PATH, args); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// One pin's changes in a VCD: (time in ns, level '0', '1', 'z').
std::vector<std::pair<double, char>> vcd_changes(const std::string& vcd, const std::string& pin) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(vcd, m, std::regex("\\$var wire 1 (\\S+) " + pin + " \\$end")));
    const std::string id = m[1];
    std::vector<std::pair<double, char>> out;
    std::istringstream in(vcd);
    double t = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with('#')) {
            t = std::stod(line.substr(1));
        } else if (line.size() == id.size() + 1 && line.substr(1) == id) {
            out.emplace_back(t, line[0]);
        }
    }
    return out;
}

// 8N1 frames on a TX line at `bit` ns per bit: each change at a whole number of bits from the
// first start bit (within the VCD's rounding to 1 ns), the bytes read at the middle of each bit.
std::string decode_8n1(const std::vector<std::pair<double, char>>& line, double bit) {
    std::size_t i = 0;
    while (i < line.size() && line[i].second != '0') ++i;
    if (i == line.size()) return "";
    const double t0 = line[i].first;
    for (std::size_t j = i; j < line.size(); ++j) {
        const double bits = (line[j].first - t0) / bit;
        EXPECT_NEAR(line[j].first, t0 + std::round(bits) * bit, 1.0) << "change " << j;
    }
    const auto level_at = [&](double t) {
        char l = '1';
        for (const auto& [tc, v] : line) {
            if (tc > t) break;
            l = v;
        }
        return l;
    };
    std::string text;
    double start = t0;
    for (;;) {
        EXPECT_EQ(level_at(start + bit / 2), '0');  // start bit
        unsigned byte = 0;
        for (unsigned b = 0; b < 8; ++b) {
            if (level_at(start + (1.5 + b) * bit) == '1') byte |= 1U << b;
        }
        EXPECT_EQ(level_at(start + 9.5 * bit), '1');  // stop bit
        text.push_back(static_cast<char>(byte));
        // the next start bit: the first fall after this frame's stop bit began
        const auto next = std::find_if(line.begin(), line.end(), [&](const auto& c) {
            return c.first >= start + 9 * bit + 1 && c.second == '0';
        });
        if (next == line.end()) break;
        start = next->first;
    }
    return text;
}

constexpr double kBit115200 = 1e9 * 625 / 72e6;  // BRR 625 at PCLK2 72 MHz: 8680.56 ns

}  // namespace

// ---- USART
// ---------------------------------------------------------------------------------------

TEST_F(Terminal, hello_comes_out_on_stdout_and_on_its_tx_line_at_115200_baud) {
    // --uart before the image: it takes one value, the image stays the image
    const Outcome r = sim({"--uart", "USART1", simtest::test_image("uart_hello"), "--time", "5ms",
                           "--vcd", path("h.vcd"), "--json", path("h.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // the bytes first, then a line that ends them, then the summary
    EXPECT_TRUE(r.out.starts_with("hello\n---- end of USART1 ----\nimage    ")) << r.out;
    EXPECT_NE(r.out.find("uart     USART1 6 bytes sent; 0 received, 0 lost, 0 still to come; "
                         "115200 baud (BRR 0x271 at 72 MHz), 8N1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(slurp(path("h.json"))
                  .find("{\"usart\": \"USART1\", \"sent\": 6, \"received\": 0, \"lost\": 0, "
                        "\"waiting\": 0, \"baud\": 115200, \"brr\": 625, \"pclk_hz\": 72000000, "
                        "\"format\": \"8N1\"}"),
              std::string::npos);

    const auto tx = vcd_changes(slurp(path("h.vcd")), "PA9");
    ASSERT_GE(tx.size(), 3U);
    // PA9 floats until configured, then idles high: the idle frame (10 bits) before the first
    EXPECT_EQ(tx[0].second, 'z');
    EXPECT_EQ(tx[1].second, '1');
    EXPECT_NEAR(tx[2].first - tx[1].first, 10 * kBit115200, 1.0);
    EXPECT_EQ(decode_8n1(tx, kBit115200), "hello\n");
    EXPECT_EQ(tx.back().second, '1');  // idle after the last stop bit
}

TEST_F(Terminal, a_received_line_is_echoed_back_to_stdout_or_a_file) {
    std::ofstream(path("in.txt"), std::ios::binary) << "from a file\n";
    struct Case {
        const char* name;
        std::string in;   // --uart-in
        std::string out;  // --uart
        std::string echoed;
    };
    const std::vector<Case> cases = {
        {"text to stdout", "USART1=text:ping\\n", "USART1", "ping\n"},
        {"escapes", "USART1=text:h\\x69\\t\\\\\\r\\n", "USART1", "hi\t\\\r\n"},
        {"file to file", "USART1=file:" + path("in.txt"), "USART1=file:" + path("echo.txt"),
         "from a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("echo.txt"));
        const Outcome r = sim({simtest::test_image("uart_echo"), "--time", "10ms", "--uart-in",
                               c.in, "--uart", c.out});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        const auto n = c.echoed.size();
        EXPECT_NE(
            r.out.find(fmt::format("USART1 {} bytes sent; {} received, 0 lost, 0 still", n, n)),
            std::string::npos)
            << r.out;
        if (c.out == "USART1") {
            EXPECT_TRUE(r.out.starts_with(c.echoed + "---- end of USART1 ----\n")) << r.out;
        } else {
            EXPECT_EQ(slurp(path("echo.txt")), c.echoed);
            EXPECT_TRUE(r.out.starts_with("image    ")) << r.out;
        }
    }
}

TEST_F(Terminal, bad_uart_and_clock_arguments_are_refused_with_one_line_and_nothing_written) {
    const std::string img = simtest::test_image("uart_hello");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--uart", "USART4"}, "--uart USART4: USART4 is not a USART"},
        {{"--uart", "USART1=pipe:x"}, "give USARTn (stdout) or USARTn=file:PATH"},
        {{"--uart", "USART1", "--uart", "usart1=file:" + path("o.txt")}, "USART1 given twice"},
        {{"--uart", "USART1=file:/nonexistent/o.txt"}, "/nonexistent/o.txt"},
        {{"--uart-in", "USART1"}, "give USARTn=file:PATH or USARTn=text:BYTES"},
        {{"--uart-in", "USART2=text:a\\qb"}, "unknown escape \\q"},
        {{"--uart-in", "USART2=text:\\x4"}, "\\x takes two hex digits"},
        {{"--uart-in", "USART2=text:ab\\"}, "a backslash ends the text"},
        {{"--uart-in", "USART3=file:/nonexistent/in.txt"}, "/nonexistent/in.txt"},
        {{"--uart-in", "USART1=file:/dev/stdin"}, "for stdin or a pipe give --uart USARTn=stdio"},
        {{"--uart", "USART1=stdio", "--uart", "USART2=stdio"}, "stdin already feeds USART1"},
        {{"--uart-in", "USART1=pty"}, "a live line goes both ways: give --uart USART1=pty"},
        {{"--uart-in", "USART1=stdio"}, "give --uart USART1=stdio"},
        {{"--uart-in", "USART1=text:hi,gap=abc"}, "--uart-in USART1=text:hi,gap=abc: gap=abc: "},
        {{"--uart-in", "USART1=text:hi,gap=-2ms"}, "gap=-2ms: "},
        {{"--uart", "USART1=stdio", "--semihosting"}, "stdin is the semihosting console's"},
        {{"--hse-startup", "soon"}, "--hse-startup soon: not a time"},
        {{"--pll-lock", "1.5us"}, "--pll-lock 1.5us: not a time in whole microseconds"},
        {{"--lse-startup", "soon"}, "--lse-startup soon: not a time"},
        {{"--hse", "25000000"},
         "--hse 25000000: not a crystal frequency in Hz (4000000 to 16000000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {img, "--json", path("r.json")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = sim(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_FALSE(fs::exists(path("r.json")));
        EXPECT_FALSE(fs::exists(path("o.txt")));
    }
    // nothing left behind in the folder (no temporary of an output file)
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_TRUE(e.path().filename() == "out" || e.path().filename() == "err") << e.path();
    }
}

// ---- Clocks: HSE start-up and PLL lock as the command sets them -------------------------------

// In the trace: HSERDY first reads 1 at the start-up time (at 8 MHz, HSI) after the write of
// HSEON, or at the first read after it, and the firmware's poll read it 0 before; likewise PLLRDY
// after PLLON.
TEST_F(Terminal, hse_startup_and_pll_lock_take_the_time_the_command_gives) {
    struct Case {
        std::vector<std::string> args;
        std::uint64_t hse_cycles, pll_cycles;
    };
    const std::vector<Case> cases = {
        {{}, 16000, 1600},  // 2 ms and 200 us by default
        {{"--hse-startup", "1ms", "--pll-lock", "50us"}, 8000, 400},
        {{"--hse-startup", "0", "--pll-lock", "0us"}, 0, 0},
    };
    const std::regex access(R"(^\s*(\d+)\s+\S+ ([RW]) 32\s+0x40021000 RCC_CR\s+0x([0-9A-F]+)$)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hse_cycles);
        std::vector<std::string> args = {simtest::test_image("uart_hello"), "--time", "4ms",
                                         "--trace", path("t.txt")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = sim(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::optional<std::uint64_t> hse_on, hse_rdy, pll_on, pll_rdy, hse_wait, pll_wait;
        std::istringstream in(slurp(path("t.txt")));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_match(line, m, access)) continue;
            const std::uint64_t cycle = std::stoull(m[1]);
            const auto v = static_cast<std::uint32_t>(std::stoul(m[3], nullptr, 16));
            if (m[2] == "W") {
                if ((v & (1U << 16)) && !hse_on) hse_on = cycle;
                if ((v & (1U << 24)) && !pll_on) pll_on = cycle;
            } else {
                if (hse_on && !hse_rdy) ((v & (1U << 17)) ? hse_rdy : hse_wait) = cycle;
                if (pll_on && !pll_rdy) ((v & (1U << 25)) ? pll_rdy : pll_wait) = cycle;
            }
        }
        ASSERT_TRUE(hse_on && hse_rdy && pll_on && pll_rdy);
        EXPECT_GE(*hse_rdy, *hse_on + c.hse_cycles);
        EXPECT_LT(hse_wait.value_or(0), *hse_on + c.hse_cycles);
        EXPECT_GE(*pll_rdy, *pll_on + c.pll_cycles);
        EXPECT_LT(pll_wait.value_or(0), *pll_on + c.pll_cycles);
        if (c.hse_cycles != 0) {  // polled 0 until a turn of the loop before
            ASSERT_TRUE(hse_wait && pll_wait);
            EXPECT_LT(*hse_rdy - *hse_wait, 16U);
            EXPECT_LT(*pll_rdy - *pll_wait, 16U);
        }
    }
}

// The trace streamed as the run goes (the command's way) is the trace of the kept log.
TEST_F(Terminal, the_streamed_trace_is_the_trace_of_the_access_log) {
    sim::Simulator kept(simtest::test_image("uart_echo"));
    kept.chip().device<chip::Usart>(1).send(std::vector<std::uint8_t>{'o', 'k', '\n'}, 0);
    kept.run_for_time(4e6);
    std::ostringstream from_log;
    kept.write_trace(from_log);

    sim::Simulator streamed(simtest::test_image("uart_echo"), sim::Options{.keep_log = false});
    streamed.chip().device<chip::Usart>(1).send(std::vector<std::uint8_t>{'o', 'k', '\n'}, 0);
    std::FILE* f = std::fopen(path("s.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    streamed.stream_trace(f);
    streamed.run_for_time(4e6);
    streamed.stream_trace(nullptr);
    std::fclose(f);
    EXPECT_TRUE(streamed.chip().log().empty());
    const std::string expected = from_log.str();
    EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 1000);
    EXPECT_EQ(slurp(path("s.txt")), expected);
}

// ---- Nothing silently wrong ------------------------------------------------------------------

TEST_F(Terminal, a_poll_of_an_unmodelled_register_is_a_stall_that_names_it) {
    const Outcome r =
        sim({simtest::test_image("poll_unmodelled"), "--time", "1s", "--json", path("p.json")});
    EXPECT_EQ(r.exit_code, 3);
    const std::regex end_line(
        "\nend      stalled in poll at 0x[0-9A-F]{8}, after \\d+ cycles: I2C1_SR1 polled 1000 "
        "times: reads 0x0, I2C1 is not modelled[^\n]* \\(exit 3\\)\n$");
    EXPECT_TRUE(std::regex_search(r.out, end_line)) << r.out;
    const std::string json = slurp(path("p.json"));
    EXPECT_NE(json.find("\"reason\": \"stall\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_code\": 3"), std::string::npos) << json;
    // its reads were refused too: named on stderr, but the stall keeps its own code
    EXPECT_EQ(r.err,
              "stm32sim: 1000 refused or partly ignored accesses, the first to I2C1_SR1 at "
              "cycle 2228: read of 32 bits from 0x40005414 (I2C1_SR1): I2C1 is not modelled\n");
}

// Ten seconds of refused accesses: the run ends with exit 6 and names the first and the count;
// its notes, its JSON and its memory stay the size they are after one second. Outcome by the
// command built without sanitizers, whose peak memory is its own.
TEST_F(Terminal, refused_accesses_for_10_s_stay_in_fixed_memory_and_end_with_exit_6) {
    std::vector<Outcome> runs;
    for (const char* t : {"1s", "10s"}) {
        runs.push_back(run(PEAK_RSS_PATH,
                           {path("rss"), STM32SIM_PLAIN_PATH, simtest::test_image("refused_loop"),
                            "--time", t, "--json", path(fmt::format("r{}.json", t))}));
        runs.back().max_rss_kb = std::stol(slurp(path("rss")));
    }
    const Outcome& r = runs[1];
    EXPECT_EQ(r.exit_code, 6) << r.err;
    const std::string json = slurp(path("r10s.json"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(json, m, std::regex("\"refused\": \\{\"count\": (\\d+), ")));
    const std::uint64_t count = std::stoull(m[1]);
    // a turn of the loop (two refused accesses) takes well under 16 cycles; 80 M cycles in all
    EXPECT_GT(count, 10'000'000U);
    const std::string first =
        "write of 16 bits to TIM4_ARR (0x4000082c) while TIM4EN is off: dropped";
    EXPECT_EQ(r.err, fmt::format("stm32sim: {} refused or partly ignored accesses, the first to "
                                 "TIM4_ARR at cycle 2228: {}\n",
                                 count, first));
    EXPECT_NE(r.out.find(fmt::format("core in 0x080000F6; {} refused", count)), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(fmt::format("{} (exit 6)\n", first)), std::string::npos) << r.out;
    EXPECT_NE(json.find("\"register\": \"TIM4_ARR\""), std::string::npos);
    EXPECT_NE(json.find("\"exit_code\": 6"), std::string::npos);
    EXPECT_NE(json.find("\"reason\": \"time_limit\""), std::string::npos);
    // two notes, each with its count, which add up
    const std::regex note(R"(\((\d+) times, the last at cycle \d+\))");
    std::uint64_t sum = 0;
    int notes = 0;
    for (auto it = std::sregex_iterator(json.begin(), json.end(), note);
         it != std::sregex_iterator(); ++it, ++notes) {
        sum += std::stoull((*it)[1]);
    }
    EXPECT_EQ(notes, 2);
    EXPECT_EQ(sum, count);
    // bounded: the JSON a few hundred bytes longer than after 1 s at most (its numbers' digits),
    // the peak memory within 1 MiB of it and small
    EXPECT_LT(json.size(), slurp(path("r1s.json")).size() + 64);
    EXPECT_LT(r.max_rss_kb, runs[0].max_rss_kb + 1024);
    EXPECT_LT(r.max_rss_kb, 32 * 1024);
}

// ---- EXTI, timers by word, open-drain pins: through the simulator's API ------------------------

// Three presses on PA0 (high 2000 cycles, then low 2000), driven while main sleeps in WFI: one
// entry of EXTI0_IRQHandler per edge of the image's trigger, each 12 cycles after its edge.
TEST(TerminalApi, a_driven_button_on_pa0_enters_exti0_once_per_edge_of_its_trigger) {
    struct Case {
        const char* image;
        bool rising, falling;
    };
    for (const Case& c : {Case{"exti_rising", true, false}, Case{"exti_falling", false, true},
                          Case{"exti_both", true, true}}) {
        SCOPED_TRACE(c.image);
        sim::Simulator s(simtest::test_image(c.image));
        ASSERT_EQ(s.run_until_pc("idle", 100000), sim::Stop::Reached);
        std::vector<std::uint64_t> entries;
        s.on_exception([&](const sim::ExceptionEvent& e) {
            if (e.kind == sim::ExceptionEvent::Entry && e.number == 16 + 6) {
                entries.push_back(e.cycle);
            }
        });
        const chip::Pin pa0{chip::Port::A, 0};
        const std::uint64_t t0 = s.cycles() + 1000;
        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = 0; i < 3; ++i) {
            const std::uint64_t press = t0 + 4000 * i, release = press + 2000;
            s.chip().drive_pin(pa0, chip::Level::High, press);
            s.chip().drive_pin(pa0, chip::Level::Low, release);
            if (c.rising) expected.push_back(press + 12);
            if (c.falling) expected.push_back(release + 12);
            ASSERT_EQ(s.run_until(release + 2000), sim::Stop::Reached);
        }
        EXPECT_EQ(entries, expected);
        EXPECT_EQ(s.read_u32(s.address_of("results") + 4), expected.size());
    }
}

// TIM2 set up and acknowledged by words counts and interrupts as with half-words: the same
// update interrupts at the same cycles from the write that starts the counter.
TEST(TerminalApi, a_timer_set_up_by_words_interrupts_as_one_set_up_by_half_words) {
    std::vector<std::vector<std::uint64_t>> seen;
    for (const char* image : {"idle_wfi", "timer_words"}) {
        SCOPED_TRACE(image);
        sim::Simulator s(simtest::test_image(image));
        std::vector<std::uint64_t> entries;
        s.on_exception([&](const sim::ExceptionEvent& e) {
            if (e.kind == sim::ExceptionEvent::Entry && e.number == 16 + 28) {
                entries.push_back(e.cycle);
            }
        });
        ASSERT_EQ(s.run_for(20000), sim::Stop::Reached);
        const auto& log = s.chip().log();
        const auto cen = std::find_if(log.begin(), log.end(), [](const chip::Access& a) {
            return a.dir == chip::Dir::Write && a.addr == 0x40000000 && (a.value & 1);
        });
        ASSERT_NE(cen, log.end());
        for (auto& e : entries) e -= cen->cycle;
        EXPECT_GE(entries.size(), 15U);
        EXPECT_EQ(entries.front(), 1012U);  // update at 1000 counter steps, entry 12 later
        EXPECT_EQ(s.read_u32(s.address_of("results") + 4), entries.size());
        EXPECT_TRUE(s.summary().model_reports.empty());
        entries.resize(15);
        seen.push_back(entries);
    }
    EXPECT_EQ(seen[0], seen[1]);
}

// PB0 toggled from outside the firmware (through the bus, as a debugger writes) while it sleeps
// with nothing to wake it: high 300 of each 1000 cycles. As an open-drain output its high is the
// line let go, read through a pull-up: the same periods and duty as push-pull.
TEST(TerminalApi, an_open_drain_pin_gets_the_period_and_duty_of_a_push_pull_one) {
    struct Case {
        const char* name;
        std::uint32_t crl;  // PB0: MODE 10 (2 MHz), CNF 00 push-pull or 01 open drain
    };
    // With the edges kept (statistics made from them at the end) and without (made edge by
    // edge as the run goes).
    for (const bool keep : {true, false}) {
        for (const Case& c : {Case{"push-pull", 0x2}, Case{"open drain", 0x6}}) {
            SCOPED_TRACE(fmt::format("{}, keep_edges {}", c.name, keep));
            sim::Simulator s(simtest::test_image("exti_rising"),
                             sim::Options{.pins = {{chip::Port::B, 0}}, .keep_edges = keep});
            ASSERT_EQ(s.run_until_pc("idle", 100000), sim::Stop::Reached);
            const auto poke32 = [&](std::uint32_t addr, std::uint32_t v) {
                const std::array<std::uint8_t, 4> b = {
                    static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
                ASSERT_TRUE(s.poke(addr, b));
            };
            poke32(0x40021018, 0x8);       // RCC_APB2ENR: IOPBEN
            poke32(0x40010C10, 1U << 16);  // GPIOB_BSRR: PB0 low
            poke32(0x40010C00, c.crl);     // GPIOB_CRL
            const std::uint64_t t0 = s.cycles() + 100;
            for (std::uint64_t i = 0; i < 6; ++i) {
                ASSERT_EQ(s.run_until(t0 + 1000 * i), sim::Stop::Reached);
                poke32(0x40010C10, 1);  // PB0 high (released)
                ASSERT_EQ(s.run_until(t0 + 1000 * i + 300), sim::Stop::Reached);
                poke32(0x40010C10, 1U << 16);
            }
            const sim::Summary sum = s.summary();
            ASSERT_EQ(sum.pins.size(), 1U);
            const sim::PinStats& p = sum.pins[0];
            EXPECT_EQ(p.rising, 6U);
            ASSERT_TRUE(p.period_min && p.period_max);
            EXPECT_EQ(*p.period_min, 1000U);
            EXPECT_EQ(*p.period_max, 1000U);
            EXPECT_DOUBLE_EQ(p.duty_mean, 0.3);
            EXPECT_EQ(p.final_level, chip::Level::Low);
        }
    }
}

TEST_F(Terminal, help_names_the_serial_and_clock_options_and_exit_6) {
    const Outcome r = sim({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* s :
         {"--uart", "--uart-in", "USART1=stdio", "USART1=pty", ",gap=2ms", "--hse-startup",
          "--pll-lock", "6 ran to the time limit but the chip model refused accesses"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
}

// ---- The serial console example (examples/Console) ---------------------------------------------

TEST_F(Terminal, the_console_example_echoes_a_line_and_answers_it_at_115200_baud) {
    const Outcome r =
        sim({simtest::firmware_image("Console"), "--time", "20ms", "--uart-in",
             "USART1=text:hello\\r", "--uart", "USART1", "--pins", "PA9", "--vcd", path("c.vcd")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::string text = "> hello\r\nyou said: hello\r\n> ";
    EXPECT_TRUE(r.out.starts_with(text + "\n---- end of USART1 ----\nimage    ")) << r.out;
    EXPECT_NE(r.out.find("uart     USART1 28 bytes sent; 6 received, 0 lost, 0 still to come"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("-> USART1_IRQHandler"), std::string::npos) << r.out;

    const auto tx = vcd_changes(slurp(path("c.vcd")), "PA9");
    EXPECT_EQ(decode_8n1(tx, kBit115200), text);
    // A byte comes in every 86.8 us (a 10-bit frame), and each is echoed while the one before is
    // still being sent: the 28 frames follow each other without a gap. The last byte, ' ', ends
    // with its rise to the stop bit, 9 bits into the 28th frame.
    const auto first =
        std::find_if(tx.begin(), tx.end(), [](const auto& c) { return c.second == '0'; });
    ASSERT_NE(first, tx.end());
    EXPECT_NEAR(tx.back().first - first->first, (27 * 10 + 9) * kBit115200, 1.0);
    EXPECT_EQ(tx.back().second, '1');
}

// ---- Live lines: stdin, a pseudo-terminal; paced input -----------------------------------------

namespace {

// Reads from fd into `got` until it ends with `want` or 20 s pass (a failed run shows what came).
void read_until(int fd, std::string& got, const std::string& want) {
    for (int i = 0; i < 200 && !got.ends_with(want); ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            std::array<char, 256> buf{};
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) return;
            got.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Typed on stdin through a pipe: the answer comes on stdout; once the pipe has ended the run goes
// on to its time limit, whether the firmware sleeps until RXNE's interrupt (Console) or polls SR
// for RXNE (uart_echo: with a live line that poll is no stall, before or after the end).
TEST_F(Terminal, a_line_on_stdin_through_a_pipe_is_answered_and_its_end_is_no_stall) {
    struct Case {
        std::string image, input, out;
        const char* uart;  // the summary's line; nullptr: none
    };
    const std::vector<Case> cases = {
        {simtest::firmware_image("Console"), "hello\r",
         "> hello\r\nyou said: hello\r\n> \n---- end of USART1 ----\n",
         "USART1 28 bytes sent; 6 received, 0 lost, 0 still to come; 115200 baud"},
        {simtest::test_image("uart_echo"), "ab", "ab\n---- end of USART1 ----\n",
         "USART1 2 bytes sent; 2 received, 0 lost, 0 still to come; 115200 baud"},
        {simtest::test_image("uart_echo"), "", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image + " " + c.input);
        const Outcome r =
            run(STM32SIM_PATH, {c.image, "--time", "30ms", "--uart", "USART1=stdio"}, &c.input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.out + "image    ")) << r.out;
        EXPECT_NE(r.out.find("\nend      time limit: ran 30.000 ms"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\nuart     ") == std::string::npos, c.uart == nullptr) << r.out;
        if (c.uart != nullptr) {
            EXPECT_NE(r.out.find(c.uart), std::string::npos) << r.out;
        }
    }
}

// Both ways through a pseudo-terminal, as picocom uses it: its path on stderr, the prompt
// waiting there for the client that comes later, the client's line echoed and answered. Its
// bytes stay off stdout.
TEST_F(Terminal, the_console_answers_a_client_of_its_pseudo_terminal) {
    std::array<int, 2> err = {-1, -1};
    ASSERT_EQ(::pipe(err.data()), 0);
    const std::string out = path("out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addclose(&fa, err[1]);
    std::vector<std::string> all = {
        STM32SIM_PATH, simtest::firmware_image("Console"), "--uart", "USART1=pty", "--time", "2s"};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, STM32SIM_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);

    std::string said;
    read_until(err[0], said, "\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(said, m, std::regex("USART1 on (/dev/pts/\\d+)\n"))) << said;
    const int fd = ::open(m[1].str().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << m[1];
    ASSERT_EQ(::write(fd, "hi\r", 3), 3);
    std::string got;
    const std::string answer = "> hi\r\nyou said: hi\r\n> ";
    read_until(fd, got, answer);
    EXPECT_EQ(got, answer);
    ::close(fd);

    EXPECT_EQ(wait_exit(pid), 0);
    std::string rest;
    read_until(err[0], rest, "\n");
    ::close(err[0]);
    EXPECT_TRUE(rest.empty()) << rest;
    const std::string text = slurp(out);
    EXPECT_TRUE(text.starts_with("image    ")) << text;
    EXPECT_NE(text.find("USART1 22 bytes sent; 3 received, 0 lost, 0 still to come"),
              std::string::npos)
        << text;
}

// A terminal on stdin: raw while the run goes (no echo, no line editing, CR kept, no quit or
// suspend character; ISIG kept, so Ctrl-C is still SIGINT), and as it was once SIGINT has ended
// the run (exit 7, the outputs written).
TEST_F(Terminal, a_terminal_on_stdin_is_raw_while_the_run_goes_and_restored_after_sigint) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE((before.c_lflag & ECHO) && (before.c_lflag & ICANON) && (before.c_iflag & ICRNL));

    const std::string out = path("out"), err = path("err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addclose(&fa, master);
    posix_spawn_file_actions_addclose(&fa, slave);
    std::vector<std::string> all = {STM32SIM_PATH, simtest::firmware_image("Console"),
                                    "--uart",      "USART1=stdio",
                                    "--time",      "60s",
                                    "--json",      path("c.json")};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, STM32SIM_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);

    termios during{};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(::tcgetattr(slave, &during), 0);
        if (!(during.c_lflag & ECHO)) break;
        ::usleep(10000);
    }
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON));
    EXPECT_TRUE(during.c_lflag & ISIG);
    EXPECT_FALSE(during.c_iflag & (ICRNL | IXON));
    EXPECT_EQ(during.c_cc[VQUIT], _POSIX_VDISABLE);
    EXPECT_EQ(during.c_cc[VSUSP], _POSIX_VDISABLE);

    ASSERT_EQ(::write(master, "hi\r", 3), 3);
    const std::string answer = "> hi\r\nyou said: hi\r\n> ";
    for (int i = 0; i < 2000 && slurp(out) != answer; ++i) ::usleep(10000);
    EXPECT_EQ(slurp(out), answer);
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid), 7);

    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VQUIT], before.c_cc[VQUIT]);
    EXPECT_EQ(after.c_cc[VSUSP], before.c_cc[VSUSP]);
    ::close(slave);
    ::close(master);
    const std::string text = slurp(out);
    EXPECT_TRUE(text.starts_with(answer + "\n---- end of USART1 ----\nimage    ")) << text;
    EXPECT_NE(text.find("interrupted by SIGINT"), std::string::npos) << text;
    EXPECT_NE(slurp(path("c.json")).find("\"reason\": \"interrupted\""), std::string::npos);
}

// gap=: each byte begins its frame gap after the one before began, from a text or a file. The
// console reads DR in RXNE's interrupt, 9.5 bits into each frame, at exactly that spacing, and
// the echo of each byte begins on PA9 that long after the echo before. Without gap= the bytes
// come back to back, one 10-bit frame (6250 cycles) apart.
TEST_F(Terminal, a_paced_input_gives_each_byte_its_gap_after_the_one_before) {
    std::ofstream(path("in.txt"), std::ios::binary) << "abc\r";
    struct Case {
        std::string in;
        std::uint64_t cycles;  // from one DR read to the next
    };
    const std::vector<Case> cases = {
        {"USART1=text:abc\\r,gap=2ms", 144000},
        {"USART1=file:" + path("in.txt") + ",gap=500us", 36000},
        {"USART1=text:abc\\r", 6250},
    };
    const std::regex dr_read(R"(^\s*(\d+)\s+\S+ R 16\s+0x40013804 USART1_DR\s)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const Outcome r =
            sim({simtest::firmware_image("Console"), "--time", "20ms", "--uart-in", c.in, "--uart",
                 "USART1", "--trace", path("t.txt"), "--pins", "PA9", "--vcd", path("c.vcd")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("> abc\r\nyou said: abc\r\n> \n")) << r.out;
        std::vector<std::uint64_t> reads;
        std::istringstream in(slurp(path("t.txt")));
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (std::regex_search(line, m, dr_read)) reads.push_back(std::stoull(m[1]));
        }
        ASSERT_EQ(reads.size(), 4U);
        for (std::size_t i = 1; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i] - reads[i - 1], c.cycles) << i;
        }
        if (c.cycles == 6250) continue;
        // The echoes: each burst of frames on PA9 begins after more than two frames of idle line;
        // the first is the prompt and the echo of 'a', then one for each byte after it. The
        // echoes of 'b' and 'c' take the same path through the firmware: exactly gap apart; that
        // of CR (the answer's first byte) a few instructions sooner.
        const auto tx = vcd_changes(slurp(path("c.vcd")), "PA9");
        std::vector<double> bursts;
        double idle_from = 0;
        for (const auto& [t, level] : tx) {
            if (level == '0' && (bursts.empty() || t - idle_from > 20 * kBit115200)) {
                bursts.push_back(t);
            }
            if (level == '1') idle_from = t;
        }
        ASSERT_EQ(bursts.size(), 4U);
        const double gap = static_cast<double>(c.cycles) * 1e9 / 72e6;
        EXPECT_NEAR(bursts[2] - bursts[1], gap, 1.0);
        EXPECT_NEAR(bursts[3] - bursts[2], gap, 1000.0);
    }
}

// The summary and the JSON give each USART's line as the firmware set it.
TEST_F(Terminal, the_summary_gives_the_baud_rate_and_frame_format_the_firmware_set) {
    struct Case {
        const char* image;
        const char* line;
        const char* json;
    };
    for (const Case& c :
         {Case{"uart_hello",
               "6 bytes sent; 0 received, 0 lost, 0 still to come; 115200 baud (BRR "
               "0x271 at 72 MHz), 8N1\n",
               "\"baud\": 115200, \"brr\": 625, \"pclk_hz\": 72000000, \"format\": \"8N1\"}"},
          Case{"uart_hello_8e2",
               "6 bytes sent; 0 received, 0 lost, 0 still to come; 9604 baud (BRR 0x341 at 8 MHz), "
               "8E2\n",
               "\"baud\": 9604, \"brr\": 833, \"pclk_hz\": 8000000, \"format\": \"8E2\"}"}}) {
        SCOPED_TRACE(c.image);
        const Outcome r = sim({simtest::test_image(c.image), "--time", "20ms", "--uart", "USART1",
                               "--json", path("u.json")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("hello\n---- end of USART1 ----\n")) << r.out;
        EXPECT_NE(r.out.find(std::string("\nuart     USART1 ") + c.line), std::string::npos)
            << r.out;
        EXPECT_NE(slurp(path("u.json")).find(c.json), std::string::npos);
    }
}
