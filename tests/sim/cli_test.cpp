// The command under bad input: each case runs stm32sim in a folder of its own holding the image and
// earlier outputs, and checks the exit code, the message, and that afterwards every file there is
// byte for byte what it was (or, for a run that goes to its end, that only its outputs were
// replaced) with nothing left behind. The memory cases run a copy built without sanitizers under
// a 200 MB address-space limit: AddressSanitizer reserves terabytes of address space up front.

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "hex_records.h"
#include "sim_fixture.h"
#include "simulator.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Limits;
using tooltest::ScratchDir;
using tooltest::slurp;
using tooltest::spit;

constexpr const char* kEarlier = "earlier output, to be kept\n";
const std::vector<std::string> kOutputs{"out.vcd", "out.txt", "out.json"};

// Which builds a case runs on: the sanitized one without limits, and the plain one under 200 MB.
enum class Bound : std::uint8_t { Sanitized, Both, PlainOnly };

struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> setup;  // in.elf and whatever else the case needs
    std::vector<std::string> args;                 // "{dir}": the case's folder, absolute
    int exit_code;                                 // -N: ended by signal N
    std::string message;  // in stderr when refused or failed (1, 5), else in stdout
    Bound bound = Bound::Sanitized;
    Limits limits = {};
    bool writes = false;  // the run goes to its end: the outputs it names are replaced
    std::function<void(const ScratchDir&)> check = {};  // more about what it wrote
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The command line: the image, then `extra`, with --time 1ms and the three outputs unless
// `extra` names them.
std::vector<std::string> cmd(const std::vector<std::string>& extra,
                             const std::string& image = "in.elf") {
    std::vector<std::string> a{image};
    auto names = [&](const char* opt) {
        return std::find(extra.begin(), extra.end(), opt) != extra.end();
    };
    if (!names("--time")) {
        a.insert(a.end(), {"--time", "1ms"});
    }
    a.insert(a.end(), extra.begin(), extra.end());
    const char* opts[] = {"--vcd", "--trace", "--json"};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!names(opts[i])) {
            a.insert(a.end(), {opts[i], kOutputs[i]});
        }
    }
    return a;
}

std::vector<std::string> expand(const std::vector<std::string>& args, const ScratchDir& dir) {
    std::vector<std::string> out;
    for (std::string a : args) {
        for (auto at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}")) {
            a.replace(at, 5, dir.path().string());
        }
        out.push_back(a);
    }
    return out;
}

// ---- Images -----------------------------------------------------------------------------------

std::function<void(const ScratchDir&)> image(const std::string& path) {
    return [path](const ScratchDir& d) { fs::copy_file(path, d / "in.elf"); };
}
const auto kTintelle = image(simtest::firmware_image("Tintelle"));
const auto kPulse = image(simtest::firmware_image("Pulse"));

// A file of the cross build copied into the case's folder under `as`.
std::function<void(const ScratchDir&)> file_as(const std::string& path, const std::string& as) {
    return [=](const ScratchDir& d) { fs::copy_file(path, d / as); };
}
const std::string kHandoverImages = std::string(TEST_IMAGES_DIR) + "/boot_handover";
const std::string kFlimmerBin = std::string(FIRMWARE_DIR) + "/Flimmer.bin";

// An Intel HEX text as in.hex.
std::function<void(const ScratchDir&)> hex_file(const std::string& text) {
    return [=](const ScratchDir& d) { spit(d / "in.hex", text); };
}
const std::string kFlashUpper = simtest::hex_upper(0x0800);

std::vector<std::uint8_t> bytes_of(const std::string& path) {
    const std::string s = slurp(path);
    return {s.begin(), s.end()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
    spit(path, std::string(b.begin(), b.end()));
}

Elf32_Phdr* first_load(std::vector<std::uint8_t>& b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        auto* ph =
            reinterpret_cast<Elf32_Phdr*>(b.data() + eh.e_phoff + std::size_t{i} * eh.e_phentsize);
        if (ph->p_type == PT_LOAD) return ph;
    }
    return nullptr;
}

// A test image with its bytes changed by `edit`, as in.elf.
std::function<void(const ScratchDir&)> edited(
    const std::string& name, const std::function<void(std::vector<std::uint8_t>&)>& edit) {
    return [=](const ScratchDir& d) {
        auto b = bytes_of(simtest::test_image(name));
        edit(b);
        write_bytes(d / "in.elf", b);
    };
}

// Word n of the vector table (the first loaded segment, at 0x08000000) changed by `f`.
std::function<void(std::vector<std::uint8_t>&)> vector_word(
    unsigned n, const std::function<std::uint32_t(std::uint32_t)>& f) {
    return [=](std::vector<std::uint8_t>& b) {
        const std::size_t at = first_load(b)->p_offset + 4 * n;
        std::uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        v = f(v);
        std::memcpy(b.data() + at, &v, 4);
    };
}
std::uint32_t thumb_bit_cleared(std::uint32_t v) {
    return v & ~1U;
}

const std::function<void(const ScratchDir&)> kNothing = [](const ScratchDir&) {};

// ---- Hostile inputs ---------------------------------------------------------------------------

// A sparse file of 3 GB (no disk space taken), made once in a folder of its own, removed at the
// end, and linked into the case's folder as `name` (the snapshot records the link, it does not
// read 3 GB).
std::function<void(const ScratchDir&)> huge_file(const std::string& name) {
    return [=](const ScratchDir& d) {
        static const ScratchDir big;
        const std::string path = big / "huge.bin";
        if (!fs::exists(path)) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, off_t{3} << 30), 0);
            ::close(fd);
        }
        fs::create_symlink(path, d / name);
    };
}

