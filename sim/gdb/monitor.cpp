#include "monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <vector>

#include "register_map.h"

namespace gdb {

namespace {

namespace rm = chip::regmap;

constexpr std::uint32_t kMdwMaxWords = 4096;
constexpr unsigned kMdwPerLine = 8;

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < s.size()) {
        while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
        std::size_t end = at;
        while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
        if (end > at) out.push_back(s.substr(at, end - at));
        at = end;
    }
    return out;
}

// "0x1F" (hex) or "31" (decimal), within 32 bits.
std::optional<std::uint32_t> number(std::string_view s) {
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> read_word(GdbTarget& t, std::uint32_t addr) {
    std::array<std::uint8_t, 4> b{};
    if (!t.read_memory(addr, b)) return std::nullopt;
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
           (std::uint32_t{b[3]} << 24);
}

// mdw ADDR [COUNT]: the words as the probe's server prints them, eight to a line.
std::string mdw(GdbTarget& t, const std::vector<std::string_view>& args) {
    const auto addr = args.size() >= 2 ? number(args[1]) : std::nullopt;
    const auto count = args.size() >= 3 ? number(args[2]) : std::optional<std::uint32_t>(1);
    if (args.size() > 3 || !addr || !count || *count == 0) {
        return "usage: monitor mdw ADDR [COUNT] (ADDR in hex as 0x..., COUNT of words)\n";
    }
    if (*count > kMdwMaxWords) {
        return fmt::format("mdw: at most {} words at a time\n", kMdwMaxWords);
    }
    if (std::uint64_t{*addr} + 4ULL * *count > 0x100000000ULL) {
        return fmt::format("mdw: {} words from {:#010x} pass the end of the address space\n",
                           *count, *addr);
    }
    std::string out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const std::uint32_t a = *addr + 4 * i;
        const auto v = read_word(t, a);
        if (!v) {
            if (!out.empty() && out.back() != '\n') out += '\n';
            return out + fmt::format("mdw: cannot read {:#010x}: no memory or register there\n", a);
        }
        if (i % kMdwPerLine == 0) {
            if (i != 0) out += '\n';
            out += fmt::format("0x{:08x}:", a);
        }
        out += fmt::format(" {:08x}", *v);
    }
    return out + "\n";
}

// mww ADDR VALUE: a word stored as the firmware would store it, at the current cycle.
std::string mww(GdbTarget& t, const std::vector<std::string_view>& args) {
    const auto addr = args.size() == 3 ? number(args[1]) : std::nullopt;
    const auto value = args.size() == 3 ? number(args[2]) : std::nullopt;
    if (!addr || !value)
        return "usage: monitor mww ADDR VALUE (numbers in hex as 0x..., or decimal)\n";
    if (*addr > 0xFFFFFFFCu) return fmt::format("mww: {:#010x} is the last word's end\n", *addr);
    const std::array<std::uint8_t, 4> b = {
        static_cast<std::uint8_t>(*value), static_cast<std::uint8_t>(*value >> 8),
        static_cast<std::uint8_t>(*value >> 16), static_cast<std::uint8_t>(*value >> 24)};
    if (!t.write_memory(*addr, b)) {
        return fmt::format(
            "mww: cannot write {:#010x}: no RAM or register there (flash: use 'load')\n", *addr);
    }
    return {};
}

std::string core_registers(GdbTarget& t) {
    std::string out;
    for (std::size_t i = 0; i < kRegCount; ++i) {
        const auto r = static_cast<Reg>(i);
        out += fmt::format("({}) {} (/32): 0x{:08x}\n", i, reg_name(r), t.read_register(r));
    }
    return out;
}

std::string block_names() {
    std::string out;
    for (const rm::Block& b : rm::blocks()) {
        if (b.regs.empty()) continue;
        if (!out.empty()) out += ' ';
        out += b.name;
    }
    return out;
}

