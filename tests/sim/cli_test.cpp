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
    for (const char* opt : {"--time", "--vcd", "--trace", "--json", "--pins", "--no-crystal"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}
