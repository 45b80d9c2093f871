// Fuzz target: the simulator's ELF loader on any bytes. A refusal (LoadError) is fine; a crash,
// a hang or a sanitizer report is not.

#include <cstddef>
#include <cstdint>

#include "elf_image.h"
#include "memfile.h"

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
    }
    return 0;
}
