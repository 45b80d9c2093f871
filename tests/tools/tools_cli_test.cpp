// The sound tools under bad input: each case runs the command in a folder of its own holding the
// input and an earlier output, and checks the exit code, the message, and that afterwards every
// file there is byte for byte what it was (or, for a run that succeeds, that only the output was
// replaced) with nothing left behind. Cases about memory run once more, on a copy of the tool built
// without sanitizers, under a 200 MB address-space limit: AddressSanitizer reserves terabytes of
// address space up front, so the sanitized tool cannot start under such a limit.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using tooltest::Limits;
using tooltest::ScratchDir;
using tooltest::spit;

constexpr const char* kEarlier = "earlier output, to be kept\n";

struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> setup;  // the input, and whatever else the case needs
    std::vector<std::string> args;                 // "{dir}": the case's folder, absolute
    int exit_code;                                 // -N: ended by signal N
    const char* message;                           // expected in stderr
    bool memory = false;  // also run without sanitizers under 200 MB of address space
    Limits limits = {};
    bool writes = false;  // succeeds: the output is replaced, all else stays
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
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

// Runs one case with `tool`, in `dir` as the case's setup left it.
void check_case(const Case& c, const std::string& tool, const std::string& name,
                const ScratchDir& dir, const std::string& output, const Limits& limits) {
    const auto before = tooltest::snapshot(dir.path());
    const auto r = tooltest::run_tool(tool, expand(c.args, dir), dir.path(), limits);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << "stderr: " << r.err;
    if (c.exit_code == 1) {
        // one line, naming the tool
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << r.err;
    }
    auto after = tooltest::snapshot(dir.path());
    if (c.writes) {
        ASSERT_TRUE(after.count(output)) << "no " << output;
        EXPECT_NE(after[output], before.at(output)) << output << " not replaced";
        after[output] = before.at(output);
    }
    EXPECT_EQ(after, before) << "files changed or left behind";
}

void run_cases(const Case& c, const std::string& name, const std::string& tool,
               const std::string& plain_tool, const std::string& output,
               const std::function<void(const ScratchDir&)>& base) {
    {
        const ScratchDir dir;
        base(dir);
        spit(dir / output, kEarlier);
        c.setup(dir);
        check_case(c, tool, name, dir, output, c.limits);
    }
    if (c.memory) {
        SCOPED_TRACE("without sanitizers, under 200 MB of address space");
        const ScratchDir dir;
        base(dir);
        spit(dir / output, kEarlier);
        c.setup(dir);
        Limits bounded = c.limits;
        bounded.address_space = tooltest::kMemoryBound;
        check_case(c, plain_tool, name, dir, output, bounded);
    }
}

// ---- pwm2wav ----------------------------------------------------------------------------------

constexpr const char* kVcdHeader =
    "$timescale 1ns $end\n$scope module chip $end\n$var wire 1 ! PB0 $end\n"
    "$var wire 1 \" PB1 $end\n$upscope $end\n$enddefinitions $end\n";

