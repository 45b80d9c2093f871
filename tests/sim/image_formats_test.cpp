// The image formats besides ELF (image_formats.h): Intel HEX and raw binary parsed from bytes, the
// format told by content, then the real images in each format loaded and run as their ELF runs;
// and an image linked behind a boot loader, booted as the boot loader hands over.

#include "image_formats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "hex_records.h"
#include "sim_fixture.h"
#include "scb.h"
#include "simulator.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using sim::formats::Format;
using sim::formats::FormatError;
using sim::formats::Range;
using simtest::hex_data;
using simtest::hex_record;
using simtest::hex_upper;
using simtest::kHexEnd;
using tooltest::ScratchDir;
using tooltest::slurp;

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kHandover = 0x08002000;  // boot_handover's vector table

std::string other_image(const std::string& dir, const std::string& name) {
    return dir + "/" + name;
}

// ---- Intel HEX ------------------------------------------------------------------------------

struct HexCase {
    const char* name;
    std::string text;
    // Accepted: the ranges programmed, and one byte to read back (address, value).
    std::vector<Range> ranges = {};
    std::uint32_t probe = 0;
    std::uint8_t value = 0;
    std::optional<std::uint32_t> start = std::nullopt;
    // Refused: the line (0: none) and a part of the message.
    std::size_t line = 0;
    std::string error = {};
};

void PrintTo(const HexCase& c, std::ostream* os) {
    *os << c.name;
}

class IntelHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(IntelHex, programs_its_records_or_names_the_line_at_fault) {
    const HexCase& c = GetParam();
    if (c.error.empty()) {
        const auto p = sim::formats::parse_hex(c.text);
        EXPECT_EQ(p.ranges, c.ranges);
        EXPECT_EQ(p.start, c.start);
        ASSERT_EQ(p.flash.size(), 64u * 1024);
        ASSERT_EQ(p.ram.size(), 20u * 1024);
        const std::uint8_t got =
            c.probe >= kRam ? p.ram.at(c.probe - kRam) : p.flash.at(c.probe - kFlash);
        EXPECT_EQ(got, c.value) << std::hex << c.probe;
        // What no record programmed is erased flash and zeroed RAM.
        EXPECT_EQ(p.flash.back(), 0xFF);
        EXPECT_EQ(p.ram.back(), 0);
        return;
    }
    try {
        (void)sim::formats::parse_hex(c.text);
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_EQ(e.line, c.line) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
}

const std::string kFlashUpper = hex_upper(0x0800);

INSTANTIATE_TEST_SUITE_P(
    Cases, IntelHex,
    ::testing::Values(
        // As objcopy writes them (checksums not computed here).
        HexCase{"objcopy_records",
                ":020000040800F2\n:10000000A8040020ED0000085D0100085F01000861\n"
                ":04000005080000ED02\n:00000001FF\n",
                {{kFlash, 16}},
                kFlash + 4,
                0xED,
                0x080000ED},
        HexCase{"crlf_and_blank_lines",
                kFlashUpper + hex_data(0x10, {1, 2, 3, 4}) + "\r\n\r\n" + kHexEnd + "\n\n",
                {{kFlash + 0x10, 4}},
                kFlash + 0x13,
                4},
        HexCase{"adjacent_records_one_range",
                kFlashUpper + hex_data(0x0, {1, 2}) + hex_data(0x2, {3, 4}) + kHexEnd,
                {{kFlash, 4}},
                kFlash + 2,
                3},
        HexCase{"data_in_ram",
                hex_upper(0x2000) + hex_data(0x100, {0xAB}) + kHexEnd,
                {{kRam + 0x100, 1}},
                kRam + 0x100,
                0xAB},
        HexCase{"flash_and_ram",
                kFlashUpper + hex_data(0, {9}) + hex_upper(0x2000) + hex_data(0, {7}) + kHexEnd,
                {{kFlash, 1}, {kRam, 1}},
                kRam,
                7},
        // 02 sets a segment base (value * 16), below 1 MiB: a 04 after it is what reaches flash.
        HexCase{"segment_then_linear_address",
                hex_record(0x02, 0, {0, 0}) + kFlashUpper + hex_data(0x20, {5}) + kHexEnd,
                {{kFlash + 0x20, 1}},
                kFlash + 0x20,
                5},
        HexCase{"start_segment_address",
                kFlashUpper + hex_data(0, {1}) + hex_record(0x03, 0, {0x12, 0x34, 0x00, 0x10}) +
                    kHexEnd,
                {{kFlash, 1}},
                kFlash,
                1,
                0x12350},
        // Refused, each with its line.
        HexCase{.name = "bad_checksum",
                .text = kFlashUpper + ":0400000001020304F3\n" + kHexEnd,
                .line = 2,
                .error = "checksum 0xF3, the record's bytes give 0xF2"},
        HexCase{.name = "record_outside_flash_and_ram",
                .text = hex_upper(0x3000) + hex_data(0, {1, 2}) + kHexEnd,
                .line = 2,
                .error = "data at 0x30000000 (2 bytes from 0x30000000) lies outside flash "
                         "(0x08000000, 64 KiB) and RAM (0x20000000, 20 KiB)"},
        HexCase{.name = "record_past_the_end_of_flash",
                .text = kFlashUpper + hex_upper(0x0800) + hex_data(0xFFFC, {1, 2, 3, 4, 5, 6}) +
                        kHexEnd,
                .line = 3,
                .error = "data at 0x08010000 (6 bytes from 0x0800FFFC) lies outside"},
        HexCase{.name = "data_under_a_segment_address",
                .text = hex_record(0x02, 0, {0x12, 0x34}) + hex_data(0, {1}) + kHexEnd,
                .line = 2,
                .error = "data at 0x00012340"},
        HexCase{.name = "records_overlap",
                .text = kFlashUpper + hex_data(0, {1, 2, 3, 4}) + hex_data(2, {9, 9}) + kHexEnd,
                .line = 3,
                .error = "the byte at 0x08000002 was programmed already, by line 2: records "
                         "overlap"},
        HexCase{.name = "truncated_line",
                .text = kFlashUpper + ":10000000A8040020ED\n" + kHexEnd,
                .line = 2,
                .error = "truncated record: its byte count gives 16 data bytes, the line holds 4"},
        HexCase{.name = "odd_number_of_digits",
                .text = kFlashUpper + ":0400000001020304F\n" + kHexEnd,
                .line = 2,
                .error = "an odd number of hex digits"},
        HexCase{.name = "record_too_short",
                .text = kFlashUpper + ":000001\n" + kHexEnd,
                .line = 2,
                .error = "a record has at least 10 hex digits"},
        HexCase{.name = "not_hex_digits",
                .text = kFlashUpper + ":04000000010G0304F2\n" + kHexEnd,
                .line = 2,
                .error = "holds 'G', not a hex digit"},
        HexCase{.name = "line_without_colon",
                .text = kFlashUpper + "S1130000\n" + kHexEnd,
                .line = 2,
                .error = "'S1130000' is not an Intel HEX record"},
        HexCase{.name = "unknown_record_type",
                .text = kFlashUpper + hex_record(0x06, 0, {}) + kHexEnd,
                .line = 2,
                .error = "record type 06 is none of 00 (data), 01 (end of file)"},
        HexCase{.name = "extended_address_of_three_bytes",
                .text = hex_record(0x04, 0, {8, 0, 0}) + kHexEnd,
                .line = 1,
                .error = "a record of type 04 (extended linear address) holds 3 data bytes, not 2"},
        HexCase{.name = "no_end_of_file_record",
                .text = kFlashUpper + hex_data(0, {1}),
                .line = 0,
                .error = "no end-of-file record (:00000001FF) after line 2: the file is cut short"},
        HexCase{.name = "record_after_the_end",
                .text = kFlashUpper + kHexEnd + hex_data(0, {1}),
                .line = 3,
                .error = "a record after the end-of-file record of line 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Raw binary, the format told by content, addresses --------------------------------------

TEST(RawBinary, its_bytes_from_the_load_address_within_flash) {
    const auto p = sim::formats::parse_bin(std::string("\x01\x02\x03", 3), kFlash + 0x2000);
    EXPECT_EQ(p.ranges, (std::vector<Range>{{kFlash + 0x2000, 3}}));
    EXPECT_EQ(p.flash.at(0x2002), 3);
    EXPECT_EQ(p.flash.at(0x1FFF), 0xFF);
    // Flash to its last byte, from the start and from an offset.
    EXPECT_NO_THROW((void)sim::formats::parse_bin(std::string(64 * 1024, 'x'), kFlash));
    EXPECT_NO_THROW((void)sim::formats::parse_bin(std::string(56 * 1024, 'x'), kFlash + 0x2000));
    const struct {
        std::string bytes;
        std::uint32_t at;
        std::string error;
    } refused[] = {
        {"", kFlash, "empty: a raw binary holds the flash contents"},
        {std::string(64 * 1024 + 1, 'x'), kFlash,
         "image larger than flash: 65537 bytes from 0x08000000 end at 0x08010001, flash ends at "
         "0x08010000 (64 KiB)"},
        {std::string(56 * 1024 + 1, 'x'), kFlash + 0x2000, "57345 bytes from 0x08002000"},
        {"x", kRam, "load address 0x20000000 is not in flash (0x08000000 to 0x0800FFFF)"},
        {"x", kFlash - 1, "load address 0x07FFFFFF is not in flash"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.error);
        try {
            (void)sim::formats::parse_bin(r.bytes, r.at);
            ADD_FAILURE() << "accepted";
        } catch (const FormatError& e) {
            EXPECT_EQ(e.line, 0u);
            EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
        }
    }
}

TEST(ImageFormat, is_told_by_content_then_by_the_name) {
    const struct {
        std::string bytes, path;
        Format format;
    } cases[] = {
        {"\x7f"
         "ELF\x01\x01",
         "app.hex", Format::Elf},
        {":020000040800F2\n:00000001FF\n", "app.txt", Format::IntelHex},
        {":020000040800F2\r\n", "app", Format::IntelHex},
        {":020000040800F2\n", "app.bin", Format::IntelHex},  // content first
        {std::string("\xA8\x04\x00\x20", 4), "app.bin", Format::RawBinary},
        {std::string("\xA8\x04\x00\x20", 4), "APP.BIN", Format::RawBinary},
        {"", "empty.bin", Format::RawBinary},
        {std::string("\xA8\x04\x00\x20", 4), "app.img", Format::Unknown},
        {"not an image\n", "in.elf", Format::Unknown},
        {":02000004\n", "short.hex", Format::Unknown},  // not a record: too few digits
        {"", "empty.hex", Format::Unknown},
        {"\n:020000040800F2\n", "blank_first.hex", Format::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sim::formats::detect(c.bytes, c.path), c.format) << c.path;
    }
}

TEST(ImageFormat, addresses_and_vector_tables) {
    EXPECT_EQ(sim::formats::parse_address("0x08002000"), 0x08002000u);
    EXPECT_EQ(sim::formats::parse_address("0X8005000"), 0x08005000u);
    EXPECT_EQ(sim::formats::parse_address("134225920"), 0x08002000u);
    for (const char* bad : {"", "0x", "0x8zz", "-1", " 1", "0x100000000", "1k"}) {
        EXPECT_FALSE(sim::formats::parse_address(bad)) << bad;
    }
    // 59 vectors, aligned as SCB_VTOR needs: 64 words, 256 bytes.
    EXPECT_EQ(sim::formats::kVectorTableAlign, 256u);
    for (const std::uint32_t ok : {0x08000000U, 0x08002000U, 0x08005000U, 0x0800FF00U}) {
        EXPECT_FALSE(sim::formats::vector_table_problem(ok)) << std::hex << ok;
    }
    EXPECT_EQ(sim::formats::vector_table_problem(0x08002080).value_or(""),
              "0x08002080 is not a multiple of 0x100: SCB_VTOR takes a table of 59 vectors "
              "aligned on 256 bytes");
    EXPECT_NE(sim::formats::vector_table_problem(kRam).value_or("").find("is not in flash"),
              std::string::npos);
    EXPECT_TRUE(sim::formats::vector_table_problem(0x08010000));
}

// ---- The real images in each format ---------------------------------------------------------

TEST(ImageFormat, flimmer_as_bin_and_hex_programs_what_its_elf_does) {
    const sim::ElfImage elf(simtest::firmware_image("Flimmer"));
    const sim::ElfImage bin(other_image(FIRMWARE_DIR, "Flimmer.bin"));
    const sim::ElfImage hex(other_image(FIRMWARE_DIR, "Flimmer.hex"));
    EXPECT_EQ(elf.format(), Format::Elf);
    EXPECT_EQ(bin.format(), Format::RawBinary);
    EXPECT_EQ(hex.format(), Format::IntelHex);
    for (const sim::ElfImage* img : {&bin, &hex}) {
        SCOPED_TRACE(img->format_name());
        EXPECT_EQ(img->flash(), elf.flash());
        EXPECT_EQ(img->ram(), elf.ram());
        EXPECT_EQ(img->flash_used(), elf.flash_used());
        EXPECT_EQ(img->initial_sp(), 0x200004A8u);
        EXPECT_FALSE(img->has_symbols());
        EXPECT_EQ(img->describe(0x08000123), "0x08000123 (no symbols)");
    }
    EXPECT_TRUE(elf.has_symbols());
}

// The simulator, in process: the boot loader's hand-over, then the exceptions named from the
// tables they ran from.
TEST(BootLoader, the_image_boots_from_its_table_and_its_handlers_are_named_from_where_they_ran) {
    sim::Simulator s(simtest::test_image("boot_handover"),
                     sim::Options{.load = {.vector_table = kHandover}});
    EXPECT_EQ(s.chip().device<chip::Scb>().vtor(), kHandover);
    EXPECT_EQ(s.reg(sim::Reg::MSP), s.address_of("__initial_sp"));
    EXPECT_EQ(s.pc(), s.address_of("Reset_Handler"));
    EXPECT_EQ(s.image().vector_table(), kHandover);
    s.run_for_time(1e6);
    EXPECT_EQ(s.read_u32(s.address_of("ticks")), 3u);
    EXPECT_EQ(s.read_u32(s.address_of("pends")), 1u);
    EXPECT_EQ(s.chip().device<chip::Scb>().vtor(), s.address_of("moved_table"));  // the firmware's own move
    const sim::Summary sum = s.summary();
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& e : sum.exceptions) named.emplace_back(e.name, e.handler);
    // PendSV from the moved table: not the start-up's PendSV_Handler of the first.
    EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                         {"PendSV", "Moved_PendSV"}, {"SysTick", "SysTick_Handler"}}));
}

