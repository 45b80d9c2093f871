// The sound table in flash (section SecSon): header, then LongueurSon signed 16-bit samples.
#pragma once

#include <cstdint>

extern "C" {
extern const std::int32_t LongueurSon;         // number of samples in Son
extern const std::int32_t PeriodeSonMicroSec;  // time between two samples, in microseconds
extern const std::int16_t Son[];               // the samples, in playing order
}