// A 100 kHz PWM on PB0, a quarter high, for `periods` periods.
std::string pwm_body(int periods) {
    std::string s = "#0\n$dumpvars\nz!\n0\"\n$end\n";
    for (int p = 0; p < periods; ++p) {
        s += fmt::format("#{}\n1!\n#{}\n0!\n", 10'000 * p, 10'000 * p + 2'500);
    }
    return s + fmt::format("#{}\n", 10'000 * periods);
}

std::function<void(const ScratchDir&)> vcd(const std::string& text) {
    return [text](const ScratchDir& d) { spit(d / "in.vcd", text); };
}
std::function<void(const ScratchDir&)> body(const std::string& b) {
    return vcd(std::string(kVcdHeader) + b);
}
const std::function<void(const ScratchDir&)> kGoodVcd = body(pwm_body(100));

const std::vector<std::string> kPwmArgs{"in.vcd", "-o", "out.wav"};

class Pwm2wavRefuses : public ::testing::TestWithParam<Case> {};

TEST_P(Pwm2wavRefuses, bad_input_with_its_message_touching_nothing) {
    run_cases(GetParam(), "pwm2wav", PWM2WAV_PATH, PWM2WAV_PLAIN_PATH, "out.wav", kGoodVcd);
}

const Limits kDiskFull{RLIM_INFINITY, 64 << 10, true};
const Limits kFileSizeSignal{RLIM_INFINITY, 64 << 10, false};

INSTANTIATE_TEST_SUITE_P(
    Cases, Pwm2wavRefuses,
    ::testing::Values(
        // What timestamps claim: refused at once, in bounded memory.
        Case{"huge_timestamp", body("#0\n1!\n#99999999999999999999\n"), kPwmArgs, 1,
             "in.vcd: line 9: timestamp '#99999999999999999999' lies beyond 3600 s", true},
        Case{"ten_thousand_seconds", body("#0\n1!\n#10000000000000\n"), kPwmArgs, 1,
             "line 9: timestamp '#10000000000000' lies beyond 3600 s", true},
        Case{"infinite_timestamp", body("#0\n1!\n#inf\n"), kPwmArgs, 1,
             "line 9: timestamp '#inf' is not a whole number of time units", true},
        Case{"float_timestamp", body("#0\n1!\n#1e30\n"), kPwmArgs, 1,
             "line 9: timestamp '#1e30' is not a whole number", true},
        Case{"negative_timestamp", body("#-5000\n1!\n"), kPwmArgs, 1,
             "line 7: timestamp '#-5000' is not a whole number of time units (it is negative)",
             true},
        Case{"timestamps_going_back", body("#0\n1!\n#20\n0!\n#10\n1!\n"), kPwmArgs, 1,
             "line 11: timestamp #10 comes before the one before it, #20", true},
        Case{"hundred_second_timescale_beyond_an_hour",
             vcd("$timescale 100 s $end\n$var wire 1 ! PB0 $end\n$enddefinitions $end\n#0\n1!\n"
                 "#37\n"),
             kPwmArgs, 1, "line 6: timestamp '#37' lies beyond 3600 s", true},
        Case{"hundred_seconds_of_one_level_finish",
             vcd("$timescale 100s $end\n$var wire 1 ! PB0 $end\n$enddefinitions $end\n#0\n1!\n"
                 "#1\n"),
             kPwmArgs,
             0,
             "",
             true,
             {},
             true},
        // Malformed files name the line and what is wrong.
        Case{"no_enddefinitions", vcd("$timescale 1ns $end\n$var wire 1 ! PB0 $end\n#0\n1!\n"),
             kPwmArgs, 1, "line 3: '#0' in the header, outside any $ section"},
        Case{"header_cut_short", vcd("$timescale 1ns $end\n$var wire 1 ! PB0 $end\n"), kPwmArgs, 1,
             "line 3: the header ends without $enddefinitions"},
        Case{"no_changes", body("#0\n#100\n"), kPwmArgs, 1,
             "in.vcd: PB0 never has a value in the recording"},
        Case{"shorter_than_a_sample", body("#0\n1!\n#5\n"), kPwmArgs, 1,
             "the recording lasts 5e-09 s, shorter than one sample at 44100 Hz"},
        Case{"unknown_timescale", vcd("$timescale 3 ns $end\n$enddefinitions $end\n"), kPwmArgs, 1,
             "line 1: timescale '3ns': a VCD timescale is 1, 10 or 100 of s, ms, us, ns"},
        Case{"var_cut_short", vcd("$var wire 1 ! $end\n$enddefinitions $end\n"), kPwmArgs, 1,
             "line 1: $var needs a type, a width (a number), a code and a name"},
        Case{"section_without_end", vcd("$comment no end\n"), kPwmArgs, 1,
             "line 1: $comment has no $end"},
        Case{"not_a_value_change", body("#0\n1!\n#5 2!\n"), kPwmArgs, 1,
             "line 9: '2!' is neither a timestamp, a value change nor a $ keyword"},
        Case{"undeclared_signal", body("#0\n1%\n"), kPwmArgs, 1,
             "line 8: '1%' changes signal '%', which no $var declares"},
        Case{"vector_for_a_pin", body("#0\nb10 !\n"), kPwmArgs, 1,
             "line 8: 'b10' is too wide for the 1-bit signal PB0"},
        Case{"real_for_a_pin", body("#0\nr0.5 !\n"), kPwmArgs, 1,
             "line 8: a real value for the 1-bit signal PB0"},
        Case{"endless_word", vcd(std::string(5000, 'x')), kPwmArgs, 1,
             "line 1: a word of more than 1024 characters"},
        Case{"binary_garbage",
             vcd(std::string("\x7f"
                             "ELF\x01\x01\x01\0\0\0",
                             10)),
             kPwmArgs, 1,
             "line 1: '\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00' in the header, outside any"},
        Case{"no_such_pin",
             kGoodVcd,
             {"in.vcd", "--pin", "PB7", "-o", "out.wav"},
             1,
             "in.vcd: no 1-bit signal named PB7; the file has PB0, PB1"},
        // The command line: a mistyped option named with the nearest one, malformed numbers.
        Case{"option_mistyped",
             kGoodVcd,
             {"in.vcd", "--rat", "8000", "-o", "out.wav"},
             1,
             "pwm2wav: unknown option '--rat'; did you mean '--rate'? (pwm2wav --help)"},
        Case{"option_letters_swapped",
             kGoodVcd,
             {"in.vcd", "--pni", "PB1", "-o", "out.wav"},
             1,
             "unknown option '--pni'; did you mean '--pin'? (pwm2wav --help)"},
        Case{"option_unknown",
             kGoodVcd,
             {"in.vcd", "--volume", "3", "-o", "out.wav"},
             1,
             "unknown option '--volume' (pwm2wav --help)"},
        Case{"second_input",
             kGoodVcd,
             {"in.vcd", "other.vcd", "-o", "out.wav"},
             1,
             "unexpected argument 'other.vcd' (pwm2wav --help)"},
        Case{"no_output", kGoodVcd, {"in.vcd"}, 1, "--output is required (pwm2wav --help)"},
        Case{"output_without_a_name",
             kGoodVcd,
             {"in.vcd", "-o"},
             1,
             "--output: a value is missing (pwm2wav --help)"},
        Case{"rate_not_a_number",
             kGoodVcd,
             {"in.vcd", "--rate", "abc", "-o", "out.wav"},
             1,
             "--rate abc: not a sample rate in Hz (3907 to 192000, e.g. 44100)"},
        Case{"rate_with_a_fraction",
             kGoodVcd,
             {"in.vcd", "--rate", "44100.5", "-o", "out.wav"},
             1,
             "--rate 44100.5: not a sample rate in Hz"},
        Case{"rate_negative",
             kGoodVcd,
             {"in.vcd", "--rate", "-8000", "-o", "out.wav"},
             1,
             "--rate -8000: not a sample rate in Hz"},
        Case{"unreachable_rate",
             kGoodVcd,
             {"in.vcd", "--rate", "2000", "-o", "out.wav"},
             1,
             "--rate 2000: the pin's 1 MHz average is rendered at 3907 to 192000 Hz"},
        // Inputs that are not regular files are refused at once.
        Case{"input_dev_zero",
             kGoodVcd,
             {"/dev/zero", "-o", "out.wav"},
             1,
             "/dev/zero: not a regular file (a device, FIFO or socket)",
             true},
        Case{"input_fifo",
             [](const ScratchDir& d) { ::mkfifo((d / "fifo").c_str(), 0644); },
             {"fifo", "-o", "out.wav"},
             1,
             "fifo: not a regular file",
             true},
        Case{"input_folder", kGoodVcd, {".", "-o", "out.wav"}, 1, ".: is a folder, not a file"},
        Case{"input_missing",
             kGoodVcd,
             {"none.vcd", "-o", "out.wav"},
             1,
             "none.vcd: No such file or directory"},
        // Outputs that would destroy the input, or cannot be written, are refused before the run.
        Case{"output_is_input",
             kGoodVcd,
             {"in.vcd", "-o", "in.vcd"},
             1,
             "output in.vcd is the input in.vcd: writing it would destroy it"},
        Case{"output_is_input_spelt_otherwise",
             kGoodVcd,
             {"./in.vcd", "-o", "{dir}/in.vcd"},
             1,
             "is the input ./in.vcd"},
        Case{"output_is_a_link_to_input",
             [](const ScratchDir& d) { fs::create_symlink("in.vcd", d / "alias.vcd"); },
             {"in.vcd", "-o", "alias.vcd"},
             1,
             "output alias.vcd is the input in.vcd"},
        Case{"output_is_a_hard_link_to_input",
             [](const ScratchDir& d) { fs::create_hard_link(d / "in.vcd", d / "same.vcd"); },
             {"in.vcd", "-o", "same.vcd"},
             1,
             "output same.vcd is the input in.vcd"},
        Case{"output_read_only",
             [](const ScratchDir& d) { ::chmod((d / "out.wav").c_str(), 0444); }, kPwmArgs, 1,
             "out.wav: read-only file: not replaced"},
        Case{"output_folder",
             [](const ScratchDir& d) { fs::create_directory(d / "sub"); },
             {"in.vcd", "-o", "sub"},
             1,
             "sub: is a folder, not a file"},
        Case{"output_in_proc",
             kGoodVcd,
             {"in.vcd", "-o", "/proc/version"},
             1,
             "/proc/version: read-only file: not replaced"},
        Case{"output_new_in_proc",
             kGoodVcd,
             {"in.vcd", "-o", "/proc/self/x.wav"},
             1,
             "/proc/self/x.wav: cannot make a file in /proc/"},
        Case{"output_device",
             kGoodVcd,
             {"in.vcd", "-o", "/dev/full"},
             1,
             "/dev/full: not a regular file (a device, FIFO or socket): not replaced"},
        Case{"output_folder_missing",
             kGoodVcd,
             {"in.vcd", "-o", "none/out.wav"},
             1,
             "none/out.wav: folder "},
        // A run that fails half-way (the file system full: writes fail) or is killed leaves the
        // earlier output and no partial file.
        Case{"disk_full_half_way", body(pwm_body(100'000)), kPwmArgs, 1,
             "out.wav: cannot write: System error : File too large", false, kDiskFull},
        Case{"killed_half_way", body(pwm_body(100'000)), kPwmArgs, -SIGXFSZ, "", false,
             kFileSizeSignal}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- son2table --------------------------------------------------------------------------------

// An audio file written by libsndfile: `frames` frames of `channels` channels, sample i of the
// file (interleaved) given by `value`.
void audio_file(const std::string& path, int format, int rate, int channels, std::size_t frames,
                const std::function<float(std::size_t)>& value) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> s(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = value(i);
    }
    sf_writef_float(f, s.data(), static_cast<sf_count_t>(frames));
    sf_close(f);
}

float tone(std::size_t i) {
    return 0.5f * static_cast<float>(std::sin(0.05 * i));
}

std::function<void(const ScratchDir&)> wav(int format, int rate, int channels, std::size_t frames,
                                           const std::function<float(std::size_t)>& value = tone) {
    return [=](const ScratchDir& d) {
        audio_file(d / "in.wav", format, rate, channels, frames, value);
    };
}

// A FLAC file whose header claims `claimed` frames and holds 4410: STREAMINFO follows "fLaC" and
// its 4-byte block header; its bytes 10 to 17 end with the 36-bit count of frames.
std::function<void(const ScratchDir&)> flac_claiming(std::uint64_t claimed) {
    return [claimed](const ScratchDir& d) {
        audio_file(d / "in.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 4410, tone);
        std::string b = tooltest::slurp(d / "in.wav");
        ASSERT_EQ(b.substr(0, 4), "fLaC");
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v = v << 8 | static_cast<unsigned char>(b[18 + i]);
        }
        ASSERT_EQ(v & ((std::uint64_t{1} << 36) - 1), 4410u);
        v = (v & ~((std::uint64_t{1} << 36) - 1)) | claimed;
        for (int i = 7; i >= 0; --i, v >>= 8) {
            b[18 + i] = static_cast<char>(v & 0xff);
        }
        spit(d / "in.wav", b);
    };
}

// A WAV file whose data chunk claims almost 4 GiB.
const std::function<void(const ScratchDir&)> kWavClaimingGigabytes = [](const ScratchDir& d) {
    audio_file(d / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 4410, tone);
    std::string b = tooltest::slurp(d / "in.wav");
    const auto at = b.find("data");
    ASSERT_NE(at, std::string::npos);
    std::memcpy(b.data() + at + 4, "\xf0\xff\xff\xff", 4);
    spit(d / "in.wav", b);
};

const std::function<void(const ScratchDir&)> kGoodWav =
    wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 4410);
constexpr int kFloatWav = SF_FORMAT_WAV | SF_FORMAT_FLOAT;

const std::vector<std::string> kTableArgs{"in.wav", "-o", "out.cpp"};
std::vector<std::string> samples_args(const std::string& n) {
    return {"in.wav", "--samples", n, "-o", "out.cpp"};
}

class Son2tableRefuses : public ::testing::TestWithParam<Case> {};

TEST_P(Son2tableRefuses, bad_input_with_its_message_touching_nothing) {
    run_cases(GetParam(), "son2table", SON2TABLE_PATH, SON2TABLE_PLAIN_PATH, "out.cpp", kGoodWav);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, Son2tableRefuses,
    ::testing::Values(
        // Bad samples are refused with their place.
        Case{"nan_sample",
             wav(kFloatWav, 44100, 1, 4410, [](std::size_t i) { return i == 1234 ? kNaN : 0.1f; }),
             kTableArgs, 1, "in.wav: frame 1234 (0.027982 s), channel 1 is NaN"},
        Case{"infinite_sample",
             wav(kFloatWav, 44100, 2, 4410, [](std::size_t i) { return i == 77 ? -kInf : 0.1f; }),
             kTableArgs, 1, "in.wav: frame 38 (0.000862 s), channel 2 is infinite"},
        // What headers claim does not size anything: read in blocks, stopped at what fits.
        Case{"flac_claiming_2_to_the_34_frames",
             flac_claiming(std::uint64_t{1} << 34),
             kTableArgs,
             0,
             "son2table: 1098 samples at 91 us",
             true,
             {},
             true},
        Case{"flac_claiming_3_g_frames",
             flac_claiming(3'000'000'000),
             kTableArgs,
             0,
             "son2table: 1098 samples at 91 us",
             true,
             {},
             true},
        Case{"wav_claiming_4_gib",
             kWavClaimingGigabytes,
             kTableArgs,
             0,
             "son2table: 1098 samples at 91 us",
             true,
             {},
             true},
        Case{"longer_than_the_flash", wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 24000),
             kTableArgs, 1,
             "in.wav: the sound is too long: Tintelle's flash holds 31664 samples at most (2.88 "
             "s at 91 us per sample); keep its start with --samples",
             true},
        Case{"longer_than_the_flash_at_a_high_rate",
             wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 192000, 2, 1'000'000), kTableArgs, 1,
             "the sound is too long", true},
        // Bad values of --samples and --period-us.
        // The command line: a mistyped option named with the nearest one, malformed numbers.
        Case{"option_mistyped",
             kGoodWav,
             {"in.wav", "--normalize", "-o", "out.cpp"},
             1,
             "son2table: unknown option '--normalize'; did you mean '--normalise'? (son2table "
             "--help)"},
        Case{"option_cut_short",
             kGoodWav,
             {"in.wav", "--period", "91", "-o", "out.cpp"},
             1,
             "unknown option '--period'; did you mean '--period-us'? (son2table --help)"},
        Case{"no_input", kGoodWav, {"-o", "out.cpp"}, 1, "input is required (son2table --help)"},
        Case{"period_not_a_number",
             kGoodWav,
             {"in.wav", "--period-us", "abc", "-o", "out.cpp"},
             1,
             "--period-us abc: not a whole number of microseconds from 1 to 59000 (e.g. 91)"},
        Case{"period_zero",
             kGoodWav,
             {"in.wav", "--period-us", "0", "-o", "out.cpp"},
             1,
             "--period-us 0: not a whole number of microseconds from 1 to 59000"},
        Case{"period_above_the_range",
             kGoodWav,
             {"in.wav", "--period-us", "59001", "-o", "out.cpp"},
             1,
             "--period-us 59001: not a whole number of microseconds from 1 to 59000"},
        Case{"samples_negative", kGoodWav, samples_args("-1"), 1,
             "--samples '-1': not a whole number from 0 to 31664"},
        Case{"samples_empty", kGoodWav, samples_args(""), 1,
             "--samples '': not a whole number from 0 to 31664"},
        Case{"samples_2_to_the_64", kGoodWav, samples_args("18446744073709551616"), 1,
             "--samples '18446744073709551616': not a whole number from 0 to 31664"},
        Case{"samples_beyond_the_flash", kGoodWav, samples_args("31665"), 1,
             "--samples 31665: Tintelle's flash holds 31664 samples at most (2.88 s at 91 us"},
        Case{"unreachable_rate",
             kGoodWav,
             {"in.wav", "--period-us", "59000", "-o", "out.cpp"},
             1,
             "in.wav: 44100 Hz cannot be resampled to 16.9492 Hz: the resampler changes a rate "
             "256-fold at most (--period-us 1 to 5804 for this file)"},
        Case{"rate_no_period_reaches", wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 400'000'000, 1, 100),
             kTableArgs, 1, "400000000 Hz cannot be resampled to 10989 Hz"},
        Case{"not_audio", [](const ScratchDir& d) { spit(d / "in.wav", "just some text\n"); },
             kTableArgs, 1, "son2table: in.wav: "},
        Case{"no_audio", wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0), kTableArgs, 1,
             "in.wav: no audio in the file"},
        // Inputs that are not regular files.
        Case{"input_dev_zero",
             kGoodWav,
             {"/dev/zero", "-o", "out.cpp"},
             1,
             "/dev/zero: not a regular file",
             true},
        Case{"input_fifo",
             [](const ScratchDir& d) { ::mkfifo((d / "fifo").c_str(), 0644); },
             {"fifo", "-o", "out.cpp"},
             1,
             "fifo: not a regular file",
             true},
        Case{"input_folder", kGoodWav, {".", "-o", "out.cpp"}, 1, ".: is a folder, not a file"},
        // Outputs.
        Case{"output_is_input",
             kGoodWav,
             {"in.wav", "-o", "in.wav"},
             1,
             "output in.wav is the input in.wav: writing it would destroy it"},
        Case{"output_is_input_spelt_otherwise",
             kGoodWav,
             {"{dir}/in.wav", "-o", "./in.wav"},
             1,
             "output ./in.wav is the input"},
        Case{"output_is_a_link_to_input",
             [](const ScratchDir& d) { fs::create_symlink(d / "in.wav", d / "alias.cpp"); },
             {"in.wav", "-o", "alias.cpp"},
             1,
             "output alias.cpp is the input in.wav"},
        Case{"output_read_only",
             [](const ScratchDir& d) { ::chmod((d / "out.cpp").c_str(), 0444); }, kTableArgs, 1,
             "out.cpp: read-only file: not replaced"},
        Case{"output_folder",
             [](const ScratchDir& d) { fs::create_directory(d / "sub"); },
             {"in.wav", "-o", "sub"},
             1,
             "sub: is a folder, not a file"},
        Case{"output_in_proc",
             kGoodWav,
             {"in.wav", "-o", "/proc/self/status"},
             1,
             "/proc/self/status: read-only file: not replaced"},
        Case{"output_device",
             kGoodWav,
             {"in.wav", "-o", "/dev/null"},
             1,
             "/dev/null: not a regular file"},
        Case{"disk_full_half_way", wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 100'000),
             kTableArgs, 1, "out.cpp: cannot write: File too large", false, kDiskFull},
        Case{"killed_half_way", wav(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 100'000),
             kTableArgs, -SIGXFSZ, "", false, kFileSizeSignal}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Both tools -------------------------------------------------------------------------------

TEST(SoundTools, version_names_the_tool_and_its_sources) {
    for (const auto& [tool, name] :
         {std::pair{SON2TABLE_PATH, "son2table"}, std::pair{PWM2WAV_PATH, "pwm2wav"}}) {
        const ScratchDir dir;
        const auto r = tooltest::run_tool(tool, {"--version"}, dir.path());
        EXPECT_EQ(r.exit_code, 0) << name;
        EXPECT_TRUE(r.err.empty()) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(name) + " [0-9A-Za-z._/+-]+\n")))
            << r.out;
    }
}

TEST(SoundTools, help_shows_the_defaults) {
    const ScratchDir dir;
    const auto t = tooltest::run_tool(SON2TABLE_PATH, {"--help"}, dir.path());
    EXPECT_EQ(t.exit_code, 0);
    for (const char* d : {"--period-us TEXT=91", "-o,--output TEXT=-", "--version"}) {
        EXPECT_NE(t.out.find(d), std::string::npos) << d << t.out;
    }
    const auto p = tooltest::run_tool(PWM2WAV_PATH, {"--help"}, dir.path());
    EXPECT_EQ(p.exit_code, 0);
    for (const char* d : {"--pin TEXT=PB0", "--rate TEXT=44100", "--version"}) {
        EXPECT_NE(p.out.find(d), std::string::npos) << d << p.out;
    }
}

// -o - writes the WAV to standard output, whole, and leaves no file; the report goes to stderr.
TEST(SoundTools, pwm2wav_to_standard_output_writes_the_same_wav_as_to_a_file) {
    const ScratchDir dir;
    kGoodVcd(dir);
    const auto f = tooltest::run_tool(PWM2WAV_PATH, {"in.vcd", "-o", "out.wav"}, dir.path());
    ASSERT_EQ(f.exit_code, 0) << f.err;
    const std::string file = tooltest::slurp(dir / "out.wav");
    fs::remove(dir / "out.wav");
    const auto before = tooltest::snapshot(dir.path());
    const auto r = tooltest::run_tool(PWM2WAV_PATH, {"in.vcd", "-o", "-"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, file);
    EXPECT_EQ(r.out.substr(0, 4), "RIFF");
    EXPECT_NE(r.err.find("pwm2wav: in.vcd -> standard output: "), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::snapshot(dir.path()), before);
    // a full standard output is one line, exit 1
    tooltest::Limits full;
    full.stdout_file = "/dev/full";
    const auto e = tooltest::run_tool(PWM2WAV_PATH, {"in.vcd", "-o", "-"}, dir.path(), full);
    EXPECT_EQ(e.exit_code, 1);
    EXPECT_EQ(e.err, "pwm2wav: cannot write the standard output: No space left on device\n");
}

}  // namespace
