// Fuzz target: son2table's audio reader (libsndfile, mixing, resampling, quantising) on any bytes.
// A refusal is fine; a crash or a sanitizer report is not.

#include <cstddef>
#include <cstdint>

#include "memfile.h"
#include "sound_table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemFile file(data, size);
    try {
        const auto audio = tools::read_resampled(file.path(), 1e6 / 91, 4000);
        const auto table = tools::quantise(audio.audio.samples, true);
        (void)tools::table_source(table, 91, "fuzz");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
