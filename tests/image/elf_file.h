// Reads a 32-bit little-endian ELF file as the linker wrote it: sections, symbols, contents.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fwtest {

struct ElfSection {
    std::string name;
    std::uint32_t type;
    std::uint32_t flags;
    std::uint32_t addr;    // run address (VMA)
    std::uint32_t offset;  // in the file
    std::uint32_t size;
};

struct ElfSymbol {
    std::string name;
    std::uint32_t value;
    std::uint32_t size;
    unsigned type;     // STT_*
    unsigned bind;     // STB_*
    unsigned section;  // index into sections, or SHN_ABS
};

class ElfFile {
public:
    explicit ElfFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + path);
        }
        bytes_.assign(std::istreambuf_iterator<char>(in), {});
        const auto eh = at<Elf32_Ehdr>(0);
        if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32) {
            throw std::runtime_error(path + " is not a 32-bit ELF file");
        }
        machine_ = eh.e_machine;
        entry_ = eh.e_entry;
        const auto shstr = at<Elf32_Shdr>(eh.e_shoff + eh.e_shstrndx * sizeof(Elf32_Shdr));
        for (unsigned i = 0; i < eh.e_shnum; ++i) {
            const auto sh = at<Elf32_Shdr>(eh.e_shoff + i * sizeof(Elf32_Shdr));
            sections_.push_back({cstr(shstr.sh_offset + sh.sh_name), sh.sh_type, sh.sh_flags,
                                 sh.sh_addr, sh.sh_offset, sh.sh_size});
            if (sh.sh_type == SHT_SYMTAB) {
                const auto strtab = at<Elf32_Shdr>(eh.e_shoff + sh.sh_link * sizeof(Elf32_Shdr));
                for (std::uint32_t k = 0; k < sh.sh_size / sizeof(Elf32_Sym); ++k) {
                    const auto s = at<Elf32_Sym>(sh.sh_offset + k * sizeof(Elf32_Sym));
                    symbols_.push_back({cstr(strtab.sh_offset + s.st_name), s.st_value, s.st_size,
                                        ELF32_ST_TYPE(s.st_info), ELF32_ST_BIND(s.st_info),
                                        s.st_shndx});
                }
            }
        }
    }

    unsigned machine() const { return machine_; }
    const std::vector<ElfSection>& sections() const { return sections_; }
    const std::vector<ElfSymbol>& symbols() const { return symbols_; }

    std::optional<ElfSection> section(const std::string& name) const {
        for (const auto& s : sections_) {
            if (s.name == name) {
                return s;
            }
        }
        return std::nullopt;
    }
    std::optional<ElfSymbol> symbol(const std::string& name) const {
        for (const auto& s : symbols_) {
            if (s.name == name) {
                return s;
            }
        }
        return std::nullopt;
    }
    // Name of the section a symbol lies in ("" for absolute symbols).
    std::string section_of(const ElfSymbol& s) const {
        return s.section < sections_.size() ? sections_[s.section].name : "";
    }

    // A little-endian word of a section's file contents, by run address.
    std::uint32_t word(const std::string& section_name, std::uint32_t addr) const {
        const auto s = section(section_name);
        if (!s || addr < s->addr || addr + 4 > s->addr + s->size) {
            throw std::runtime_error("address outside " + section_name);
        }
        return at<std::uint32_t>(s->offset + (addr - s->addr));
    }

private:
    template <typename T>
    T at(std::size_t off) const {
        if (off + sizeof(T) > bytes_.size()) {
            throw std::runtime_error("ELF file truncated");
        }
        T v;
        std::memcpy(&v, bytes_.data() + off, sizeof(T));
        return v;
    }
    std::string cstr(std::size_t off) const {
        return off < bytes_.size() ? std::string(bytes_.data() + off) : "";
    }

    std::vector<char> bytes_;
    unsigned machine_ = 0;
    std::uint32_t entry_ = 0;
    std::vector<ElfSection> sections_;
    std::vector<ElfSymbol> symbols_;
};

}  // namespace fwtest