// The image's symbol table replaced by 2,000 data symbols, every one naming the same string of
// 30 MiB: names copied one by one would take 60 GB.
void symbols_naming_one_long_string(std::vector<std::uint8_t>& b) {
    Elf32_Ehdr eh;
    std::memcpy(&eh, b.data(), sizeof eh);
    auto shdr_at = [&](unsigned i) { return eh.e_shoff + std::size_t{i} * eh.e_shentsize; };
    unsigned symtab = 0;
    Elf32_Shdr sym{};
    for (unsigned i = 0; i < eh.e_shnum && symtab == 0; ++i) {
        std::memcpy(&sym, b.data() + shdr_at(i), sizeof sym);
        if (sym.sh_type == SHT_SYMTAB) symtab = i;
    }
    ASSERT_NE(symtab, 0u);
    Elf32_Shdr str{};
    std::memcpy(&str, b.data() + shdr_at(sym.sh_link), sizeof str);
    constexpr std::size_t kLong = std::size_t{30} << 20;
    str.sh_offset = static_cast<Elf32_Off>(b.size());
    str.sh_size = kLong + 2;
    b.push_back(0);
    b.insert(b.end(), kLong, 'A');
    b.push_back(0);
    b.resize((b.size() + 3) & ~std::size_t{3});
    sym.sh_offset = static_cast<Elf32_Off>(b.size());
    sym.sh_size = 2001 * sizeof(Elf32_Sym);
    b.resize(b.size() + sizeof(Elf32_Sym));  // entry 0: none
    for (std::uint32_t k = 0; k < 2000; ++k) {
        Elf32_Sym s{};
        s.st_name = 1;
        s.st_value = 0x20000000 + 4 * k;
        s.st_size = 4;
        s.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);
        s.st_shndx = 1;
        const std::size_t at = b.size();
        b.resize(at + sizeof s);
        std::memcpy(b.data() + at, &s, sizeof s);
    }
    std::memcpy(b.data() + shdr_at(symtab), &sym, sizeof sym);
    std::memcpy(b.data() + shdr_at(sym.sh_link), &str, sizeof str);
}

// Every "UsageFault_Handler" in the image renamed with an escape sequence and a byte that is not
// UTF-8 (ESC [ 1 m, 0x9B: a CSI of its own to some terminals) in place of "Fault".
void handler_named_with_escapes(std::vector<std::uint8_t>& b) {
    const std::string from = "UsageFault_Handler", to = "Usage\x1b[1m\x9b_Handler";
    auto it = b.begin();
    int n = 0;
    while ((it = std::search(it, b.end(), from.begin(), from.end())) != b.end()) {
        std::copy(to.begin(), to.end(), it);
        ++n;
    }
    ASSERT_GT(n, 0);
}

// The name is shown escaped in the summary and in the JSON, which stays valid: no control byte.
void handler_name_escaped(const ScratchDir& d) {
    const std::string json = slurp(d / "out.json");
    EXPECT_NE(json.find("\"where\": \"Usage\\\\x1b[1m\\\\x9b_Handler"), std::string::npos) << json;
    EXPECT_EQ(std::count_if(json.begin(), json.end(),
                            [](char c) {
                                const auto u = static_cast<unsigned char>(c);
                                return (u < 0x20 && c != '\n') || u >= 0x7f;
                            }),
              0)
        << json;
}

// The note on the cut names is in the JSON's warnings too.
void names_cut_noted(const ScratchDir& d) {
    const std::string json = slurp(d / "out.json");
    EXPECT_NE(json.find("\"warnings\": [\n    \"in.elf: 2000 symbol names longer than 4096 bytes"),
              std::string::npos)
        << json;
}

// ---- Running one case -------------------------------------------------------------------------

