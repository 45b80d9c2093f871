// What a run records, for a person and for tools: the summary, the pin levels as a value change
// dump, the access trace, and the summary as JSON.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>

#include "fault_status.h"
#include "notes.h"
#include "register_map.h"
#include "safe_output.h"
#include "sim_impl.h"

namespace sim {

namespace {

// The pin is configured, as the run ends, as an open-drain output (general purpose or
// alternate function): CNF0 set with MODE not 00 in GPIOx_CRL/CRH.
bool open_drain(const chip::Chip& c, chip::Pin p) {
    return c.device<chip::Gpio>(static_cast<unsigned>(p.port)).config(p.n).open_drain();
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A USART's line as its registers set it: BRR over the clock of the bus the board puts it on,
// and the frame from CR1 (M, PCE, PS) and CR2 (STOP).
void uart_line(const chip::Chip& c, const chip::Usart& dev, UartStats& u) {
    const std::uint32_t base = dev.block().base;
    u.brr = static_cast<std::uint16_t>(c.peek(base + 0x08));
    const std::uint32_t cr1 = c.peek(base + 0x0C);
    const std::uint32_t cr2 = c.peek(base + 0x10);
    const chip::ClockTree tree = c.clocks();
    u.pclk_hz = dev.block().gate.bus == chip::Bus::Apb2 ? tree.pclk2 : tree.pclk1;
    u.baud = u.brr >= 16 ? static_cast<double>(u.pclk_hz) / u.brr : 0;
    const bool parity = (cr1 & (1U << 10)) != 0;
    const unsigned data = ((cr1 & (1U << 12)) != 0 ? 9U : 8U) - (parity ? 1U : 0U);
    constexpr const char* kStop[4] = {"1", "0.5", "2", "1.5"};
    u.format = fmt::format("{}{}{}", data,
                           !parity                  ? 'N'
                           : (cr1 & (1U << 9)) != 0 ? 'O'
                                                    : 'E',
                           kStop[(cr2 >> 12) & 3U]);
}

}  // namespace

bool allowed_report(const Simulator::Impl& I, std::size_t i) {
    // The last report past Notes::kMaxDistinct counts notes of every kind: never allowed.
    if (I.opt.allow.empty() || i >= chip::Notes::kMaxDistinct) {
        return false;
    }
    const auto loc = chip::regmap::find(I.chip.reports()[i].addr);
    if (!loc) {
        return false;
    }
    return std::any_of(I.opt.allow.begin(), I.opt.allow.end(), [&](const std::string& n) {
        return same_name(n, loc->block->name) ||
               (loc->reg != nullptr && same_name(n, loc->reg->name));
    });
}

std::uint64_t allowed_accesses(const Simulator::Impl& I) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < I.chip.reports().size(); ++i) {
        if (allowed_report(I, i)) n += I.chip.reports()[i].count;
    }
    return n;
}

