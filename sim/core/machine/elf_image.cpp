#include "elf_image.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

template <typename T>
T at(std::string_view bytes, std::size_t off, const std::string& path) {
    if (off > bytes.size() || bytes.size() - off < sizeof(T)) {
        throw LoadError(fmt::format("{}: truncated ELF file (needs {} bytes at offset {}, has {})",
                                    path, sizeof(T), off, bytes.size()));
    }
    T v;
    std::memcpy(&v, bytes.data() + off, sizeof(T));
    return v;
}

constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

bool in_range(std::uint64_t addr, std::uint64_t size, std::uint32_t base, std::uint32_t len) {
    return addr >= base && addr + size <= std::uint64_t{base} + len;
}

const char* machine_name(unsigned m) {
    switch (m) {
        case EM_386:
            return "x86";
        case EM_X86_64:
            return "x86-64";
        case EM_AARCH64:
            return "AArch64";
        case EM_RISCV:
            return "RISC-V";
        default:
            return nullptr;
    }
}

}  // namespace

ElfImage::ElfImage(const std::string& path, const LoadOptions& options)
    : path_(path), options_(options) {
    try {
        safe_input::InputFile file(path);
        load(file);
    } catch (const safe_input::InputError& e) {
        throw LoadError(e.what());
    }
}

ElfImage::ElfImage(safe_input::InputFile& file, const LoadOptions& options)
    : path_(file.path()), options_(options) {
    try {
        load(file);
    } catch (const safe_input::InputError& e) {
        throw LoadError(e.what());
    }
}

void ElfImage::load(safe_input::InputFile& file) {
    // The file is opened once and checked on its descriptor (a regular file: a folder, a device
    // or a FIFO is refused before anything is read), then read from that descriptor, at most
    // kMaxFileSize bytes: what a path names after the open does not matter.
    const std::string path = safe_input::printable(path_);
    if (file.size() > kMaxFileSize) {
        throw LoadError(fmt::format("{}: {} bytes, more than an image can be ({} MiB at most)",
                                    path, file.size(), kMaxFileSize >> 20));
    }
    if (options_.vector_table) {
        if (const auto why = formats::vector_table_problem(*options_.vector_table)) {
            throw LoadError(fmt::format("--vector-table: {}", *why));
        }
        vector_table_ = *options_.vector_table;
    }
    file_ = std::make_shared<const std::string>(file.read(kMaxFileSize));
    const std::string_view bytes = *file_;
    format_ = formats::detect(bytes, path_);
    if (format_ == formats::Format::Unknown) {
        throw LoadError(fmt::format(
            "{} is not an ELF file, an Intel HEX file (a first line ':' and hex digits) or a raw "
            "binary named *.bin: give one of the three",
            path));
    }
    if (options_.load_address && format_ != formats::Format::RawBinary) {
        throw LoadError(fmt::format(
            "--load-address: {} is an {} file, which gives its own addresses (the option places "
            "a raw binary, *.bin)",
            path, format_name()));
    }
    if (format_ == formats::Format::Elf) {
        load_elf(bytes, path);
    } else {
        try {
            load_programmed(
                format_ == formats::Format::IntelHex
                    ? formats::parse_hex(bytes)
                    : formats::parse_bin(bytes, options_.load_address.value_or(kFlashBase)));
        } catch (const formats::FormatError& e) {
            throw LoadError(e.line != 0 ? fmt::format("{}:{}: {}", path, e.line, e.what())
                                        : fmt::format("{}: {}", path, e.what()));
        }
    }
    check_vector_table(path);
    index_symbols();
}

void ElfImage::load_programmed(formats::Programmed p) {
    flash_ = std::move(p.flash);
    ram_ = std::move(p.ram);
    ranges_ = std::move(p.ranges);
    for (const auto& r : ranges_) {
        if (r.addr - kFlashBase < kFlashSize) {
            flash_used_ = std::max(flash_used_, r.addr + r.size - kFlashBase);
        } else {
            ram_end_ = std::max(ram_end_, r.addr + r.size);
        }
    }
}

