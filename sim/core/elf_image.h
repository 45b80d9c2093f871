// A firmware image as the part's flash and RAM would hold it after programming: the bytes of
// every PT_LOAD segment at its load address, and the symbols for reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "memory_map.h"
#include "safe_input.h"

namespace sim {

// Memory of the medium-density part.
inline constexpr std::uint32_t kFlashBase = chip::map::kFlashBase;
inline constexpr std::uint32_t kFlashSize = chip::map::kFlashSize;
inline constexpr std::uint32_t kRamBase = chip::map::kRamBase;
inline constexpr std::uint32_t kRamSize = chip::map::kRamSize;

// The image cannot run on the part, or not as the options ask (a watched name it does not have).
// what() is one line, fit for the command's stderr.
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The longest symbol name kept: a longer one is cut there (and counted in notes()).
inline constexpr std::size_t kMaxSymbolName = 4096;

struct Symbol {
    // The name's bytes in the image's string table, as they are (printable() them for a message);
    // valid as long as the image, or a copy of it, lives.
    std::string_view name;
    std::uint32_t addr;  // Thumb bit cleared for functions
    std::uint32_t size;
    bool function;
    bool weak;
    bool global;
};

class ElfImage {
public:
    // Reads and checks the file; throws LoadError naming the first problem found.
    explicit ElfImage(const std::string& path);
    // The same from a file already opened: it is read from its descriptor, whatever its path
    // names by now.
    explicit ElfImage(safe_input::InputFile& file);

    const std::string& path() const { return path_; }
    // Contents of flash and RAM after programming (RAM holds only what segments put there).
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    const std::vector<std::uint8_t>& ram() const { return ram_; }
    std::uint32_t flash_used() const { return flash_used_; }  // bytes up to the last loaded one
    // Just past the last RAM byte a segment occupies (.data, .bss and a stack section the
    // linker placed there); kRamBase when none does.
    std::uint32_t ram_end() const { return ram_end_; }

    std::uint32_t vector(unsigned n) const;  // word n of the vector table at 0x08000000
    std::uint32_t initial_sp() const { return vector(0); }
    std::uint32_t reset_vector() const { return vector(1); }

    std::optional<Symbol> symbol(std::string_view name) const;
    // The symbol whose extent holds addr (functions preferred, strong over weak); nullptr if none.
    const Symbol* symbol_at(std::uint32_t addr) const;
    // "name" or "name+0x12", or "0x08000123" when no symbol covers addr; the name printable.
    std::string describe(std::uint32_t addr) const;
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // What the loader changed in the symbols, one line each (names cut at kMaxSymbolName).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    void load(safe_input::InputFile& file);

    std::string path_;
    // The file's bytes, kept for the symbol names: their memory is the file's size, however many
    // symbols share one string.
    std::shared_ptr<const std::string> file_;
    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> ram_;
    std::uint32_t flash_used_ = 0;
    std::uint32_t ram_end_ = kRamBase;
    std::vector<Symbol> symbols_;       // as in the file
    std::vector<std::size_t> by_addr_;  // indices into symbols_, sorted for symbol_at()
    std::vector<std::string> notes_;
};

}  // namespace sim
