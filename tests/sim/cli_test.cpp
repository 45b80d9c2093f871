// The command refuses bad input with one line on stderr and a non-zero exit, writing nothing.

#include <elf.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Result {
    int exit_code;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Cli : public ::testing::Test {
public:
    Cli() : dir_(fs::temp_directory_path() / fmt::format("stm32sim_cli_{}", ::getpid())) {
        fs::create_directories(dir_);
    }
    ~Cli() override { fs::remove_all(dir_); }

    Result run(const std::string& args) {
        const std::string cmd = fmt::format("'{}' {} >'{}' 2>'{}'", STM32SIM_PATH, args,
                                            (dir_ / "out").string(), (dir_ / "err").string());
        const int status = std::system(cmd.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir_ / "out"),
                slurp(dir_ / "err")};
    }

    // A copy of a test image with its headers changed by `edit`.
    std::string patched(const std::string& name,
                        const std::function<void(std::vector<std::uint8_t>&)>& edit) {
        const std::string src = slurp(simtest::test_image("busy_loop"));
        std::vector<std::uint8_t> bytes(src.begin(), src.end());
        edit(bytes);
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p.string();
    }

    // The outputs a refused run must not create.
    std::string outputs() const {
        return fmt::format("--vcd '{0}/r.vcd' --json '{0}/r.json' --trace '{0}/r.txt'",
                           dir_.string());
    }
    bool wrote_nothing() const {
        return !fs::exists(dir_ / "r.vcd") && !fs::exists(dir_ / "r.json") &&
               !fs::exists(dir_ / "r.txt");
    }

    fs::path dir_;
};

Elf32_Phdr* first_load(std::vector<std::uint8_t>& b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        auto* ph = reinterpret_cast<Elf32_Phdr*>(b.data() + eh.e_phoff + i * eh.e_phentsize);
        if (ph->p_type == PT_LOAD) return ph;
    }
    return nullptr;
}

struct BadInput {
    const char* name;
    std::function<std::string(Cli&)> args;  // the command line after the program name
    const char* says;                       // part of the one line on stderr
};

void check_refused(const Result& r, const char* says) {
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
}

}  // namespace

TEST_F(Cli, each_bad_input_is_refused_with_its_message_and_nothing_written) {
    const std::string good = simtest::test_image("busy_loop");
    const std::vector<BadInput> cases = {
        {"missing file", [](Cli&) { return std::string("/nonexistent/image.elf"); },
         "cannot read /nonexistent/image.elf"},
        {"not an ELF file",
         [](Cli& c) {
             std::ofstream(c.dir_ / "text.elf") << "not an image\n";
             return (c.dir_ / "text.elf").string();
         },
         "is not an ELF file"},
        {"64-bit ELF", [](Cli&) { return std::string(STM32SIM_PATH); }, "64-bit"},
        {"big-endian",
         [](Cli& c) { return c.patched("be.elf", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }); },
         "big-endian"},
        {"not ARM",
         [](Cli& c) {
             return c.patched("x86.elf", [](auto& b) {
                 const std::uint16_t m = EM_386;
                 std::memcpy(b.data() + offsetof(Elf32_Ehdr, e_machine), &m, 2);
             });
         },
         "not for ARM"},
        {"no vector table",
         [](Cli& c) {
             return c.patched("novec.elf", [](auto& b) {
                 first_load(b)->p_paddr += 0x100;
                 first_load(b)->p_vaddr += 0x100;
             });
         },
         "no vector table at 0x08000000"},
        {"segment outside memory",
         [](Cli& c) {
             return c.patched("outside.elf", [](auto& b) {
                 first_load(b)->p_paddr = 0x30000000;
                 first_load(b)->p_vaddr = 0x30000000;
             });
         },
         "outside flash"},
        {"larger than flash",
         [](Cli& c) {
             return c.patched("big.elf", [](auto& b) {
                 first_load(b)->p_filesz = 0x10004;
                 first_load(b)->p_memsz = 0x10004;
             });
         },
         "image larger than flash"},
        {"zero time", [&](Cli&) { return good + " --time 0ms"; }, "--time 0ms"},
        {"negative time", [&](Cli&) { return good + " --time -5ms"; }, "--time -5ms"},
        {"malformed time", [&](Cli&) { return good + " --time soon"; }, "--time soon"},
        {"time without unit", [&](Cli&) { return good + " --time 600"; }, "--time 600"},
        {"unknown pin", [&](Cli&) { return good + " --pins PB0,PZ3"; }, "--pins PZ3"},
        {"unknown option", [&](Cli&) { return good + " --speed 3"; }, "--speed"},
        {"drive of a pin the part does not have",
         [&](Cli&) { return good + " --drive PF0=pulse:high=1ms,low=1ms"; },
         "--drive PF0=pulse:high=1ms,low=1ms: PF0 is not a pin of the part (PA0 to PE15)"},
        {"drive of pin 16", [&](Cli&) { return good + " --drive PA16=pulse:high=1ms,low=1ms"; },
         "PA16 is not a pin of the part"},
        {"drive without a form", [&](Cli&) { return good + " --drive PA0"; },
         "expected PIN=pulse:... or PIN=file:PATH"},
        {"drive of another form", [&](Cli&) { return good + " --drive PA0=square:1ms"; },
         "'square:1ms' is neither"},
        {"pulse without low", [&](Cli&) { return good + " --drive PA0=pulse:high=1500us"; },
         "a pulse needs high= and low="},
        {"pulse with an unknown key",
         [&](Cli&) { return good + " --drive PA0=pulse:high=1ms,low=1ms,width=3ms"; },
         "'width=3ms' is not high=, low= or from="},
        {"pulse of no length", [&](Cli&) { return good + " --drive PA0=pulse:high=0us,low=1ms"; },
         "high=0us: not a positive duration"},
        {"pulse from a malformed time",
         [&](Cli&) { return good + " --drive PA0=pulse:high=1ms,low=1ms,from=soon"; },
         "from=soon: not a time"},
        {"file that cannot be read", [&](Cli&) { return good + " --drive PA0=file:/nonexistent"; },
         "cannot read /nonexistent"},
        {"file whose times go backwards",
         [&](Cli& c) {
             std::ofstream(c.dir_ / "edges.txt") << "0 0\n# rising\n10ms 1\n5ms 0\n";
             return good + " --drive PA0=file:" + (c.dir_ / "edges.txt").string();
         },
         "edges.txt:4: 5ms is earlier than the time on line 3: times must not go backwards"},
        {"file with a malformed line",
         [&](Cli& c) {
             std::ofstream(c.dir_ / "bad.txt") << "0 0\n10ms high\n";
             return good + " --drive PA0=file:" + (c.dir_ / "bad.txt").string();
         },
         "bad.txt:2: '10ms high' is not 'time level'"},
        {"one pin driven twice",
         [&](Cli&) {
             return good + " --drive PA0=pulse:high=1ms,low=1ms --drive PA0=pulse:high=2ms,low=1ms";
         },
         "PA0 is driven twice"},
        {"a driven pin that the firmware sets as an output",
         [&](Cli&) {
             return simtest::firmware_image("Tintelle") + " --drive PB0=pulse:high=1ms,low=1ms";
         },
         "PB0 is driven from outside, and the firmware sets it as an output in "},
        {"watch of a name the image does not have",
         [&](Cli&) { return good + " --watch NoSuchGlobal"; }, "has no global NoSuchGlobal"},
        {"watch of a function",
         [&](Cli&) { return simtest::firmware_image("Pulse") + " --watch main"; },
         "has no global main"},
        {"watch of a table",
         [&](Cli&) { return simtest::firmware_image("Tintelle") + " --watch Son"; },
         "Son is 11024 bytes: a watched global has 1, 2, 4 or 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.args(*this) + " " + outputs());
        check_refused(r, c.says);
        EXPECT_TRUE(wrote_nothing());
    }
}

