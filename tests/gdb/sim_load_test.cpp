// gdb's 'load' into stm32sim as into a board: the image file is read again when the load ends,
// and its symbols, name and watched globals are taken only when its bytes are what the flash now
// holds. The README's gdb session, run as written. No time limit under --gdb without --time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "debug_target.h"
#include "gdb_batch.h"
#include "sim_process.h"
#include "simulator.h"

namespace gdbtest {
namespace {

namespace fs = std::filesystem;

std::string firmware(const std::string& name) {
    return std::string(FIRMWARE_DIR) + "/" + name;
}

// A folder of its own under the test's temporary directory, removed with it.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& name)
        : path(fs::path(::testing::TempDir()) / fmt::format("{}_{}", name, ::getpid())) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// stm32sim with --gdb 0 and the port it printed.
struct Sim {
    std::unique_ptr<SimProcess> process;
    std::uint16_t port = 0;
    explicit Sim(std::vector<std::string> args) {
        args.insert(args.begin(), STM32SIM_PATH);
        args.insert(args.end(), {"--gdb", "0"});
        process = std::make_unique<SimProcess>(args);
        port = process->port().value_or(0);
    }
};

std::string run(const Sim& sim, const std::string& script) {
    return run_gdb(sim.port, script, ::testing::TempDir());
}

// ---- The load compared with the image file, in-process --------------------------------------

// Flimmer's bytes programmed into a simulator made with Tintelle, as gdb's load does: whole pages
// erased, then written. The pages past Flimmer keep Tintelle's bytes (gdb erases only what it
// writes), and the comparison stops at the end of what the load erased.
TEST(SimLoad, a_load_takes_the_image_only_when_the_flash_holds_its_bytes) {
    const sim::ElfImage flimmer(firmware("Flimmer.elf"));
    const std::uint32_t used = flimmer.flash_used();
    const std::uint32_t pages = (used + 1023) / 1024 * 1024;
    struct Case {
        const char* what;
        std::optional<std::uint32_t> flipped;  // one byte of the image written wrong
        bool word_past_the_image;              // one more page erased, a word written there
        bool known;
    };
    const std::vector<Case> cases = {
        {"the image's bytes", std::nullopt, false, true},
        {"its last byte wrong", used - 1, false, false},
        {"its vector table wrong", 4, false, false},
        {"a word past its end", std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Simulator s(firmware("Tintelle.elf"), sim::Options{.keep_log = false});
        sim::DebugTarget t(s, 1e9, nullptr);
        EXPECT_EQ(t.image_file(firmware("Flimmer.elf")),
                  firmware("Flimmer.elf") +
                      ": read again at each load; the flash holds another image now\n");
        ASSERT_TRUE(t.flash_erase(sim::kFlashBase, pages + (c.word_past_the_image ? 1024 : 0)));
        std::vector<std::uint8_t> bytes(flimmer.flash().begin(), flimmer.flash().begin() + used);
        if (c.flipped) bytes[*c.flipped] ^= 0x01;
        ASSERT_TRUE(t.flash_write(sim::kFlashBase, bytes));
        if (c.word_past_the_image) {
            const std::vector<std::uint8_t> word = {1, 2, 3, 4};
            ASSERT_TRUE(t.flash_write(sim::kFlashBase + pages + 16, word));
        }
        // Tintelle's bytes are still there past the pages erased.
        EXPECT_EQ(s.read_memory(sim::kFlashBase + pages + 2048, 4),
                  std::vector<std::uint8_t>(s.image().flash().begin() + pages + 2048,
                                            s.image().flash().begin() + pages + 2052));
        EXPECT_TRUE(t.flash_done());
        EXPECT_EQ(s.symbols_known(), c.known);
        EXPECT_EQ(s.symbol("timer_callback").has_value(), c.known);
        EXPECT_FALSE(s.symbol("CallbackSon").has_value());  // Tintelle's are gone either way
        EXPECT_EQ(s.summary().image, c.known
                                         ? firmware("Flimmer.elf")
                                         : "symbols unknown: the flash holds an image other than " +
                                               firmware("Flimmer.elf"));
    }
}

// ---- The README's session, as written --------------------------------------------------------

struct ReadmeSession {
    std::string image;               // the image gdb-multiarch is started with
    std::vector<std::string> lines;  // the gdb block's lines
};

// Under README.md's "## Debugging in the simulator with GDB": the image of the
// "gdb-multiarch IMAGE -ex 'target extended-remote :PORT'" line, and the first ```gdb block.
ReadmeSession readme_session() {
    std::ifstream in(README_PATH);
    EXPECT_TRUE(in) << "cannot read " << README_PATH;
    const std::string heading = "## Debugging in the simulator with GDB";
    ReadmeSession r;
    bool in_section = false, in_block = false, block_done = false;
    const std::regex start(R"(^gdb-multiarch (\S+) -ex 'target extended-remote :\d+'$)");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("## ")) {
            if (in_section) break;
            in_section = line == heading;
            continue;
        }
        if (!in_section) continue;
        std::smatch m;
        if (r.image.empty() && std::regex_match(line, m, start)) r.image = m[1];
        if (in_block) {
            if (line.starts_with("```")) {
                in_block = false;
                block_done = true;
            } else {
                r.lines.push_back(line);
            }
        } else if (!block_done && line == "```gdb") {
            in_block = true;
        }
    }
    EXPECT_FALSE(r.image.empty())
        << "README.md: no \"gdb-multiarch IMAGE -ex 'target extended-remote :PORT'\" line under '"
        << heading << "'";
    EXPECT_TRUE(block_done) << "README.md: no complete ```gdb block under '" << heading << "'";
    return r;
}

TEST(SimLoad, the_readme_gdb_session_runs_as_written_and_stops_where_it_says) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const ReadmeSession readme = readme_session();
    ASSERT_FALSE(readme.lines.empty());
    ASSERT_TRUE(readme.image.starts_with("build/arm/")) << readme.image;
    const std::string image = firmware(readme.image.substr(10));
    Sim sim({image});
    ASSERT_NE(sim.port, 0) << sim.process->output();
    // Each line as written, after a marker: a line that fails ends gdb's script there (an
    // error in a sourced file stops it), so the last marker names it.
    std::string script = fmt::format("file {}\n", image);
    for (std::size_t i = 0; i < readme.lines.size(); ++i) {
        script += fmt::format("echo @{}\\n\n{}\n", i, readme.lines[i]);
    }
    script += "echo @end\\n\nkill\n";
    const std::string out = run(sim, script);
    SCOPED_TRACE(out);
    auto s = sections(out);
    std::size_t last = 0;  // the last line that began
    for (std::size_t i = 0; i < readme.lines.size(); ++i) {
        if (s.count(std::to_string(i)) != 0) last = i;
    }
    EXPECT_EQ(s.count("end"), 1U) << "README.md's gdb line failed: " << readme.lines[last];
    EXPECT_EQ(out.find("Error"), std::string::npos);
    // The three stops the section shows, in order: the breakpoint, the watchpoint, the reset.
    const auto at_break = out.find("Breakpoint 1, CallbackSon");
    const auto at_watch = out.find("Hardware watchpoint 2: SortieSon\n\nOld value = ");
    const auto at_reset = out.find("Reset: halted at the reset vector");
    EXPECT_NE(at_break, std::string::npos);
    EXPECT_NE(at_watch, std::string::npos);
    EXPECT_NE(at_reset, std::string::npos);
    EXPECT_LT(at_break, at_watch);
    EXPECT_LT(at_watch, at_reset);
    EXPECT_NE(out.find(fmt::format("image    {}, ", image)), std::string::npos);
    EXPECT_EQ(sim.process->wait(), 7);
    EXPECT_NE(sim.process->output().find(
                  fmt::format("stm32sim: load: the flash holds {}: its symbols are used", image)),
              std::string::npos)
        << sim.process->output();
}