// reg BLOCK: every register of the block, read without side effects, its fields decoded.
std::string block_registers(GdbTarget& t, std::string_view name) {
    const rm::Block* b = rm::find_block(name);
    if (b == nullptr) {
        return fmt::format("reg: no block or register '{}' on this part; blocks: {}\n", name,
                           block_names());
    }
    if (b->regs.empty()) {
        return fmt::format("{} at {:#010x}: memory, no registers (read it with 'monitor mdw')\n",
                           b->name, b->base);
    }
    const rm::RegisterReader read = [&t](const rm::Block& blk, const rm::Register& r) {
        return t.peek_register(blk.address(r), r.width);
    };
    const bool modelled = std::any_of(b->regs.begin(), b->regs.end(), [&](const rm::Register& r) {
        return r.access != rm::Access::WriteOnly && read(*b, r).has_value();
    });
    if (!modelled) {
        return fmt::format("{} at {:#010x}: not modelled by the simulator, no register to show\n",
                           b->name, b->base);
    }
    return fmt::format("{} at {:#010x}:\n", b->name, b->base) + rm::format_block(*b, read);
}

std::string reg(GdbTarget& t, const std::vector<std::string_view>& args) {
    if (args.size() == 1) return core_registers(t);
    if (args.size() != 2) return "usage: monitor reg [BLOCK | REGISTER]\n";
    for (std::size_t i = 0; i < kRegCount; ++i) {
        const auto r = static_cast<Reg>(i);
        if (reg_name(r) == args[1]) {
            return fmt::format("{} (/32): 0x{:08x}\n", reg_name(r), t.read_register(r));
        }
    }
    // One peripheral register by its name: "reg TIM4_ARR".
    const rm::Block* b = nullptr;
    if (const rm::Register* r = rm::find_register(args[1], &b); r != nullptr) {
        if (r->access == rm::Access::WriteOnly) return fmt::format("{}  (write-only)\n", r->name);
        const auto v = t.peek_register(b->address(*r), r->width);
        if (!v) return fmt::format("{}  (not modelled)\n", r->name);
        const std::string fields = rm::decode_fields(*r, *v);
        return fmt::format("{}  0x{:08X}{}{}\n", r->name, *v, fields.empty() ? "" : "  ", fields);
    }
    return block_registers(t, args[1]);
}

}  // namespace

std::optional<std::string> target_monitor(GdbTarget& t, std::string_view cmd) {
    const auto args = words(cmd);
    if (args.empty()) return std::nullopt;
    const std::string_view op = args[0];
    if (op == "mdw") return mdw(t, args);
    if (op == "mww") return mww(t, args);
    if (op == "reg") return reg(t, args);
    if (op == "file") {  // the rest of the line is the path, spaces and all
        std::string_view path = cmd.substr(cmd.find("file") + 4);
        while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front()))) {
            path.remove_prefix(1);
        }
        while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) {
            path.remove_suffix(1);
        }
        return t.image_file(path);
    }
    if (op == "halt" && args.size() == 1) {
        return fmt::format("halted at pc {:#010x}\n", t.read_register(Reg::PC));
    }
    if (op == "resume" && args.size() == 1) {
        // The reply to a monitor command leaves gdb sure that the target is halted; a run
        // started here would end in a stop that gdb is not waiting for.
        return std::string(
            "resume: gdb cannot be told of a run started by a monitor command; use 'continue'\n");
    }
    return std::nullopt;
}

std::string_view target_monitor_help() {
    return "monitor halt         the target is halted (gdb halts it for every command)\n"
           "monitor resume       not from here: gdb's 'continue' runs the target\n"
           "monitor mdw ADDR [N] N words (1 by default) from ADDR, read without side effects\n"
           "monitor mww ADDR V   store the word V at ADDR, as the firmware would at this cycle\n"
           "monitor reg          the core registers\n"
           "monitor reg BLOCK    a peripheral block's registers, fields decoded (reg TIM4)\n"
           "monitor reg NAME     one core or peripheral register (reg pc, reg TIM4_SR)\n"
           "monitor file PATH    the image file a load is compared with, for its symbols\n";
}

}  // namespace gdb