void check_case(const Case& c, const std::string& tool, const ScratchDir& dir,
                const Limits& limits) {
    const auto before = tooltest::snapshot(dir.path());
    const auto r = tooltest::run_tool(tool, expand(c.args, dir), dir.path(), limits);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    const bool failed = c.exit_code == 1 || c.exit_code == 5;
    EXPECT_NE((failed ? r.err : r.out).find(c.message), std::string::npos)
        << "stderr: " << r.err.substr(0, 2000) << "stdout: " << r.out.substr(0, 2000);
    if (failed) {
        // one short line, naming the command
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err.substr(0, 2000);
        EXPECT_LE(r.err.size(), 400u) << r.err.substr(0, 2000);
        EXPECT_EQ(r.err.rfind("stm32sim: ", 0), 0u) << r.err.substr(0, 2000);
    }
    // Nothing from a file or a symbol reaches the terminal as a control: no control byte but the
    // line ends.
    for (const std::string* text : {&r.out, &r.err}) {
        EXPECT_EQ(std::count_if(text->begin(), text->end(),
                                [](char ch) {
                                    const auto u = static_cast<unsigned char>(ch);
                                    return (u < 0x20 && ch != '\n') || u == 0x7f;
                                }),
                  0)
            << text->substr(0, 2000);
    }
    if (c.exit_code == 1) {
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    auto after = tooltest::snapshot(dir.path());
    if (c.writes) {
        for (const auto& out : kOutputs) {
            if (std::find(c.args.begin(), c.args.end(), out) == c.args.end()) {
                continue;
            }
            ASSERT_TRUE(after.count(out)) << "no " << out;
            EXPECT_NE(after[out], before.at(out)) << out << " not replaced";
            after[out] = before.at(out);
        }
    }
    EXPECT_EQ(after, before) << "files changed or left behind";
}

void run_case(const Case& c) {
    // The earlier outputs, the case's own files, and the busy loop as in.elf unless the case
    // put an image there.
    auto prepare = [&](const ScratchDir& dir) {
        for (const auto& out : kOutputs) {
            spit(dir / out, kEarlier);
        }
        c.setup(dir);
        if (!fs::exists(dir / "in.elf")) {
            fs::copy_file(simtest::test_image("busy_loop"), dir / "in.elf");
        }
    };
    if (c.bound != Bound::PlainOnly) {
        const ScratchDir dir;
        prepare(dir);
        check_case(c, STM32SIM_PATH, dir, c.limits);
        if (c.check && c.writes) {
            c.check(dir);
        }
    }
    if (c.bound != Bound::Sanitized) {
        SCOPED_TRACE("without sanitizers, under 200 MB of address space");
        const ScratchDir dir;
        prepare(dir);
        Limits bounded = c.limits;
        bounded.address_space = tooltest::kMemoryBound;
        check_case(c, STM32SIM_PLAIN_PATH, dir, bounded);
    }
}

class Stm32simRefuses : public ::testing::TestWithParam<Case> {};

TEST_P(Stm32simRefuses, bad_input_with_its_message_touching_nothing) {
    run_case(GetParam());
}

const Limits kDiskFull{RLIM_INFINITY, 64 << 10, true};
const Limits kFileSizeSignal{RLIM_INFINITY, 64 << 10, false};

// The VCD declares each recorded pin once.
void declares_pb1_once(const ScratchDir& d) {
    const std::string vcd = slurp(d / "out.vcd");
    std::size_t n = 0;
    for (auto at = vcd.find("$var wire 1 "); at != std::string::npos;
         at = vcd.find("$var wire 1 ", at + 1)) {
        ++n;
    }
    EXPECT_EQ(n, 1u) << vcd;
    EXPECT_NE(vcd.find(" PB1 $end"), std::string::npos) << vcd;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stm32simRefuses,
    ::testing::Values(
        // Images that cannot run on the part.
        Case{"missing_image", kNothing, cmd({}, "none.elf"), 1,
             "none.elf: No such file or directory"},
        Case{"not_an_elf_file", [](const ScratchDir& d) { spit(d / "in.elf", "not an image\n"); },
             cmd({}), 1, "in.elf is not an ELF file"},
        Case{"elf_64_bit", edited("busy_loop", [](auto& b) { b[EI_CLASS] = ELFCLASS64; }), cmd({}),
             1, "in.elf is a 64-bit ELF file"},
        Case{"big_endian", edited("busy_loop", [](auto& b) { b[EI_DATA] = ELFDATA2MSB; }), cmd({}),
             1, "big-endian"},
        Case{"not_arm",
             edited("busy_loop",
                    [](auto& b) {
                        const std::uint16_t m = EM_386;
                        std::memcpy(b.data() + offsetof(Elf32_Ehdr, e_machine), &m, 2);
                    }),
             cmd({}), 1, "not for ARM"},
        Case{"no_vector_table",
             edited("busy_loop",
                    [](auto& b) {
                        first_load(b)->p_paddr += 0x100;
                        first_load(b)->p_vaddr += 0x100;
                    }),
             cmd({}), 1, "no vector table at 0x08000000"},
        Case{"segment_outside_memory",
             edited("busy_loop",
                    [](auto& b) {
                        first_load(b)->p_paddr = 0x30000000;
                        first_load(b)->p_vaddr = 0x30000000;
                    }),
             cmd({}), 1, "outside flash"},
        Case{"larger_than_flash",
             edited("busy_loop",
                    [](auto& b) {
                        first_load(b)->p_filesz = 0x10004;
                        first_load(b)->p_memsz = 0x10004;
                    }),
             cmd({}), 1, "image larger than flash"},
        Case{"initial_sp_misaligned",
             edited("busy_loop", vector_word(0, [](std::uint32_t) { return 0x20001002U; })),
             cmd({}), 1,
             "in.elf: the initial SP 0x20001002 (word 0 of the vector table) is misaligned"},
        Case{"initial_sp_outside_ram",
             edited("busy_loop", vector_word(0, [](std::uint32_t) { return 0x30000000U; })),
             cmd({}), 1, "word 0 (initial SP 0x30000000) is not a RAM address"},
        // Intel HEX and raw binaries that cannot be programmed, and boot options that cannot hold.
        Case{"unknown_format_names_the_three",
             [](const ScratchDir& d) { spit(d / "in.img", "\xA8\x04\x00\x20"); }, cmd({}, "in.img"), 1,
             "in.img is not an ELF file, an Intel HEX file (a first line ':' and hex digits) or a "
             "raw binary named *.bin"},
        Case{"hex_bad_checksum", hex_file(kFlashUpper + ":0400000001020304F3\n" + simtest::kHexEnd),
             cmd({}, "in.hex"), 1, "in.hex:2: checksum 0xF3, the record's bytes give 0xF2"},
        Case{"hex_record_outside_memory",
             hex_file(simtest::hex_upper(0x3000) + simtest::hex_data(0, {1}) + simtest::kHexEnd),
             cmd({}, "in.hex"), 1, "in.hex:2: data at 0x30000000 (1 bytes from 0x30000000) lies "
             "outside flash"},
        Case{"hex_records_overlap",
             hex_file(kFlashUpper + simtest::hex_data(0, {1, 2}) + simtest::hex_data(1, {3}) +
                      simtest::kHexEnd),
             cmd({}, "in.hex"), 1, "in.hex:3: the byte at 0x08000001 was programmed already, by "
             "line 2"},
        Case{"hex_truncated_line", hex_file(kFlashUpper + ":10000000A8040020ED\n" + simtest::kHexEnd),
             cmd({}, "in.hex"), 1, "in.hex:2: truncated record: its byte count gives 16 data bytes"},
        Case{"hex_cut_short", hex_file(kFlashUpper + simtest::hex_data(0, {1})), cmd({}, "in.hex"),
             1, "in.hex: no end-of-file record (:00000001FF) after line 2"},
        Case{"hex_without_a_vector_table", hex_file(kFlashUpper + simtest::kHexEnd),
             cmd({}, "in.hex"), 1,
             "in.hex: no vector table at 0x08000000 (nothing loaded there; it programs no flash)"},
        Case{"bin_empty", [](const ScratchDir& d) { spit(d / "in.bin", ""); }, cmd({}, "in.bin"),
             1, "in.bin: empty: a raw binary holds the flash contents from its load address"},
        Case{"bin_larger_than_flash",
             [](const ScratchDir& d) { spit(d / "in.bin", std::string(56 * 1024 + 4, '\0')); },
             cmd({"--load-address", "0x08002000"}, "in.bin"), 1,
             "in.bin: image larger than flash: 57348 bytes from 0x08002000 end at 0x08010004"},
        Case{"bin_loaded_in_ram", file_as(kFlimmerBin, "in.bin"),
             cmd({"--load-address", "0x20000000"}, "in.bin"), 1,
             "in.bin: load address 0x20000000 is not in flash"},
        Case{"load_address_malformed", file_as(kFlimmerBin, "in.bin"),
             cmd({"--load-address", "0x8zz"}, "in.bin"), 1,
             "--load-address 0x8zz: not an address (e.g. 0x08002000)"},
        Case{"load_address_for_an_elf", kNothing, cmd({"--load-address", "0x08002000"}), 1,
             "--load-address: in.elf is an ELF file, which gives its own addresses"},
        Case{"watch_without_symbols", file_as(kFlimmerBin, "in.bin"),
             cmd({"--watch", "NbFronts"}, "in.bin"), 1,
             "--watch needs an ELF image with symbols: in.bin is a raw binary"},
        Case{"image_behind_a_boot_loader", file_as(kHandoverImages + ".elf", "in.elf"), cmd({}), 1,
             "in.elf: no vector table at 0x08000000 (nothing loaded there); its flash image starts "
             "at 0x08002000: an image linked behind a boot loader runs with --vector-table "
             "0x08002000"},
        Case{"bin_behind_a_boot_loader", file_as(kHandoverImages + ".bin", "in.bin"),
             cmd({"--load-address", "0x08002000"}, "in.bin"), 1,
             "runs with --vector-table 0x08002000"},
        Case{"vector_table_misaligned", file_as(kHandoverImages + ".elf", "in.elf"),
             cmd({"--vector-table", "0x08002080"}), 1,
             "--vector-table: 0x08002080 is not a multiple of 0x100: SCB_VTOR takes a table of 59 "
             "vectors aligned on 256 bytes"},
        Case{"vector_table_in_ram", kNothing, cmd({"--vector-table", "0x20000000"}), 1,
             "--vector-table: 0x20000000 is not in flash (0x08000000 to 0x0800FFFF)"},
        Case{"vector_table_where_nothing_is", kNothing, cmd({"--vector-table", "0x08008000"}), 1,
             "in.elf: --vector-table 0x08008000: nothing loaded there (its flash image starts at "
             "0x08000000)"},
        Case{"vector_table_on_code", file_as(kHandoverImages + ".elf", "in.elf"),
             cmd({"--vector-table", "0x08002100"}), 1,
             "in.elf: --vector-table 0x08002100 is no vector table: word 0 (initial SP 0x"},
        Case{"vector_table_malformed", kNothing, cmd({"--vector-table", "boot"}), 1,
             "--vector-table boot: not an address"},
        // Images that are no files: refused at once, naming the path.
        Case{"image_is_a_folder", [](const ScratchDir& d) { fs::create_directory(d / "sub"); },
             cmd({}, "sub"), 1, "sub: is a folder, not a file"},
        Case{"image_dev_zero", kNothing, cmd({}, "/dev/zero"), 1,
             "/dev/zero: not a regular file (a device, FIFO or socket)", Bound::Both},
        Case{"image_fifo", [](const ScratchDir& d) { ::mkfifo((d / "fifo").c_str(), 0644); },
             cmd({}, "fifo"), 1, "fifo: not a regular file", Bound::Both},
        // /proc files are regular files that claim 0 bytes: read from the descriptor, they are
        // refused for what they turn out to be, not read whole nor thrown out of the loader.
        Case{"image_proc_self_mem", kNothing, cmd({}, "/proc/self/mem"), 1,
             "cannot read /proc/self/mem: Input/output error", Bound::Both},
        Case{"image_proc_version", kNothing, cmd({}, "/proc/version"), 1,
             "/proc/version: holds more than the 0 bytes its size gives", Bound::Both},
        // Symbols that would take far more memory than the file, or escape sequences.
        Case{"image_of_2000_symbols_naming_one_30_mib_string",
             edited("busy_loop", symbols_naming_one_long_string),
             cmd({}),
             0,
             "warning  in.elf: 2000 symbol names longer than 4096 bytes, cut there",
             Bound::Both,
             {},
             true,
             names_cut_noted},
        Case{"symbol_name_with_escape_sequences",
             edited("fault_undef", handler_named_with_escapes),
             cmd({}),
             2,
             "end      stopped in Usage\\x1b[1m\\x9b_Handler at 0x",
             Bound::Sanitized,
             {},
             true,
             handler_name_escaped},
        // Bad values.
        Case{"time_zero", kNothing, cmd({"--time", "0ms"}), 1, "--time 0ms: shorter than 1 ns"},
        Case{"time_negative", kNothing, cmd({"--time", "-5ms"}), 1,
             "--time -5ms: a negative duration"},
        Case{"time_malformed", kNothing, cmd({"--time", "soon"}), 1,
             "--time soon: not a number with a unit"},
        Case{"time_without_unit", kNothing, cmd({"--time", "600"}), 1,
             "--time 600: no unit: give s, ms, us or ns"},
        Case{"time_unknown_unit", kNothing, cmd({"--time", "5min"}), 1,
             "--time 5min: not a unit of time"},
        Case{"time_above_the_cap", kNothing, cmd({"--time", "3601s"}), 1,
             "--time 3601s: above the cap of 3600 s (one hour of simulated time)"},
        Case{"unknown_pin", kNothing, cmd({"--pins", "PB0,PZ3"}), 1, "--pins PZ3: not a pin name"},
        Case{"unknown_option", kNothing, cmd({"--speed", "3"}), 1,
             "unknown option '--speed' (stm32sim --help)"},
        // A mistyped option is named with the nearest known one.
        Case{"option_one_letter_short", kNothing, cmd({"--tim", "1s"}), 1,
             "stm32sim: unknown option '--tim'; did you mean '--time'? (stm32sim --help)"},
        Case{"option_letters_swapped", kNothing, cmd({"--gbd", "0"}), 1,
             "unknown option '--gbd'; did you mean '--gdb'? (stm32sim --help)"},
        Case{"option_with_its_value_attached", kNothing, cmd({"--tiem=1s"}), 1,
             "unknown option '--tiem'; did you mean '--time'?"},
        Case{"second_image", kNothing, cmd({"other.elf"}), 1,
             "unexpected argument 'other.elf' (stm32sim --help)"},
        Case{"option_without_its_value", kNothing, {"in.elf", "--vcd"}, 1,
             "--vcd: a value is missing (stm32sim --help)"},
        Case{"no_image", kNothing, {"--time", "1ms"}, 1,
             "IMAGE.elf is required (stm32sim --help)"},
        // Malformed numbers, units and ports.
        Case{"time_in_parsecs", kNothing, cmd({"--time", "5 parsecs"}), 1,
             "--time 5 parsecs: not a unit of time: give s, ms, us or ns, e.g. 600ms"},
        Case{"gdb_port_not_a_number", kNothing, cmd({"--gdb", "abc"}), 1,
             "--gdb abc: not a port number (0 to 65535)"},
        Case{"gdb_port_too_high", kNothing, cmd({"--gdb", "65536"}), 1,
             "--gdb 65536: not a port number (0 to 65535)"},
        Case{"gdb_port_negative", kNothing, cmd({"--gdb", "-1"}), 1,
             "--gdb -1: not a port number (0 to 65535)"},
        Case{"hse_startup_malformed", kNothing, cmd({"--hse-startup", "soon"}), 1,
             "--hse-startup soon: not a time in whole microseconds (e.g. 2ms, 200us)"},
        Case{"pll_lock_below_a_microsecond", kNothing, cmd({"--pll-lock", "100ns"}), 1,
             "--pll-lock 100ns: not a time in whole microseconds (e.g. 2ms, 200us)"},
        Case{"pins_only_commas", kNothing, cmd({"--pins", " , "}), 1,
             "--pins: no pin named (e.g. --pins PB0,PB1)"},
        Case{"unknown_pin_after_a_space", kNothing, cmd({"--pins", "PB0, PZ3"}), 1,
             "--pins PZ3: not a pin name"},
        // A control byte typed on the command line is shown escaped, as one from a file is.
        Case{"pin_name_with_an_escape", kNothing, cmd({"--pins", "P\x1b[2J"}), 1,
             "--pins P\\x1b[2J: not a pin name"},
        // Notes accepted by name: a name that is no register or block of the part is refused.
        Case{"allow_of_a_register_the_part_does_not_have", kNothing, cmd({"--allow", "EXTI_EMRR"}),
             1, "--allow EXTI_EMRR: no register or block of the part has this name; did you mean "
                "EXTI_EMR?"},
        Case{"allow_of_nothing_close", kNothing, cmd({"--allow", "EXTI_EMR, parsec"}), 1,
             "--allow parsec: no register or block of the part has this name (give one as the "
             "notes name it"},
        // Pins driven from outside, and globals watched, that cannot be.
        Case{"drive_of_a_pin_the_part_does_not_have", kNothing,
             cmd({"--drive", "PF0=pulse:high=1ms,low=1ms"}), 1,
             "--drive PF0=pulse:high=1ms,low=1ms: PF0 is not a pin of the part (PA0 to PE15)"},
        Case{"drive_of_pin_16", kNothing, cmd({"--drive", "PA16=pulse:high=1ms,low=1ms"}), 1,
             "PA16 is not a pin of the part"},
        Case{"drive_without_a_form", kNothing, cmd({"--drive", "PA0"}), 1,
             "--drive PA0: expected PIN=pulse:... or PIN=file:PATH"},
        Case{"drive_of_another_form", kNothing, cmd({"--drive", "PA0=square:1ms"}), 1,
             "'square:1ms' is neither"},
        Case{"pulse_without_low", kNothing, cmd({"--drive", "PA0=pulse:high=1500us"}), 1,
             "a pulse needs high= and low="},
        Case{"pulse_with_an_unknown_key", kNothing,
             cmd({"--drive", "PA0=pulse:high=1ms,low=1ms,width=3ms"}), 1,
             "'width=3ms' is not high=, low= or from="},
        Case{"pulse_of_no_length", kNothing, cmd({"--drive", "PA0=pulse:high=0us,low=1ms"}), 1,
             "high=0us: not a positive duration"},
        Case{"pulse_from_a_malformed_time", kNothing,
             cmd({"--drive", "PA0=pulse:high=1ms,low=1ms,from=soon"}), 1, "from=soon: not a time"},
        Case{"drive_file_missing", kNothing, cmd({"--drive", "PA0=file:none.txt"}), 1,
             "cannot read none.txt"},
        Case{"drive_file_a_fifo", [](const ScratchDir& d) { ::mkfifo((d / "fifo").c_str(), 0644); },
             cmd({"--drive", "PA0=file:fifo"}), 1, "cannot read fifo"},
        Case{"drive_file_going_backwards",
             [](const ScratchDir& d) { spit(d / "edges.txt", "0 0\n# rising\n10ms 1\n5ms 0\n"); },
             cmd({"--drive", "PA0=file:edges.txt"}), 1,
             "edges.txt:4: 5ms is earlier than the time on line 3: times must not go backwards"},
        Case{"drive_file_with_a_malformed_line",
             [](const ScratchDir& d) { spit(d / "bad.txt", "0 0\n10ms high\n"); },
             cmd({"--drive", "PA0=file:bad.txt"}), 1, "bad.txt:2: '10ms high' is not 'time level'"},
        Case{
            "drive_file_with_a_long_line_of_escapes",
            [](const ScratchDir&
                   d) { spit(d / "bad.txt", "0 0\n\x1b[2J" + std::string(10 << 20, 'A') + " 1\n"); },
            cmd({"--drive", "PA0=file:bad.txt"}), 1,
            "bad.txt:2: '\\x1b[2J" + std::string(196, 'A') + "...' (10485764 bytes) is not a time"},
        Case{"drive_file_of_3_gb", huge_file("edges.txt"), cmd({"--drive", "PA0=file:edges.txt"}),
             1, "edges.txt: 3221225472 bytes, more than a file of levels can be (16 MiB at most)",
             Bound::Both},
        Case{
            "one_pin_driven_twice", kNothing,
            cmd({"--drive", "PA0=pulse:high=1ms,low=1ms", "--drive", "PA0=pulse:high=2ms,low=1ms"}),
            1, "PA0 is driven twice"},
        Case{"driven_pin_set_as_an_output", kTintelle,
             cmd({"--time", "10ms", "--drive", "PB0=pulse:high=1ms,low=1ms"}), 1,
             "PB0 is driven from outside, and the firmware sets it as an output in GPIO_Configure"},
        Case{"watch_of_a_name_not_there", kNothing, cmd({"--watch", "NoSuchGlobal"}), 1,
             "in.elf has no global NoSuchGlobal"},
        Case{"watch_of_a_function", kPulse, cmd({"--watch", "main"}), 1,
             "--watch main: main is a function, not a global (watch takes data symbols)"},
        Case{"watch_of_a_name_nearly_there", kPulse, cmd({"--watch", "NombreFront"}), 1,
             "--watch NombreFront: in.elf has no global NombreFront; did you mean NombreFronts?"},
        Case{"watch_after_a_space", kPulse, cmd({"--watch", "NombreFronts, main"}), 1,
             "--watch main: main is a function"},
        Case{"watch_of_a_table", kTintelle, cmd({"--watch", "Son"}), 1,
             "Son is 11024 bytes: a watched global has 1, 2, 4 or 8"},
        // Outputs that would destroy the image or each other, or cannot be written: refused
        // before the run.
        Case{"output_is_the_image", kNothing, cmd({"--vcd", "in.elf"}), 1,
             "output in.elf is the input in.elf: writing it would destroy it"},
        Case{"output_is_the_image_spelt_otherwise", kNothing,
             cmd({"--trace", "{dir}/in.elf"}, "./in.elf"), 1, "is the input ./in.elf"},
        Case{"output_is_a_link_to_the_image",
             [](const ScratchDir& d) { fs::create_symlink("in.elf", d / "alias.vcd"); },
             cmd({"--vcd", "alias.vcd"}), 1, "output alias.vcd is the input in.elf"},
        Case{"serial_output_is_the_image", kNothing, cmd({"--uart", "USART1=file:./in.elf"}), 1,
             "output ./in.elf is the input in.elf: writing it would destroy it"},
        Case{"serial_input_is_an_output",
             [](const ScratchDir& d) { spit(d / "in.txt", "hello\n"); },
             cmd({"--uart-in", "USART1=file:in.txt", "--trace", "in.txt"}), 1,
             "output in.txt is the input in.txt"},
        Case{"serial_input_of_3_gb", huge_file("in.bin"), cmd({"--uart-in", "USART1=file:in.bin"}),
             1, "--uart-in USART1=file:in.bin: in.bin is 3221225472 bytes, more than 1048576",
             Bound::Both},
        Case{"serial_input_from_proc", kNothing, cmd({"--uart-in", "USART1=file:/proc/version"}), 1,
             "/proc/version: holds more than the 0 bytes its size gives"},
        Case{"two_outputs_one_file", kNothing, cmd({"--vcd", "out.vcd", "--json", "./out.vcd"}), 1,
             "outputs out.vcd and ./out.vcd are the same file"},
        Case{"output_read_only",
             [](const ScratchDir& d) { ::chmod((d / "out.vcd").c_str(), 0444); }, cmd({}), 1,
             "--vcd out.vcd: read-only file: not replaced"},
        Case{"output_is_a_folder", [](const ScratchDir& d) { fs::create_directory(d / "sub"); },
             cmd({"--trace", "sub"}), 1, "--trace sub: is a folder, not a file"},
        Case{"output_in_proc", kNothing, cmd({"--json", "/proc/version"}), 1,
             "--json /proc/version: read-only file: not replaced"},
        Case{"output_device", kNothing, cmd({"--vcd", "/dev/full"}), 1,
             "--vcd /dev/full: not a regular file (a device, FIFO or socket): not replaced"},
        Case{"output_folder_missing", kNothing, cmd({"--vcd", "none/out.vcd"}), 1,
             "--vcd none/out.vcd: folder "},
        Case{"output_empty_name", kNothing, cmd({"--vcd", ""}), 1, "--vcd '': an empty file name"},
        // Names too long for their folder: refused before the run, not when renamed at its end.
        Case{"trace_name_too_long", kNothing, cmd({"--trace", std::string(256, 't')}), 1,
             "(256 bytes): file name too long for its folder (at most 255 bytes)"},
        Case{"vcd_name_too_long", kNothing, cmd({"--vcd", std::string(256, 'v')}), 1,
             "--vcd vvvvvvvvvvvvvvvvvvvvvvvv...vvvvvvvvvvvvvvvvvvvvvvvv (256 bytes): file name"},
        Case{"json_name_too_long", kNothing, cmd({"--json", "{dir}/" + std::string(300, 'j')}),
             1, "file name too long for its folder"},
        Case{"json_path_too_long", kNothing,
             cmd({"--json", [] {
                      std::string p;
                      for (int i = 0; i < 2100; ++i) p += "./";
                      return p + "out.json";
                  }()}),
             1, "(4208 bytes): a path of 4208 bytes: too long (at most 4095)"},
        // The firmware's faults are the firmware's: the run ends as the part would, its outputs
        // written.
        Case{"reset_vector_without_thumb_bit",
             edited("busy_loop", vector_word(1, thumb_bit_cleared)),
             cmd({}),
             2,
             "has bit 0 clear, not a Thumb address (INVSTATE)) at Reset_Handler",
             Bound::Sanitized,
             {},
             true},
        Case{"irq_vector_without_thumb_bit",
             edited("idle_branch", vector_word(16 + 28, thumb_bit_cleared)),
             cmd({}),
             2,
             "vector 44 (TIM2) holds 0x",
             Bound::Sanitized,
             {},
             true},
        Case{"hardfault_vector_without_thumb_bit_too",
             edited("busy_loop",
                    [](auto& b) {
                        vector_word(1, thumb_bit_cleared)(b);
                        vector_word(3, thumb_bit_cleared)(b);
                    }),
             cmd({}),
             4,
             "lockup: UsageFault (vector 3 (HardFault) holds 0x",
             Bound::Sanitized,
             {},
             true},
        // Spaces around the commas of a list.
        Case{"pins_with_spaces",
             kNothing,
             cmd({"--pins", "PB1 , PB1"}),
             0,
             "PB1",
             Bound::Sanitized,
             {},
             true,
             declares_pb1_once},
        // A pin named twice is recorded once.
        Case{"pin_named_twice",
             kNothing,
             cmd({"--pins", "PB1,PB1"}),
             0,
             "PB1",
             Bound::Sanitized,
             {},
             true,
             declares_pb1_once},
        // Output that fails during or after the run: exit 5, the earlier files kept, no partial
        // file left.
        Case{"summary_to_a_full_stdout",
             kNothing,
             cmd({}),
             5,
             "cannot write the summary to stdout: No space left on device",
             Bound::Sanitized,
             {RLIM_INFINITY, RLIM_INFINITY, false, "/dev/full"}},
        Case{"disk_full_in_the_trace", kTintelle, cmd({"--time", "1s"}), 5,
             "out.txt: cannot write: File too large", Bound::Sanitized, kDiskFull},
        Case{"disk_full_with_the_vcd_alone",
             kTintelle,
             {"in.elf", "--time", "1s", "--vcd", "out.vcd"},
             5,
             "cannot write the VCD's scratch file: File too large",
             Bound::Sanitized,
             kDiskFull},
        Case{"killed_half_way", kTintelle, cmd({"--time", "1s"}), -SIGXFSZ, "", Bound::Sanitized,
             kFileSizeSignal},
        // A long run in bounded memory: a minute of Tintelle under 200 MB, where a list of its
        // 12 M pin changes alone would take more. (make bench runs 300 s with every output.)
        Case{"a_minute_in_bounded_memory",
             kTintelle,
             {"in.elf", "--time", "60s", "--pins", "PB1", "--vcd", "out.vcd", "--json", "out.json"},
             0,
             "time limit: ran 60000.000 ms",
             Bound::PlainOnly,
             {},
             true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs that go well -----------------------------------------------------------------------

TEST(Stm32sim, a_good_run_prints_the_summary_and_writes_each_output) {
    const ScratchDir dir;
    fs::copy_file(simtest::test_image("fault_undef"), dir / "in.elf");
    const auto r = tooltest::run_tool(STM32SIM_PATH, cmd({}), dir.path());
    EXPECT_EQ(r.exit_code, 2) << r.err;  // it ends spinning in UsageFault_Handler
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(r.out.find("stopped in UsageFault_Handler at 0x"), std::string::npos) << r.out;
    EXPECT_NE(slurp(dir / "out.vcd").find("$enddefinitions $end"), std::string::npos);
    EXPECT_NE(slurp(dir / "out.json").find("\"reason\": \"handler_spin\""), std::string::npos);
    EXPECT_NE(slurp(dir / "out.txt").find("SCB_SHCSR"), std::string::npos);
}

TEST(Stm32sim, help_exits_zero_and_names_every_option) {
    const ScratchDir dir;
    const auto r = tooltest::run_tool(STM32SIM_PATH, {"--help"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    for (const char* opt :
         {"--time", "--vcd", "--trace", "--json", "--pins", "--no-crystal", "--drive", "--watch"}) {
        EXPECT_NE(r.out.find(opt), std::string::npos) << opt;
    }
}

TEST(Stm32sim, the_pulse_example_fed_pulses_on_pa0_reports_the_watched_globals) {
    struct Case {
        const char* what;
        std::vector<std::string> drives;
        std::vector<std::string> vcd;  // in the recording
        std::string err;               // stderr, all of it
    };
    const Case cases[] = {
        {"pulses every 20 ms",
         {"--drive", "PA0=pulse:high=1500us,low=18500us,from=10ms"},
         {"$var wire 1 ! PA0 $end", "#10000000\n1!\n#11500000\n0!\n#30000000\n1!\n"},
         ""},
        // Pulse never clocks GPIOB: the second pin is recorded, and noted as unread.
        {"a file of levels, and a second pin",
         {"--drive", "PA0=file:edges.txt", "--drive", "PB12=pulse:high=1ms,low=1ms,from=0"},
         {"$var wire 1 ! PA0 $end", "$var wire 1 \" PB12 $end",
          "#10000000\n1!\n1\"\n#11000000\n0\"\n#11500000\n0!\n"},
         "stm32sim: --drive PB12: GPIOB's clock is off at the end (IOPBEN 0): GPIOB_IDR does not "
         "show PB12's level\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const ScratchDir dir;
        fs::copy_file(simtest::firmware_image("Pulse"), dir / "in.elf");
        spit(dir / "edges.txt", "# a 1500 us pulse\n0 0\n10ms 1\n11.5ms 0\n");
        std::vector<std::string> args = k.drives;
        args.insert(args.end(),
                    {"--time", "50ms", "--watch", "DureePulseMicroSec", "--watch", "NombreFronts"});
        const auto r = tooltest::run_tool(STM32SIM_PATH, cmd(args), dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, k.err);
        EXPECT_NE(r.out.find("watch    DureePulseMicroSec = 1500 (0x000005DC), 4 bytes at 0x"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("         NombreFronts = "), std::string::npos) << r.out;
        const std::string vcd = slurp(dir / "out.vcd");
        for (const std::string& v : k.vcd) EXPECT_NE(vcd.find(v), std::string::npos) << v;
        const std::string json = slurp(dir / "out.json");
        EXPECT_NE(json.find("\"watch\": [\n    {\"name\": \"DureePulseMicroSec\", \"address\": "),
                  std::string::npos)
            << json;
        EXPECT_NE(json.find("\"size\": 4, \"value\": 1500}"), std::string::npos) << json;
    }
    // 50 pulses in 1 s: 100 edges taken
    const ScratchDir dir;
    fs::copy_file(simtest::firmware_image("Pulse"), dir / "in.elf");
    const auto r = tooltest::run_tool(
        STM32SIM_PATH,
        {"in.elf", "--time", "1s", "--drive", "PA0=pulse:high=1500us,low=18500us,from=10ms",
         "--watch", "NombreFronts"},
        dir.path());
    EXPECT_NE(r.out.find("watch    NombreFronts = 100 (0x00000064)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PA0   100 edges, period 1440000 cycles (20.000 ms), duty 7.50%"),
              std::string::npos)
        << r.out;
}

// ---- Notes accepted as known, names demangled, options that named what went unused ------------

// allowed_notes writes EXTI_EMR (not modelled) and twice I2C1_CR1 (a block the model does not
// have), then idles in (anonymous namespace)::wait_here().
TEST(Stm32sim, allow_accepts_named_notes_which_the_summary_still_lists) {
    struct Run {
        std::vector<std::string> allow;
        int exit_code;
        std::vector<std::string> out;  // in the summary
    };
    const Run runs[] = {
        {{}, 6, {"notes    3 refused or partly ignored accesses\n", "the first to EXTI_EMR"}},
        // one of two allowed: still exit 6, the first not allowed named
        {{"--allow", "EXTI_EMR"},
         6,
         {"notes    3 refused or partly ignored accesses, 1 of them allowed (--allow)",
          "EXTI_EMR (0x40010404): event requests to the core (WFE wake-up) are not modelled; "
          "ignored [allowed]",
          "2 refused or partly ignored accesses (and 1 allowed), the first to I2C1_CR1"}},
        // both, by a list with a space, any case; a block name is as good
        {{"--allow", "exti_emr, I2C1_CR1"},
         0,
         {"notes    3 refused or partly ignored accesses, all allowed (--allow)",
          "I2C1 is not modelled (2 times, the last at cycle 2231) [allowed]",
          "core in (anonymous namespace)::wait_here() (exit 0)"}},
        {{"--allow", "EXTI", "--allow", "I2C1"}, 0, {"all allowed (--allow)"}},
    };
    for (const Run& k : runs) {
        SCOPED_TRACE(::testing::PrintToString(k.allow));
        const ScratchDir dir;
        fs::copy_file(simtest::test_image("allowed_notes"), dir / "in.elf");
        std::vector<std::string> args = k.allow;
        args.insert(args.end(), {"--json", "out.json"});
        const auto r = tooltest::run_tool(STM32SIM_PATH, cmd(args), dir.path());
        EXPECT_EQ(r.exit_code, k.exit_code) << r.err << r.out;
        for (const std::string& o : k.out)
            EXPECT_NE(r.out.find(o), std::string::npos) << o << r.out;
        // stderr names what makes exit 6, and only then
        EXPECT_EQ(r.err.empty(), k.exit_code == 0) << r.err;
        const std::string json = slurp(dir / "out.json");
        EXPECT_NE(json.find(k.exit_code == 0
                                ? "\"refused\": {\"count\": 3, \"allowed\": 3, \"first\": null}"
                                : "\"refused\": {\"count\": 3, \"allowed\": "),
                  std::string::npos)
            << json;
    }
}

TEST(Stm32sim, names_in_messages_are_demangled) {
    EXPECT_EQ(sim::demangle_names("stopped in _ZN12_GLOBAL__N_113serve_channelEv at 0x08000352."),
              "stopped in (anonymous namespace)::serve_channel() at 0x08000352.");
    EXPECT_EQ(sim::demangle_names("core in _ZN3fooEv+0x12, then _Z3barv"),
              "core in foo()+0x12, then bar()");
    // Not mangled, or not a name of its own: kept as it is.
    for (const char* kept :
         {"core in main+0x36", "_Zqq is no name", "x_Z3barv", "TIM4_IRQHandler"}) {
        EXPECT_EQ(sim::demangle_names(kept), kept);
    }
}

TEST(Stm32sim, options_naming_what_the_firmware_never_used_get_a_note) {
    const ScratchDir dir;
    fs::copy_file(simtest::test_image("busy_loop"), dir / "in.elf");
    const auto r = tooltest::run_tool(STM32SIM_PATH,
                                      cmd({"--uart", "USART2", "--uart-in", "USART3=text:hi",
                                           "--drive", "PC13=pulse:high=100us,low=100us"}),
                                      dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const char* notes[] = {
        "--uart USART2: the firmware never sent on USART2 (USART2EN, UE and TE are 0 at the end)",
        "--uart-in USART3: none of its 2 bytes reached the firmware: USART3's receiver never ran "
        "(USART3EN, UE and RE are 0 at the end)",
        "--drive PC13: GPIOC's clock is off at the end (IOPCEN 0): GPIOC_IDR does not show PC13's "
        "level"};
    for (const char* n : notes) {
        EXPECT_NE(r.err.find(std::string("stm32sim: ") + n + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find(n), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("warning  --uart USART2"), std::string::npos) << r.out;
    // A USART that the firmware uses gets none.
    const ScratchDir used;
    fs::copy_file(simtest::test_image("uart_hello"), used / "in.elf");
    const auto u = tooltest::run_tool(
        STM32SIM_PATH, cmd({"--time", "5ms", "--uart", "USART1=file:tx.txt"}), used.path());
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(u.err.find("--uart"), std::string::npos) << u.err;
}

TEST(Stm32sim, version_names_the_command_and_its_sources) {
    const ScratchDir dir;
    const auto r = tooltest::run_tool(STM32SIM_PATH, {"--version"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.err.empty()) << r.err;
    // "stm32sim 1.2-3-gabcdef", "stm32sim 629e4d6-dirty", or "stm32sim unknown" outside git
    EXPECT_TRUE(std::regex_match(r.out, std::regex("stm32sim [0-9A-Za-z._/+-]+\n"))) << r.out;
}

TEST(Stm32sim, help_shows_the_defaults) {
    const ScratchDir dir;
    const auto r = tooltest::run_tool(STM32SIM_PATH, {"--help"}, dir.path());
    EXPECT_EQ(r.exit_code, 0);
    for (const char* d : {"--time TEXT=1s", "--hse-startup TEXT=2ms", "--pll-lock TEXT=200us",
                          "--version", "--allow"}) {
        EXPECT_NE(r.out.find(d), std::string::npos) << d;
    }
}

}  // namespace