// SysTick taken once more after a move of VTOR to a table in RAM whose SysTick vector is another
// function: the summary names both handlers, each from the table it ran from.
TEST(BootLoader, an_exception_that_ran_from_two_tables_names_both_handlers) {
    sim::Simulator s(simtest::test_image("boot_handover"),
                     sim::Options{.load = {.vector_table = kHandover}});
    s.run_for_time(1e6);  // three SysTicks from the boot's table, then waiting in main
    constexpr std::uint32_t kTable = 0x20000800;
    s.write_u32(kTable + 4 * 15, s.address_of("Moved_PendSV") | 1);
    auto poke_u32 = [&](std::uint32_t addr, std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
        ASSERT_TRUE(s.poke(addr, b));
    };
    poke_u32(0xE000ED08, kTable);    // SCB_VTOR
    poke_u32(0xE000ED04, 1U << 26);  // SCB_ICSR PENDSTSET
    s.run_for_time(2e6);
    EXPECT_EQ(s.read_u32(s.address_of("pends")), 2u);
    const sim::Summary sum = s.summary();
    ASSERT_EQ(sum.exceptions.size(), 2u);
    EXPECT_EQ(sum.exceptions[1].name, "SysTick");
    EXPECT_EQ(sum.exceptions[1].count, 4u);
    EXPECT_EQ(sum.exceptions[1].handler, "SysTick_Handler, Moved_PendSV");
}