Summary Simulator::summary() const {
    const auto& I = *impl_;
    Summary s;
    s.image = image_name();
    s.cycles = I.cpu.cycles();
    s.time_ns = I.time_ns(I.cpu.cycles());
    s.instructions = I.cpu.instructions();
    s.idle_cycles = I.idle_cycles;
    s.handler_cycles =
        I.handler_cycles + (I.cpu.ipsr() != 0 ? I.cpu.cycles() - I.handler_since : 0);
    s.cpu_load = I.cpu.cycles() ? static_cast<double>(s.handler_cycles) / I.cpu.cycles() : 0.0;
    s.clocks = I.clocks;
    for (unsigned n = 1; n < kExceptions; ++n) {
        if (I.exc_count[n] == 0) {
            continue;
        }
        s.exceptions.push_back({n, std::string(I.exception_name(n)), I.handlers_text(n),
                                I.exc_count[n], I.exc_first[n]});
    }
    s.stack_top = I.stack_top;
    s.stack_size = I.stack_top - I.stack_bottom;
    s.stack_deepest = I.deepest;
    if (I.stack_tracking) {
        const auto bytes = read_memory(I.stack_bottom, I.stack_top - I.stack_bottom);
        const auto nz =
            std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
        if (nz != bytes.end()) {
            const auto at = I.stack_bottom + static_cast<std::uint32_t>(nz - bytes.begin());
            s.stack_deepest = s.stack_deepest ? std::min(*s.stack_deepest, at) : at;
        }
    }
    s.accesses = I.accesses;
    const auto& reports = I.chip.reports();
    s.refused = I.chip.refused_count();
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const chip::Report& r = reports[i];
        const bool allowed = allowed_report(I, i);
        std::string line = r.count == 1
                               ? fmt::format("cycle {}: {}", r.cycle, r.text)
                               : fmt::format("cycle {}: {} ({} times, the last at cycle {})",
                                             r.cycle, r.text, r.count, r.last_cycle);
        if (allowed) {
            s.allowed += r.count;
            line += " [allowed]";
        } else if (!s.first_refused) {  // notes come in order of first access
            std::string reg = I.chip.reg_name(r.addr);
            s.first_refused = RefusedAccess{
                r.cycle, r.addr, reg.empty() ? fmt::format("0x{:08X}", r.addr) : std::move(reg),
                r.text};
        }
        s.model_reports.push_back(std::move(line));
    }
    for (const auto& f : I.faults) {
        s.model_reports.push_back("fault: " + f);
    }
    const unsigned exc = I.cpu.ipsr();
    if (I.end.reason == EndReason::Lockup ||
        (I.end.reason != EndReason::Running && exc >= kHardFault && exc <= kUsageFault)) {
        s.fault_status = fault::describe({I.chip.peek(kScbCfsr), I.chip.peek(kScbHfsr),
                                          I.chip.peek(kScbMmfar), I.chip.peek(kScbBfar)});
    }
    s.warnings = I.img.notes();  // symbol names cut
    s.warnings.insert(s.warnings.end(), I.warnings.begin(), I.warnings.end());
    for (unsigned n = 1; n <= 3; ++n) {
        UartStats& u = s.uarts.emplace_back();
        u.n = n;
        const chip::Usart& dev = I.chip.device<chip::Usart>(n);
        u.name = dev.name();
        u.counts = dev.counts();
        uart_line(I.chip, dev, u);
    }

    if (I.faults_dropped != 0) {
        s.model_reports.push_back(fmt::format("fault: ... and {} more, not kept (the first {} are)",
                                              I.faults_dropped, Impl::kKeptFaults));
    }

    // Pins: edges, rising-to-rising periods and the high time within each, counted as the run
    // went. An open-drain output that lets go floats (Z) as far as the chip goes; the statistics
    // read it through the pull-up that such a line has on its board (the pad has no pull in
    // output mode).
    for (const chip::Pin& p : recorded_pins()) {
        const unsigned slot = chip::pin_index(p);
        PinStats ps = I.figures.result(slot, open_drain(I.chip, p));
        ps.pin = p;
        ps.name = p.name();
        s.pins.push_back(ps);
    }

    for (const Symbol& sym : I.watched) {  // checked when the image was taken
        const auto bytes = read_memory(sym.addr, sym.size);
        std::uint64_t v = 0;
        for (std::size_t i = bytes.size(); i-- > 0;) {
            v = (v << 8) | bytes[i];
        }
        s.watched.push_back({std::string(sym.name), sym.addr, sym.size, v});
    }

    s.end = I.end;
    if (s.end.reason == EndReason::Running) {
        s.end.reason = EndReason::TimeLimit;
        s.end.cycle = I.cpu.cycles();
        s.end.pc = reg(Reg::PC);
        s.end.where = I.handler_name(s.end.pc);
        s.end.message = fmt::format("time limit: ran {:.3f} ms ({} cycles), core in {}",
                                    s.time_ns / 1e6, I.cpu.cycles(), I.where(s.end.pc));
    }
    return s;
}

// ---- Recordings --------------------------------------------------------------------------------