// ---- Loads of other images into a session -----------------------------------------------------

// The edit, build, load loop: the session's image file is rebuilt (here: Flimmer copied over a
// copy of Tintelle) and loaded; its symbols, name and watched globals are the summary's.
TEST(SimLoad, a_rebuilt_image_loaded_replaces_the_symbols_name_and_watched_globals) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    TempDir dir("rebuilt");
    const std::string elf = (dir.path / "firmware.elf").string();
    fs::copy_file(firmware("Tintelle.elf"), elf);
    Sim sim({elf, "--watch", "SortieSon"});
    ASSERT_NE(sim.port, 0) << sim.process->output();
    fs::copy_file(firmware("Flimmer.elf"), elf, fs::copy_options::overwrite_existing);
    const std::string out = run(sim, fmt::format(R"(file {}
load
echo @summary\n
monitor summary
echo @break\n
break timer_callback
continue
kill
)",
                                                 elf));
    SCOPED_TRACE(out);
    auto s = sections(out);
    EXPECT_NE(s["summary"].find(fmt::format("image    {}, ", elf)), std::string::npos);
    EXPECT_EQ(s["summary"].find("watch"), std::string::npos);  // SortieSon is not Flimmer's
    EXPECT_NE(s["break"].find("Breakpoint 1, timer_callback ()"), std::string::npos);
    EXPECT_EQ(sim.process->wait(), 7);
    const std::string& sim_out = sim.process->output();
    EXPECT_NE(sim_out.find(fmt::format("stm32sim: --watch SortieSon: {} has no global SortieSon; "
                                       "left out of the summary",
                                       elf)),
              std::string::npos)
        << sim_out;
    EXPECT_NE(sim_out.find(fmt::format("image    {}, ", elf)), std::string::npos) << sim_out;
    EXPECT_NE(sim_out.find("-> TIM4_IRQHandler"), std::string::npos) << sim_out;
    EXPECT_NE(sim_out.find("core in timer_callback (exit 7)"), std::string::npos) << sim_out;
    EXPECT_EQ(sim_out.find("watch    "), std::string::npos) << sim_out;
}

