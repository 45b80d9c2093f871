// A firmware image as the part's flash and RAM would hold it after programming: the bytes of
// every PT_LOAD segment of an ARM ELF image at its load address, and the symbols for reports; or
// the records of an Intel HEX file, or a raw binary's bytes from its load address (no symbols).
// The format is told by content (image_formats.h): the ELF magic, a first line that is an Intel
// HEX record, else a name ending in .bin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "image_formats.h"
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

// How an image is placed and booted.
struct LoadOptions {
    // Where a raw binary's first byte goes (kFlashBase when not given); refused for the formats
    // that give their own addresses.
    std::optional<std::uint32_t> load_address = std::nullopt;
    // The vector table a boot loader hands over to: the core boots with SCB_VTOR at it and SP
    // and PC from its words 0 and 1. Not given: the table at kFlashBase, as the part boots from
    // flash (VTOR 0, flash aliased there).
    std::optional<std::uint32_t> vector_table = std::nullopt;
};

class ElfImage {
public:
    // Reads and checks the file; throws LoadError naming the first problem found.
    explicit ElfImage(const std::string& path, const LoadOptions& options = {});
    // The same from a file already opened: it is read from its descriptor, whatever its path
    // names by now.
    explicit ElfImage(safe_input::InputFile& file, const LoadOptions& options = {});

    const std::string& path() const { return path_; }
    const LoadOptions& options() const { return options_; }
    formats::Format format() const { return format_; }
    // "ELF", "Intel HEX", "raw binary".
    const char* format_name() const;
    // Whether reports can name functions: an ELF image with a symbol table.
    bool has_symbols() const { return !symbols_.empty(); }
    // Contents of flash and RAM after programming (RAM holds only what segments put there).
    const std::vector<std::uint8_t>& flash() const { return flash_; }
    const std::vector<std::uint8_t>& ram() const { return ram_; }
    std::uint32_t flash_used() const { return flash_used_; }  // bytes up to the last loaded one
    // Just past the last RAM byte a segment occupies (.data, .bss and a stack section the
    // linker placed there); kRamBase when none does.
    std::uint32_t ram_end() const { return ram_end_; }

    // The vector table the core boots from: LoadOptions::vector_table, else kFlashBase.
    std::uint32_t vector_table() const { return vector_table_; }
    std::uint32_t vector(unsigned n) const;  // word n of that table, as the file programmed it
    std::uint32_t initial_sp() const { return vector(0); }
    std::uint32_t reset_vector() const { return vector(1); }
    // The flash word at addr as programmed (0xFFFFFFFF where erased), 0 outside flash.
    std::uint32_t flash_word(std::uint32_t addr) const;
    // What the file programmed, in address order (ELF: each loaded segment's file bytes).
    const std::vector<formats::Range>& ranges() const { return ranges_; }

    std::optional<Symbol> symbol(std::string_view name) const;
    // The symbol whose extent holds addr (functions preferred, strong over weak); nullptr if none.
    const Symbol* symbol_at(std::uint32_t addr) const;
    // "name" or "name+0x12", or "0x08000123" when no symbol covers addr; the name printable.
    // An image without symbols says so: "0x08000123 (no symbols)".
    std::string describe(std::uint32_t addr) const;
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // What the loader changed in the symbols, one line each (names cut at kMaxSymbolName).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    void load(safe_input::InputFile& file);
    void load_elf(std::string_view bytes, const std::string& path);
    void load_programmed(formats::Programmed p);
    void check_vector_table(const std::string& path) const;
    void index_symbols();

    std::string path_;
    LoadOptions options_;
    formats::Format format_ = formats::Format::Unknown;
    std::uint32_t vector_table_ = kFlashBase;
    std::vector<formats::Range> ranges_;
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
