// A short sound table for Tintelle's engine, laid out as its recording in section SecSon:
// LongueurSon (LONGUEUR_SON, from the build), PeriodeSonMicroSec, then four samples. The engine
// must play the first LongueurSon of them, and none for a length of 0 or below.

#include "bruitverre.h"

extern "C" {

[[gnu::section("SecSon"), gnu::used]] const std::int32_t LongueurSon = LONGUEUR_SON;
[[gnu::section("SecSon"), gnu::used]] const std::int32_t PeriodeSonMicroSec = 91;
[[gnu::section("SecSon"), gnu::used]] const std::int16_t Son[4] = {-32768, 0, 32767, 16384};
}