namespace {

char vcd_level(chip::Level l) {
    switch (l) {
        case chip::Level::Low:
            return '0';
        case chip::Level::High:
            return '1';
        default:
            return 'z';
    }
}

std::string vcd_id(std::size_t i) {
    std::string id;
    do {
        id.push_back(static_cast<char>('!' + i % 94));
        i /= 94;
    } while (i != 0);
    return id;
}

// Written beside the file and renamed over it once complete (safe_output): a failure leaves the
// earlier file as it was. Throws safe_output::FileError.
template <typename F>
void to_file(const std::string& path, F&& write) {
    safe_output::OutputFile file(path);
    safe_output::OutputBuf buf(file);
    std::ostream out(&buf);
    out.exceptions(std::ios::badbit);
    write(out);
    out.flush();
    file.commit();
}

}  // namespace

void Simulator::write_vcd(std::ostream& out) const {
    const auto& I = *impl_;
    const auto pins = recorded_pins();
    std::string module = I.img.path();
    if (const auto slash = module.find_last_of('/'); slash != std::string::npos) {
        module.erase(0, slash + 1);
    }
    if (const auto dot = module.find('.'); dot != std::string::npos) {
        module.erase(dot);
    }
    out << "$version stm32sim $end\n$timescale 1ns $end\n";
    out << fmt::format("$scope module {} $end\n", module.empty() ? "chip" : module);
    std::array<int, chip::kPinCount> slot;
    slot.fill(-1);
    std::vector<char> last(pins.size());
    for (std::size_t i = 0; i < pins.size(); ++i) {
        slot[chip::pin_index(pins[i])] = static_cast<int>(i);
        out << fmt::format("$var wire 1 {} {} $end\n", vcd_id(i), pins[i].name());
    }
    out << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
    for (std::size_t i = 0; i < pins.size(); ++i) {
        last[i] = vcd_level(I.initial_levels[chip::pin_index(pins[i])]);
        out << last[i] << vcd_id(i) << '\n';
    }
    out << "$end\n";
    // Changes grouped by their time in ns; a pin that changes twice within one ns shows its
    // last level.
    std::int64_t t_now = 0;
    std::vector<std::pair<std::size_t, char>> pending;
    auto flush = [&] {
        bool stamped = false;
        for (auto& [i, v] : pending) {
            if (v != last[i]) {
                if (!stamped) {
                    out << '#' << t_now << '\n';
                    stamped = true;
                }
                out << v << vcd_id(i) << '\n';
                last[i] = v;
            }
        }
        pending.clear();
    };
    I.for_each_edge([&](const chip::PinEdge& e) {
        const int k = slot[chip::pin_index(e.pin)];
        if (k < 0) {
            return;
        }
        const auto t = static_cast<std::int64_t>(std::llround(I.time_ns(e.cycle)));
        if (t != t_now) {
            flush();
            t_now = t;
        }
        auto it = std::find_if(pending.begin(), pending.end(), [k](const auto& p) {
            return p.first == static_cast<std::size_t>(k);
        });
        if (it != pending.end()) {
            it->second = vcd_level(e.level);
        } else {
            pending.emplace_back(static_cast<std::size_t>(k), vcd_level(e.level));
        }
    });
    flush();
    const auto t_end = static_cast<std::int64_t>(std::llround(I.time_ns(I.cpu.cycles())));
    out << '#' << std::max(t_end, t_now) << '\n';
}

void Simulator::write_trace(std::ostream& out) const {
    const auto& I = *impl_;
    out << kTraceHeader;
    // Lines gathered into blocks, each written at once.
    constexpr std::size_t kBlock = 1 << 16;
    std::string block;
    block.reserve(kBlock + 256);
    for (const auto& a : I.chip.log()) {
        I.append_trace_line(block, a);
        if (block.size() >= kBlock) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            block.clear();
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// An access's time is known when it is served: a change of the core clock at that cycle
// starts its segment there, at the same time.
void Simulator::stream_trace(std::FILE* out) {
    auto& I = *impl_;
    I.chip.unobserve(I.trace);
    I.tracing = out != nullptr;
    I.trace.start(out);
    if (I.tracing) {
        I.chip.observe(I.trace, chip::kAccesses);
    }
}

void Simulator::write_json(std::ostream& out) const {
    out << summary_json(summary());
}

void Simulator::write_vcd(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_vcd(o); });
}
void Simulator::write_trace(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_trace(o); });
}
void Simulator::write_json(const std::string& path) const {
    to_file(path, [&](std::ostream& o) { write_json(o); });
}

}  // namespace sim
