// Sound tools: audio file -> table, and PWM recording -> audio.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "pwm_audio.h"
#include "sound_table.h"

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
    const std::string path = ::testing::TempDir() + "tone.wav";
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
    std::remove(path.c_str());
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