TEST_F(Cli, a_good_run_prints_the_summary_and_writes_each_output) {
    const Result r = run(simtest::test_image("fault_undef") + " --time 1ms " + outputs());
    EXPECT_EQ(r.exit_code, 2) << r.err;  // it ends spinning in UsageFault_Handler
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(r.out.find("stopped in UsageFault_Handler at 0x"), std::string::npos) << r.out;
    EXPECT_NE(slurp(dir_ / "r.vcd").find("$enddefinitions $end"), std::string::npos);
    EXPECT_NE(slurp(dir_ / "r.json").find("\"reason\": \"handler_spin\""), std::string::npos);
    EXPECT_NE(slurp(dir_ / "r.txt").find("SCB_SHCSR"), std::string::npos);
}

TEST_F(Cli, help_exits_zero_and_names_every_option) {
    const Result r = run("--help");
    EXPECT_EQ(r.exit_code, 0);
    for (const char* opt :
         {"--time", "--vcd", "--trace", "--json", "--pins", "--no-crystal", "--drive", "--watch"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST_F(Cli, the_pulse_example_fed_pulses_on_pa0_reports_the_watched_globals) {
    const std::string image = simtest::firmware_image("Pulse");
    std::ofstream(dir_ / "edges.txt") << "# a 1500 us pulse\n0 0\n10ms 1\n11.5ms 0\n";
    struct Case {
        const char* what;
        std::string drives;
        std::string watched;           // the summary's lines of the watched values
        std::vector<std::string> vcd;  // in the recording
    };
    const Case cases[] = {
        {"pulses every 20 ms",
         " --drive PA0=pulse:high=1500us,low=18500us,from=10ms",
         "watch    DureePulseMicroSec = 1500 (0x000005DC), 4 bytes at 0x",
         {"$var wire 1 ! PA0 $end", "#10000000\n1!\n#11500000\n0!\n#30000000\n1!\n"}},
        {"a file of levels, and a second pin",
         " --drive PA0=file:" + (dir_ / "edges.txt").string() +
             " --drive PB12=pulse:high=1ms,low=1ms,from=0",
         "watch    DureePulseMicroSec = 1500 (0x000005DC), 4 bytes at 0x",
         {"$var wire 1 ! PA0 $end", "$var wire 1 \" PB12 $end",
          "#10000000\n1!\n1\"\n#11000000\n0\"\n#11500000\n0!\n"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Result r = run(image + " --time 50ms" + k.drives +
                             " --watch DureePulseMicroSec --watch NombreFronts " + outputs());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_NE(r.out.find(k.watched), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("         NombreFronts = "), std::string::npos) << r.out;
        const std::string vcd = slurp(dir_ / "r.vcd");
        for (const std::string& v : k.vcd) EXPECT_NE(vcd.find(v), std::string::npos) << v;
        const std::string json = slurp(dir_ / "r.json");
        EXPECT_NE(json.find("\"watch\": [\n    {\"name\": \"DureePulseMicroSec\", \"address\": "),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"size\": 4, \"value\": 1500}"), std::string::npos) << json;
    }
    // 50 pulses in 1 s: 100 edges taken
    const Result r = run(image +
                         " --time 1s --drive PA0=pulse:high=1500us,low=18500us,from=10ms"
                         " --watch NombreFronts");
    EXPECT_NE(r.out.find("watch    NombreFronts = 100 (0x00000064)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PA0   100 edges, period 1440000 cycles (20.000 ms), duty 7.50%"),
              std::string::npos)
        << r.out;
}