void ElfImage::load_elf(std::string_view bytes, const std::string& path) {
    if (bytes.size() < EI_NIDENT) {
        throw LoadError(fmt::format("{}: truncated ELF file ({} bytes)", path, bytes.size()));
    }
    if (static_cast<unsigned char>(bytes[EI_CLASS]) != ELFCLASS32) {
        throw LoadError(
            fmt::format("{} is a 64-bit ELF file, not a 32-bit little-endian ARM image", path));
    }
    if (static_cast<unsigned char>(bytes[EI_DATA]) != ELFDATA2LSB) {
        throw LoadError(
            fmt::format("{} is a big-endian ELF file, not a 32-bit little-endian ARM image", path));
    }
    const auto eh = at<Elf32_Ehdr>(bytes, 0, path);
    if (eh.e_machine != EM_ARM) {
        const char* m = machine_name(eh.e_machine);
        throw LoadError(
            m ? fmt::format("{} is an ELF file for {}, not for ARM", path, m)
              : fmt::format("{} is an ELF file for machine {}, not for ARM", path, eh.e_machine));
    }
    if (eh.e_type != ET_EXEC) {
        throw LoadError(
            fmt::format("{} is not a linked executable (ELF type {})", path, eh.e_type));
    }

    flash_.assign(kFlashSize, 0xFF);  // erased flash reads all ones
    ram_.assign(kRamSize, 0);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = at<Elf32_Phdr>(bytes, eh.e_phoff + std::size_t{i} * eh.e_phentsize, path);
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) {
            continue;
        }
        // The run address must be real memory too, so that the start-up's copy lands.
        const bool run_ok = in_range(ph.p_vaddr, ph.p_memsz, kFlashBase, kFlashSize) ||
                            in_range(ph.p_vaddr, ph.p_memsz, kRamBase, kRamSize);
        const bool load_in_flash = in_range(ph.p_paddr, ph.p_filesz, kFlashBase, kFlashSize);
        const bool load_in_ram = in_range(ph.p_paddr, ph.p_filesz, kRamBase, kRamSize);
        if (ph.p_paddr >= kFlashBase && ph.p_paddr < kFlashBase + kFlashSize && !load_in_flash) {
            throw LoadError(fmt::format(
                "{}: image larger than flash: segment at 0x{:08X} ends at 0x{:08X}, flash ends at "
                "0x{:08X} ({} KiB)",
                path, ph.p_paddr, std::uint64_t{ph.p_paddr} + ph.p_filesz, kFlashBase + kFlashSize,
                kFlashSize / 1024));
        }
        if (ph.p_vaddr >= kFlashBase && ph.p_vaddr < kFlashBase + kFlashSize && !run_ok) {
            throw LoadError(fmt::format(
                "{}: image larger than flash: segment at 0x{:08X} ends at 0x{:08X}, flash ends at "
                "0x{:08X} ({} KiB)",
                path, ph.p_vaddr, std::uint64_t{ph.p_vaddr} + ph.p_memsz, kFlashBase + kFlashSize,
                kFlashSize / 1024));
        }
        if (!run_ok || (ph.p_filesz != 0 && !load_in_flash && !load_in_ram)) {
            throw LoadError(fmt::format(
                "{}: segment at 0x{:08X} (load address 0x{:08X}, {} bytes) lies outside flash "
                "(0x{:08X}, {} KiB) and RAM (0x{:08X}, {} KiB)",
                path, ph.p_vaddr, ph.p_paddr, ph.p_memsz, kFlashBase, kFlashSize / 1024, kRamBase,
                kRamSize / 1024));
        }
        if (in_range(ph.p_vaddr, ph.p_memsz, kRamBase, kRamSize)) {
            ram_end_ = std::max(ram_end_, ph.p_vaddr + ph.p_memsz);
        }
        if (ph.p_filesz == 0) {
            continue;
        }
        if (std::uint64_t{ph.p_offset} + ph.p_filesz > bytes.size()) {
            throw LoadError(
                fmt::format("{}: truncated ELF file (segment at 0x{:08X})", path, ph.p_paddr));
        }
        ranges_.push_back({ph.p_paddr, ph.p_filesz});
        auto& mem = load_in_flash ? flash_ : ram_;
        const std::uint32_t base = load_in_flash ? kFlashBase : kRamBase;
        std::memcpy(mem.data() + (ph.p_paddr - base), bytes.data() + ph.p_offset, ph.p_filesz);
        if (load_in_flash) {
            flash_used_ = std::max(flash_used_, ph.p_paddr + ph.p_filesz - kFlashBase);
        }
    }
    // In address order, overlapping and adjacent segments merged.
    std::sort(ranges_.begin(), ranges_.end(),
              [](const formats::Range& a, const formats::Range& b) { return a.addr < b.addr; });
    std::vector<formats::Range> merged;
    for (const auto& r : ranges_) {
        if (!merged.empty() && r.addr <= merged.back().addr + merged.back().size) {
            auto& m = merged.back();
            m.size = std::max(m.addr + m.size, r.addr + r.size) - m.addr;
        } else {
            merged.push_back(r);
        }
    }
    ranges_ = std::move(merged);
    // Symbols, for names in reports: those of the first symbol table (an image has one), each
    // name a view into the file's bytes, ending at its NUL, the end of its string table or the
    // file, and cut at kMaxSymbolName. Their memory is bounded by the file's size whatever the
    // table says: at most one Symbol per 16 bytes of table, and no name copied.
    std::size_t cut = 0;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = at<Elf32_Shdr>(bytes, eh.e_shoff + std::size_t{i} * eh.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf32_Sym)) {
            continue;
        }
        const auto strtab =
            at<Elf32_Shdr>(bytes, eh.e_shoff + std::size_t{sh.sh_link} * eh.e_shentsize, path);
        const std::size_t str_end =
            std::min<std::uint64_t>(std::uint64_t{strtab.sh_offset} + strtab.sh_size, bytes.size());
        for (std::uint32_t k = 1; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
            const auto s =
                at<Elf32_Sym>(bytes, sh.sh_offset + std::size_t{k} * sizeof(Elf32_Sym), path);
            const unsigned type = ELF32_ST_TYPE(s.st_info);
            const unsigned bind = ELF32_ST_BIND(s.st_info);
            if (type == STT_SECTION || type == STT_FILE || s.st_name == 0 ||
                s.st_shndx == SHN_UNDEF) {
                continue;
            }
            const std::size_t name_off = std::size_t{strtab.sh_offset} + s.st_name;
            if (name_off >= str_end) {
                continue;
            }
            // Looked for no further than one byte past the longest name kept.
            std::string_view n =
                bytes.substr(name_off, std::min(str_end - name_off, kMaxSymbolName + 1));
            n = n.substr(0, std::min(n.find('\0'), kMaxSymbolName + 1));
            if (n.size() > kMaxSymbolName) {
                n = n.substr(0, kMaxSymbolName);
                ++cut;
            }
            if (n.empty() || n.starts_with("$")) {  // mapping symbols ($t, $d) mark code and data
                continue;
            }
            const bool fn = type == STT_FUNC;
            symbols_.push_back({n, fn ? (s.st_value & ~1U) : s.st_value, s.st_size, fn,
                                bind == STB_WEAK, bind == STB_GLOBAL});
        }
        break;
    }
    if (cut != 0) {
        notes_.push_back(fmt::format("{}: {} symbol name{} longer than {} bytes, cut there", path,
                                     cut, cut == 1 ? "" : "s", kMaxSymbolName));
    }
}