// A system reset runs the boot loader again, which hands over again: VTOR at the table, and the
// log holds the write of each boot (the first and two resets).
TEST(BootLoader, a_system_reset_hands_over_again) {
    sim::Simulator s(simtest::test_image("sysreset"),
                     sim::Options{.load = {.vector_table = kFlash}});
    s.run_for_time(2e6);
    EXPECT_EQ(s.read_u32(0x20004000), 3u);  // its count of starts
    EXPECT_EQ(s.chip().device<chip::Scb>().vtor(), kFlash);
    const auto& log = s.chip().log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const chip::Access& a) {
                                return a.addr == 0xE000ED08 && a.dir == chip::Dir::Write &&
                                       a.value == kFlash;
                            }),
              3);
}

TEST(BootLoader, its_bin_and_hex_run_as_its_elf) {
    const std::string dir = TEST_IMAGES_DIR;
    const auto run = [](const std::string& path, sim::LoadOptions load) {
        sim::Simulator s(path, sim::Options{.load = load});
        s.run_for_time(1e6);
        return s.summary();
    };
    const sim::Summary elf = run(simtest::test_image("boot_handover"), {.vector_table = kHandover});
    const sim::Summary bin = run(other_image(dir, "boot_handover.bin"),
                                 {.load_address = kHandover, .vector_table = kHandover});
    const sim::Summary hex =
        run(other_image(dir, "boot_handover.hex"), {.vector_table = kHandover});
    ASSERT_EQ(elf.pins.size(), 1u);
    EXPECT_EQ(elf.pins[0].name, "PB1");
    EXPECT_EQ(elf.pins[0].final_level, chip::Level::High);
    for (const sim::Summary* s : {&bin, &hex}) {
        ASSERT_EQ(s->pins.size(), 1u);
        EXPECT_EQ(s->pins[0].first_edge, elf.pins[0].first_edge);
        EXPECT_EQ(s->pins[0].edges, elf.pins[0].edges);
        EXPECT_EQ(s->cycles, elf.cycles);
        ASSERT_EQ(s->exceptions.size(), 2u);
        EXPECT_EQ(s->exceptions[1].handler, "0x080020EC (no symbols)");  // SysTick_Handler's
        EXPECT_EQ(s->exceptions[1].count, 3u);
    }
}

