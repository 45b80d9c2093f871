// Sound tools: audio file -> table, and PWM recording -> audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "elf_file.h"
#include "pwm_audio.h"
#include "sound_table.h"
#include "tool_run.h"

namespace {

TEST(SoundTable, quantise_maps_full_scale_to_the_16_bit_ends_and_clips_beyond) {
    const auto q = tools::quantise({-1.5f, -1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 2.0f}, false);
    EXPECT_EQ(q, (std::vector<std::int16_t>{-32768, -32768, -16384, 0, 16384, 32767, 32767}));
    const auto n = tools::quantise({0.25f, -0.5f}, true);
    EXPECT_EQ(n, (std::vector<std::int16_t>{16384, -32768}));
}

TEST(SoundTable, source_holds_length_period_and_samples_in_section_secson) {
    const std::string src = tools::table_source({-6911, 20666, 7}, 91, "test.wav");
    EXPECT_NE(src.find("const std::int32_t LongueurSon = 3;"), std::string::npos);
    EXPECT_NE(src.find("const std::int32_t PeriodeSonMicroSec = 91;"), std::string::npos);
    EXPECT_NE(src.find("const std::int16_t Son[3] = {\n    -6911, 20666, 7,\n};"),
              std::string::npos)
        << src;
    std::size_t in_section = 0;
    for (std::size_t at = src.find("[[gnu::section(\"SecSon\")"); at != std::string::npos;
         at = src.find("[[gnu::section(\"SecSon\")", at + 1)) {
        ++in_section;
    }
    EXPECT_EQ(in_section, 3u);
}

TEST(SoundTable, a_wav_file_comes_back_resampled_to_the_table_rate) {
    // 0.2 s of a 440 Hz tone at 44.1 kHz, stereo-free, half scale
    std::vector<float> tone(8820);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * i / 44100.0));
    }
    const tooltest::ScratchDir dir;
    const std::string path = dir / "tone.wav";
    tools::write_wav(path, tone, 44100);
    const tools::Audio in = tools::read_audio(path);
    EXPECT_EQ(in.rate, 44100);
    ASSERT_EQ(in.samples.size(), tone.size());
    const tools::Audio out = tools::resample(in, 1e6 / 91);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), 0.2 * 1e6 / 91, 3);
    float peak = 0;
    for (std::size_t i = 100; i + 100 < out.samples.size(); ++i) {
        peak = std::max(peak, std::fabs(out.samples[i]));
    }
    EXPECT_NEAR(peak, 0.5, 0.01);
}

TEST(SoundTable, a_file_is_read_up_to_what_the_table_holds_and_says_if_it_went_on) {
    const tooltest::ScratchDir dir;
    const std::string path = dir / "tone.wav";
    tools::write_wav(path, std::vector<float>(44100, 0.25f), 44100);  // 1 s
    const auto cut = tools::read_resampled(path, 1e6 / 91, 5000);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.audio.samples.size(), 5000u);
    const auto whole = tools::read_resampled(path, 1e6 / 91, 20000);
    EXPECT_FALSE(whole.cut);
    EXPECT_NEAR(static_cast<double>(whole.audio.samples.size()), 1e6 / 91, 2);
    EXPECT_NEAR(whole.audio.samples[5000], 0.25, 1e-3);
    // the same as converting the whole file at once
    const auto at_once = tools::resample(tools::read_audio(path), 1e6 / 91);
    ASSERT_EQ(at_once.samples.size(), whole.audio.samples.size());
    for (std::size_t i = 0; i < at_once.samples.size(); ++i) {
        ASSERT_NEAR(at_once.samples[i], whole.audio.samples[i], 1e-6) << i;
    }
}

TEST(SoundTable, quantise_refuses_a_sample_that_is_not_a_number) {
    EXPECT_THROW(tools::quantise({0.0f, std::nanf("")}, false), std::runtime_error);
    EXPECT_THROW(tools::quantise({HUGE_VALF}, true), std::runtime_error);
}