// The table the core boots from, as the part's boot would read it: programmed, its word 0 an
// address in RAM (or just past it) and a multiple of 4, its word 1 an address in flash. A table
// given by the option must also have the Thumb bit in its reset vector: a clear one says that
// the address given is not the image's table. At kFlashBase a clear bit is the firmware's fault,
// met when it runs (INVSTATE).
void ElfImage::check_vector_table(const std::string& path) const {
    const std::uint32_t t = vector_table_;
    auto programmed = [&](std::uint32_t addr, std::uint32_t n) {
        return std::any_of(ranges_.begin(), ranges_.end(), [&](const formats::Range& r) {
            return addr >= r.addr && std::uint64_t{addr} + n <= std::uint64_t{r.addr} + r.size;
        });
    };
    // The lowest programmed flash address: where an image linked behind a boot loader has its
    // table.
    const auto lowest = std::find_if(ranges_.begin(), ranges_.end(), [](const formats::Range& r) {
        return r.addr - kFlashBase < kFlashSize;
    });
    const bool given = options_.vector_table.has_value();
    if (!programmed(t, 8)) {
        const std::string starts =
            lowest == ranges_.end()
                ? std::string("it programs no flash")
                : fmt::format("its flash image starts at 0x{:08X}", lowest->addr);
        if (given) {
            throw LoadError(fmt::format("{}: --vector-table 0x{:08X}: nothing loaded there ({})",
                                        path, t, starts));
        }
        if (lowest != ranges_.end() && !formats::vector_table_problem(lowest->addr) &&
            programmed(lowest->addr, 8) && flash_word(lowest->addr) - kRamBase - 1 < kRamSize) {
            throw LoadError(fmt::format(
                "{}: no vector table at 0x{:08X} (nothing loaded there); {}: an image linked "
                "behind a boot loader runs with --vector-table 0x{:08X}",
                path, t, starts, lowest->addr));
        }
        throw LoadError(fmt::format("{}: no vector table at 0x{:08X} (nothing loaded there; {})",
                                    path, t, starts));
    }
    const std::string table = given ? fmt::format("--vector-table 0x{:08X} is no vector table", t)
                                    : fmt::format("no vector table at 0x{:08X}", t);
    const std::uint32_t sp = vector(0);
    const std::uint32_t pc = vector(1);
    if (sp < kRamBase || sp > kRamBase + kRamSize) {
        throw LoadError(fmt::format("{}: {}: word 0 (initial SP 0x{:08X}) is not a RAM address",
                                    path, table, sp));
    }
    if ((sp & 3) != 0) {
        throw LoadError(fmt::format(
            "{}: the initial SP 0x{:08X} (word 0 of the vector table) is misaligned: a stack "
            "pointer is a multiple of 4",
            path, sp));
    }
    if ((pc & ~1U) < kFlashBase || (pc & ~1U) >= kFlashBase + kFlashSize) {
        throw LoadError(fmt::format(
            "{}: {}: word 1 (reset vector 0x{:08X}) is not an address in flash", path, table, pc));
    }
    if (given && (pc & 1U) == 0) {
        throw LoadError(
            fmt::format("{}: {}: word 1 (reset vector 0x{:08X}) has bit 0 clear, not a "
                        "Thumb address",
                        path, table, pc));
    }
}