// ---- The command ----------------------------------------------------------------------------

// The JSON's pin section, "pins": [ ... ].
std::string pin_section(const std::string& json) {
    const auto from = json.find("\"pins\": [");
    const auto to = json.find(']', from);
    return from == std::string::npos ? "" : json.substr(from, to - from);
}

TEST(Stm32simFormats, flimmer_as_bin_and_hex_gives_the_pb1_figures_and_vcd_of_its_elf) {
    const ScratchDir dir;
    for (const char* name : {"Flimmer.elf", "Flimmer.bin", "Flimmer.hex"}) {
        fs::copy_file(other_image(FIRMWARE_DIR, name), dir / name);
    }
    std::string pins, vcd;
    for (const std::string name : {"Flimmer.elf", "Flimmer.bin", "Flimmer.hex"}) {
        SCOPED_TRACE(name);
        const auto r = tooltest::run_tool(STM32SIM_PATH,
                                          {name, "--time", "1s", "--pins", "PB1", "--json",
                                           name + ".json", "--vcd", name + ".vcd"},
                                          dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const std::string p = pin_section(slurp(dir / (name + ".json")));
        const std::string v = slurp(dir / (name + ".vcd"));
        // The VCD from its definitions on: the header names no image, but keep to the levels.
        const std::string levels = v.substr(v.find("$var"));
        EXPECT_NE(p.find("\"PB1\""), std::string::npos) << p;
        EXPECT_NE(p.find("\"edges\": "), std::string::npos) << p;
        if (name == "Flimmer.elf") {
            pins = p;
            vcd = levels;
            EXPECT_NE(r.out.find("-> TIM4_IRQHandler"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(p, pins);
        EXPECT_EQ(levels, vcd);
        // Where it would name functions, the summary says it has no symbols.
        EXPECT_NE(r.out.find("TIM4 (IRQ 30)          -> 0x08000528 (no symbols)"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("core in 0x"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("(no symbols) (exit 0)"), std::string::npos) << r.out;
    }
}

TEST(Stm32simFormats, an_image_behind_a_boot_loader_runs_with_its_vector_table) {
    const ScratchDir dir;
    fs::copy_file(simtest::test_image("boot_handover"), dir / "app.elf");
    const auto r = tooltest::run_tool(
        STM32SIM_PATH,
        {"app.elf", "--time", "1ms", "--vector-table", "0x08002000", "--watch", "ticks,pends"},
        dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* line : {"PendSV (exception 14)  -> Moved_PendSV                1 taken",
                             "SysTick (exception 15) -> SysTick_Handler             3 taken",
                             "watch    ticks = 3 (0x00000003)", "pends = 1 (0x00000001)",
                             "PB1   2 edges, first at cycle", "ends high"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

}  // namespace