// gdb loads Flimmer into a session started with Tintelle: the bytes match no file read, and the
// symbols are unknown, until 'monitor file' names Flimmer.elf; a file that is no image is refused.
TEST(SimLoad, a_load_of_another_image_leaves_the_symbols_unknown_until_monitor_file_names_it) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    TempDir dir("other");
    const std::string text = (dir.path / "notes.txt").string();
    std::ofstream(text) << "not an image\n";
    const std::string tintelle = firmware("Tintelle.elf");
    const std::string flimmer = firmware("Flimmer.elf");
    Sim sim({tintelle, "--watch", "SortieSon"});
    ASSERT_NE(sim.port, 0) << sim.process->output();
    const std::string out = run(sim, fmt::format(R"(file {0}
load
echo @unknown\n
monitor summary
echo @refused\n
monitor file /dev/null
monitor file {1}
monitor file {2}
monitor file
echo @file\n
monitor file {0}
monitor summary
echo @again\n
load
monitor summary
echo @break\n
break timer_callback
continue
kill
)",
                                                 flimmer, dir.path.string(), text));
    SCOPED_TRACE(out);
    auto s = sections(out);
    EXPECT_NE(s["unknown"].find(fmt::format(
                  "image    symbols unknown: the flash holds an image other than {}, ", tintelle)),
              std::string::npos);
    EXPECT_EQ(s["unknown"].find("watch"), std::string::npos);
    EXPECT_NE(s["refused"].find(fmt::format("file: /dev/null: not a regular file (a device, FIFO "
                                            "or socket); the image read at each load stays {}\n",
                                            tintelle)),
              std::string::npos);
    EXPECT_NE(s["refused"].find(fmt::format("file: {}: is a folder", dir.path.string())),
              std::string::npos);
    EXPECT_NE(s["refused"].find(fmt::format("file: {} is not an ELF file", text)),
              std::string::npos);
    EXPECT_NE(s["refused"].find("usage: monitor file PATH"), std::string::npos);
    EXPECT_NE(s["file"].find(fmt::format(
                  "--watch SortieSon: {} has no global SortieSon; left out of the summary\n"
                  "{}: the flash holds it; its symbols are used\n",
                  flimmer, flimmer)),
              std::string::npos);
    EXPECT_NE(s["file"].find(fmt::format("image    {}, ", flimmer)), std::string::npos);
    EXPECT_NE(s["again"].find(fmt::format("image    {}, ", flimmer)), std::string::npos);
    EXPECT_NE(s["break"].find("Breakpoint 1, timer_callback ()"), std::string::npos);
    EXPECT_EQ(sim.process->wait(), 7);
    const std::string& sim_out = sim.process->output();
    EXPECT_NE(sim_out.find(fmt::format("stm32sim: load: symbols unknown: the flash holds an image "
                                       "other than {} (name the image loaded with 'monitor file "
                                       "PATH')",
                                       tintelle)),
              std::string::npos)
        << sim_out;
    EXPECT_NE(sim_out.find(
                  fmt::format("stm32sim: load: the flash holds {}: its symbols are used", flimmer)),
              std::string::npos)
        << sim_out;
    EXPECT_NE(sim_out.find(fmt::format("image    {}, ", flimmer)), std::string::npos) << sim_out;
    EXPECT_NE(sim_out.find("core in timer_callback (exit 7)"), std::string::npos) << sim_out;
}

// ---- The time limit under --gdb -----------------------------------------------------------------

// Without --time the session is not cut at the command's default of 1 s: Flimmer's thirteenth
// timer_callback (each 100 ms) is reached. With --time the run stops there.
TEST(SimLoad, under_gdb_there_is_no_time_limit_unless_one_is_given) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    const std::string flimmer = firmware("Flimmer.elf");
    {
        Sim sim({flimmer});
        ASSERT_NE(sim.port, 0) << sim.process->output();
        const std::string out = run(sim, fmt::format(R"(file {}
break timer_callback
ignore 1 12
continue
echo @time\n
monitor time
kill
)",
                                                     flimmer));
        SCOPED_TRACE(out);
        EXPECT_NE(out.find("Breakpoint 1, timer_callback ()"), std::string::npos);
        std::smatch m;
        const std::string time = sections(out)["time"];
        ASSERT_TRUE(std::regex_search(time, m, std::regex(R"(simulated time (\d+)\.\d+ ms)")));
        EXPECT_GT(std::stoi(m[1]), 1200);
        EXPECT_EQ(sim.process->wait(), 7);
    }
    {
        Sim sim({flimmer, "--time", "50ms"});
        ASSERT_NE(sim.port, 0) << sim.process->output();
        const std::string out = run(sim, "continue\nkill\n");
        SCOPED_TRACE(out);
        EXPECT_NE(out.find("time limit: ran 50.000 ms"), std::string::npos);
        EXPECT_NE(out.find("Program stopped."), std::string::npos);
        EXPECT_EQ(sim.process->wait(), 7);
    }
    SimProcess help({STM32SIM_PATH, "--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.output().find("without --time no time limit"), std::string::npos)
        << help.output();
}

}  // namespace
}  // namespace gdbtest