void ElfImage::index_symbols() {
    by_addr_.resize(symbols_.size());
    for (std::size_t i = 0; i < by_addr_.size(); ++i) {
        by_addr_[i] = i;
    }
    std::stable_sort(by_addr_.begin(), by_addr_.end(), [&](std::size_t a, std::size_t b) {
        return symbols_[a].addr < symbols_[b].addr;
    });
}

std::uint32_t ElfImage::vector(unsigned n) const {
    return flash_word(vector_table_ + 4 * n);
}

std::uint32_t ElfImage::flash_word(std::uint32_t addr) const {
    std::uint32_t v = 0;
    const std::size_t at = addr - kFlashBase;
    if (addr >= kFlashBase && at + 4 <= flash_.size()) {
        std::memcpy(&v, flash_.data() + at, 4);
    }
    return v;
}

const char* ElfImage::format_name() const {
    switch (format_) {
        case formats::Format::Elf:
            return "ELF";
        case formats::Format::IntelHex:
            return "Intel HEX";
        case formats::Format::RawBinary:
            return "raw binary";
        default:
            return "unknown";
    }
}

std::optional<Symbol> ElfImage::symbol(std::string_view name) const {
    const Symbol* best = nullptr;
    for (const auto& s : symbols_) {
        if (s.name == name && (best == nullptr || (best->weak && !s.weak))) {
            best = &s;
        }
    }
    return best ? std::optional<Symbol>(*best) : std::nullopt;
}

const Symbol* ElfImage::symbol_at(std::uint32_t addr) const {
    // Rank: functions before data, strong before weak, then the nearest start.
    const Symbol* best = nullptr;
    auto rank = [](const Symbol& s) { return (s.function ? 2 : 0) + (s.weak ? 0 : 1); };
    auto it =
        std::upper_bound(by_addr_.begin(), by_addr_.end(), addr,
                         [&](std::uint32_t a, std::size_t i) { return a < symbols_[i].addr; });
    while (it != by_addr_.begin()) {
        --it;
        const Symbol& s = symbols_[*it];
        const std::uint32_t extent = std::max<std::uint32_t>(s.size, 1);
        if (addr - s.addr < extent) {
            if (best == nullptr || rank(s) > rank(*best) ||
                (rank(s) == rank(*best) && s.addr > best->addr)) {
                best = &s;
            }
        }
        if (addr - s.addr > 0x10000) {  // no function is that long: stop looking further down
            break;
        }
    }
    return best;
}

std::string ElfImage::describe(std::uint32_t addr) const {
    if (!has_symbols()) {
        return fmt::format("0x{:08X} (no symbols)", addr);
    }
    const Symbol* s = symbol_at(addr);
    if (s == nullptr) {
        return fmt::format("0x{:08X}", addr);
    }
    if (s->addr == addr) {
        return safe_input::printable(s->name);
    }
    return fmt::format("{}+0x{:X}", safe_input::printable(s->name), addr - s->addr);
}

}  // namespace sim