TEST(SoundTable, the_flash_limit_leaves_room_for_the_rest_of_tintelle_as_built) {
    // Everything Tintelle puts in flash but the table: the sections with contents (code,
    // constants, the data's flash copy), and up to 4 bytes of padding behind the table.
    const fwtest::ElfFile elf(FIRMWARE_DIR "/Tintelle.elf");
    std::uint32_t rest = 0;
    std::uint32_t table = 0;
    for (const auto& s : elf.sections()) {
        if ((s.flags & SHF_ALLOC) == 0 || s.type == SHT_NOBITS) {
            continue;
        }
        (s.name == "SecSon" ? table : rest) += s.size;
    }
    EXPECT_EQ(table, tools::kTableHeaderBytes + std::size_t{2} * 5512);
    EXPECT_LE(rest + 4, tools::kFlashRestBytes);
    EXPECT_GT(rest, tools::kFlashRestBytes / 2);  // the limit is not far too low either
    EXPECT_EQ(tools::kMaxTableSamples, 31664u);
}

TEST(SoundTable, an_unreadable_file_is_refused_with_its_name) {
    try {
        tools::read_audio("/nonexistent/x.wav");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/x.wav"), std::string::npos);
    }
}

// A 100 kHz PWM on "PB0", high `high_ns` of every 10 us, for `periods` periods.
std::string pwm_vcd(int high_ns, int periods) {
    std::ostringstream v;
    v << "$timescale 1 ns $end\n$scope module chip $end\n$var wire 1 ! PB0 $end\n"
         "$var wire 1 \" PB1 $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\nz!\n0\"\n"
         "$end\n";
    for (int p = 0; p < periods; ++p) {
        v << "#" << 10'000 * p << "\n1!\n#" << 10'000 * p + high_ns << "\n0!\n";
    }
    v << "#" << 10'000 * periods << "\n";
    return v.str();
}

TEST(PwmAudio, reads_only_the_named_pin_with_its_times) {
    std::istringstream in(pwm_vcd(2500, 3));
    const auto t = tools::read_vcd_pin(in, "PB0");
    ASSERT_EQ(t.changes.size(), 7u);  // z at 0, then 3 x (rise, fall)
    EXPECT_EQ(t.changes[0].level, -1);
    EXPECT_EQ(t.changes[2].t_ns, 2500);
    EXPECT_EQ(t.changes[2].level, 0);
    EXPECT_EQ(t.end_ns, 30'000);
    std::istringstream none(pwm_vcd(2500, 3));
    EXPECT_THROW(tools::read_vcd_pin(none, "PB7"), std::runtime_error);
}

TEST(PwmAudio, a_long_steady_level_skips_the_converter_and_comes_out_the_same) {
    // PWM, then 0.5 s high, a PWM again, 0.3 s floating, and the end: with and without the skip.
    std::string v = pwm_vcd(2500, 500);
    v += "#8000000\n1!\n#508000000\n0!\n#508002000\n1!\n#508004000\nz!\n#808004000\n";
    for (int rate : {44100, 8000}) {
        std::vector<float> skipped, full;
        std::uint64_t skips = 0;
        for (auto* out : {&skipped, &full}) {
            std::istringstream in(v);
            tools::VcdPinReader reader(in, "PB0");
            tools::PwmRenderer render(
                rate,
                [&](std::span<const float> s) { out->insert(out->end(), s.begin(), s.end()); },
                out == &skipped);
            tools::PinChange c{};
            while (reader.next(c)) {
                render.change(c.t_fs, c.level);
            }
            render.finish(reader.end_fs());
            skips += render.skipped();
        }
        // all of the 0.8 s of steady levels but 1000 samples at each end of each, and a period
        EXPECT_GT(static_cast<double>(skips), 0.8 * rate - 5000) << rate;
        ASSERT_EQ(skipped.size(), full.size()) << rate;
        EXPECT_NEAR(static_cast<double>(full.size()), 0.808004 * rate, 2);
        float worst = 0;
        for (std::size_t i = 0; i < full.size(); ++i) {
            worst = std::max(worst, std::fabs(skipped[i] - full[i]));
        }
        EXPECT_LT(worst, 1e-4) << rate;  // far below one step of 16-bit PCM (3e-5 x 2)
    }
}

TEST(PwmAudio, a_steady_duty_is_a_steady_level_without_the_carrier) {
    for (int high_ns : {2500, 5000, 9000}) {
        std::istringstream in(pwm_vcd(high_ns, 2000));  // 20 ms
        const auto audio = tools::pwm_to_audio(tools::read_vcd_pin(in, "PB0"), 44100);
        ASSERT_NEAR(static_cast<double>(audio.size()), 882, 2);
        const double expected = 2.0 * high_ns / 10'000 - 1.0;
        for (std::size_t i = 200; i < 700; ++i) {
            ASSERT_NEAR(audio[i], expected, 0.01) << "duty " << high_ns << " sample " << i;
        }
    }
}

}  // namespace
