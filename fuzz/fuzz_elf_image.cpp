// Fuzz target: the simulator's ELF loader on any bytes, then each image it accepts run for 20k
// cycles on the simulator. A refusal (LoadError) is fine, and so is any end of the run (a fault
// handler that spins, a lockup, a simulator error); a crash, a hang, an exception of another
// kind or a sanitizer report is not.

#include <cstddef>
#include <cstdint>

#include "elf_image.h"
#include "memfile.h"
#include "simulator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::MemFile file(data, size);
    try {
        const sim::ElfImage image(file.path());
        // What the simulator asks of a loaded image.
        volatile std::uint32_t sink =
            image.initial_sp() ^ image.reset_vector() ^ image.flash_used();
        for (const auto& s : image.symbols()) {
            sink = sink ^ static_cast<std::uint32_t>(image.describe(s.addr).size());
        }
        sink = sink ^ static_cast<std::uint32_t>(image.describe(image.reset_vector() & ~1u).size());
        (void)image.symbol("main");
    } catch (const sim::LoadError&) {
        return 0;
    }
    // Accepted: the image runs, with no recording kept.
    sim::Simulator s(file.path(), sim::Options{.keep_log = false, .keep_edges = false});
    s.run_for(20'000);
    volatile std::size_t said = sim::format_summary(s.summary()).size();
    (void)said;
    return 0;
}
