// Every test image and both real images, on the simulator and on Unicorn's Cortex-M3: the same
// peripheral accesses in the same order with the same values, the same registers and RAM at each
// exception entry and return and at the end.
//
// The simulator runs first and records its accesses (the chip's log), its exceptions (with the
// instruction count at which each happens) and its state. Unicorn then runs the same image with
// the peripherals replayed: each access it makes must be the next one of the log (address, width,
// direction, written value) and a read returns the logged value. It takes the exceptions at the
// recorded instruction counts, doing entry and return itself (stacking, EXC_RETURN, vectors), so
// what is compared is what each instruction computed.
//
// Images that take an interrupt inside an IT block or an LDM are left out: Unicorn cannot stop
// there. Their own tests (interrupt_boundary_test.cpp) check what is stacked.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "oracle/unicorn_core.h"
#include "simulator.h"

namespace {

struct Event {
    sim::ExceptionEvent::Kind kind;
    unsigned number;
    bool tail;
    std::uint64_t insns;     // instructions run when it happened
    oracle::Snapshot state;  // after it
};

struct Recording {
    std::vector<Event> events;
    std::vector<chip::Access> accesses;
    std::uint64_t insns = 0;
    oracle::Snapshot last;
    std::string end;
    bool stalled = false;  // the run ended at a poll's read: that load never completed
};

oracle::Snapshot snapshot(const sim::Simulator& s) {
    oracle::Snapshot o;
    for (unsigned i = 0; i < 16; ++i) o.r[i] = s.reg(static_cast<sim::Reg>(i));
    o.apsr = s.reg(sim::Reg::XPSR) & 0xF8000000U;
    o.primask = s.reg(sim::Reg::PRIMASK);
    o.basepri = s.reg(sim::Reg::BASEPRI);
    o.faultmask = s.reg(sim::Reg::FAULTMASK);
    o.control = s.reg(sim::Reg::CONTROL);
    o.msp = s.reg(sim::Reg::MSP);
    o.psp = s.reg(sim::Reg::PSP);
    o.ram = s.read_memory(sim::kRamBase, sim::kRamSize);
    return o;
}

Recording record(const std::string& path, double ns) {
    sim::Simulator s(path);
    Recording rec;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        rec.events.push_back({e.kind, e.number, e.tail_chained, s.instructions(), snapshot(s)});
    });
    s.run_for_time(ns);
    rec.accesses = s.chip().log();
    rec.insns = s.instructions();
    rec.last = snapshot(s);
    rec.end = s.summary().end.message;
    rec.stalled = s.end().reason == sim::EndReason::Stall;
    return rec;
}

std::string differences(const oracle::Snapshot& ours, const oracle::Snapshot& ref) {
    std::string d;
    for (unsigned i = 0; i < 16; ++i) {
        if (ours.r[i] != ref.r[i]) {
            d += fmt::format("  r{}: simulator {:08X}, Unicorn {:08X}\n", i, ours.r[i], ref.r[i]);
        }
    }
    auto field = [&](const char* name, std::uint32_t a, std::uint32_t b) {
        if (a != b) d += fmt::format("  {}: simulator {:08X}, Unicorn {:08X}\n", name, a, b);
    };
    field("apsr (NZCVQ)", ours.apsr, ref.apsr);
    field("primask", ours.primask, ref.primask);
    field("basepri[7:4]", ours.basepri & 0xF0, ref.basepri & 0xF0);
    field("faultmask", ours.faultmask, ref.faultmask);
    for (std::size_t i = 0; ours.ram != ref.ram && i < ours.ram.size(); ++i) {
        if (ours.ram[i] != ref.ram[i]) {
            d += fmt::format("  RAM 0x{:08X}: simulator {:02X}, Unicorn {:02X}\n",
                             sim::kRamBase + i, ours.ram[i], ref.ram[i]);
            break;
        }
    }
    return d;
}

std::string access_text(const chip::Access& a) {
    return fmt::format("{} {} bytes at 0x{:08X} = 0x{:X} (cycle {})",
                       a.dir == chip::Dir::Read ? "read" : "write", a.width, a.addr, a.value,
                       a.cycle);
}

// Unicorn runs the image with the recording's peripherals; "" when everything agrees.
std::string replay(const std::string& path, const Recording& rec) {
    const sim::ElfImage img(path);
    oracle::UnicornCore uc(img.flash());
    uc.count_instructions();
    std::size_t next = 0;
    std::string failure;
    auto expect = [&](std::uint32_t addr, unsigned size, chip::Dir dir,
                      std::uint32_t value) -> std::uint32_t {
        const chip::Access got{0, addr, static_cast<std::uint8_t>(size), value, dir};
        if (!failure.empty()) return 0;
        if (next >= rec.accesses.size()) {
            failure = fmt::format("Unicorn makes access {} beyond the simulator's {}: {}", next,
                                  rec.accesses.size(), access_text(got));
            return 0;
        }
        const chip::Access& a = rec.accesses[next];
        if (a.addr != addr || a.width != size || a.dir != dir ||
            (dir == chip::Dir::Write && a.value != value)) {
            failure = fmt::format("access {} differs: simulator {}, Unicorn {}", next,
                                  access_text(a), access_text(got));
            return 0;
        }
        ++next;
        return a.value;
    };
    auto rd = [&](std::uint32_t a, unsigned n) { return expect(a, n, chip::Dir::Read, 0); };
    auto wr = [&](std::uint32_t a, unsigned n, std::uint32_t v) {
        expect(a, n, chip::Dir::Write, v);
    };
    uc.map_mmio(0x40000000, 0x20000000, rd, wr);
    uc.map_mmio(0xE0000000, 0x00100000, rd, wr);

    oracle::Snapshot reset;
    reset.r[13] = reset.msp = img.initial_sp();
    reset.r[14] = 0xFFFFFFFF;
    reset.r[15] = img.reset_vector() & ~1U;
    reset.ram = img.ram();
    reset.ram.resize(sim::kRamSize, 0);
    uc.load(reset);

    std::vector<unsigned> active;
    std::vector<std::uint32_t> returns;  // the EXC_RETURN of each exception stacked
    // Up to the instruction count the simulator had: Unicorn stops there, or at an exception
    // (an instruction that faults did not complete, so it does not count).
    auto run_to = [&](std::uint64_t target) {
        while (uc.executed() < target && failure.empty()) {
            const std::uint64_t before = uc.executed();
            const oracle::Outcome o = uc.run(target - uc.executed());
            if (o.exception) {
                if (o.intno != 2 && o.intno != 8) uc.set_executed(uc.executed() - 1);
                break;
            }
            if (uc.executed() == before) break;
            if (uc.executed() < target && o.intno < 0) {
                break;  // WFI: Unicorn halts, and the next exception wakes it
            }
        }
        if (failure.empty() && uc.executed() != target) {
            failure = fmt::format("Unicorn at instruction {} where the simulator was at {}",
                                  uc.executed(), target);
        }
        return failure.empty();
    };
    auto vector = [&](unsigned n) {
        std::uint32_t v = 0;
        std::memcpy(&v, img.flash().data() + 4 * n, 4);
        return v & ~1U;
    };

    for (std::size_t k = 0; k < rec.events.size(); ++k) {
        const Event& ev = rec.events[k];
        if (!run_to(ev.insns)) {
            return fmt::format("before event {} ({} {}): {}", k,
                               ev.kind == sim::ExceptionEvent::Entry ? "entry to" : "return from",
                               sim::exception_name(ev.number), failure);
        }
        oracle::Snapshot s = uc.save();
        const unsigned ipsr = active.empty() ? 0 : active.back();
        if (ev.kind == sim::ExceptionEvent::Entry) {
            if (!ev.tail) {  // the 8-word frame on the stack in use
                const bool psp = ipsr == 0 && (s.control & 2) != 0;
                const std::uint32_t sp = s.r[13];
                // Realigned to 8 bytes or not as CCR.STKALIGN has it, which Unicorn does not
                // model: the frame lies where the simulator put it, and only its contents are
                // compared (the alignment rule has tests of its own). The handler runs on the main
                // stack: a frame pushed on the process stack is where PSP points after entry.
                const std::uint32_t frame = psp ? ev.state.psp : ev.state.msp;
                const std::uint32_t xpsr =
                    s.apsr | (1U << 24) | ipsr | (frame != sp - 32 ? 1U << 9 : 0);
                const std::uint32_t words[8] = {s.r[0],  s.r[1],  s.r[2],  s.r[3],
                                                s.r[12], s.r[14], s.r[15], xpsr};
                std::memcpy(&s.ram[frame - sim::kRamBase], words, sizeof words);
                const std::uint32_t exc_return = ipsr != 0 ? 0xFFFFFFF1
                                                 : psp     ? 0xFFFFFFFD
                                                           : 0xFFFFFFF9;
                (psp ? s.psp : s.msp) = frame;
                // Unicorn has no handler mode: the handler runs with SPSEL clear, on MSP.
                s.control &= ~2U;
                s.r[13] = s.msp;
                s.r[14] = exc_return;
                returns.push_back(exc_return);
            }
            s.r[15] = vector(ev.number);
            active.push_back(ev.number);
        } else {
            active.pop_back();
            if (!ev.tail) {
                const bool psp = returns.back() == 0xFFFFFFFD;
                returns.pop_back();
                const std::uint32_t sp = psp ? s.psp : s.msp;
                std::uint32_t f[8];
                std::memcpy(f, &s.ram[sp - sim::kRamBase], sizeof f);
                for (unsigned i = 0; i < 4; ++i) s.r[i] = f[i];
                s.r[12] = f[4];
                s.r[14] = f[5];
                s.r[15] = f[6] & ~1U;
                s.apsr = f[7] & 0xF8000000U;
                (psp ? s.psp : s.msp) = sp + 32 + ((f[7] & (1U << 9)) ? 4 : 0);
                if (psp) s.control |= 2U;
                s.r[13] = psp ? s.psp : s.msp;
            }
        }
        uc.load(s);
        const std::string d = differences(ev.state, uc.save());
        if (!d.empty()) {
            return fmt::format("at event {} ({} {}, instruction {}):\n{}", k,
                               ev.kind == sim::ExceptionEvent::Entry ? "entry to" : "return from",
                               sim::exception_name(ev.number), ev.insns, d);
        }
    }
    if (!run_to(rec.insns)) {
        return fmt::format("at the end: {}", failure);
    }
    // A stall ends the run at the read that showed the poll can never end: the simulator logged
    // it, but the load does not complete, so Unicorn, run to the same instruction count, has
    // not made it.
    const std::size_t expected =
        rec.accesses.size() - (rec.stalled && !rec.accesses.empty() ? 1 : 0);
    if (next != expected) {
        return fmt::format("Unicorn made {} of the simulator's {} accesses", next,
                           rec.accesses.size());
    }
    const std::string d = differences(rec.last, uc.save());
    return d.empty() ? "" : fmt::format("at the end (instruction {}):\n{}", rec.insns, d);
}

struct ImageRun {
    std::string path;
    double ns;
};

// Each test image for 2 ms, Tintelle for 30 ms (330 sample interrupts), Flimmer for 250 ms
// (three blink callbacks).
std::vector<ImageRun> images() {
    // Taken inside an instruction: the replay enters exceptions at instruction boundaries only.
    // Beyond what the replay emulates around Unicorn: the process stack (it stacks on MSP), a
    // system reset, system exceptions pended through SCB registers, bit-band aliases (Unicorn
    // maps no alias regions), a vector table elsewhere than at 0x08000000 (an image behind a boot
    // loader, VTOR moved: the replay reads its vectors there).
    static const std::set<std::string> kInsideInstruction = {
        "irq_in_it", "irq_in_ldm",      "irq_in_div_it", "process_stack",
        "sysreset",  "system_handlers", "memory_map",    "boot_handover"};
    std::vector<ImageRun> out;
    for (const auto& e : std::filesystem::directory_iterator(TEST_IMAGES_DIR)) {
        if (e.path().extension() == ".elf" && kInsideInstruction.count(e.path().stem()) == 0) {
            out.push_back({e.path().string(), 2e6});
        }
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    out.push_back({std::string(FIRMWARE_DIR) + "/Tintelle.elf", 30e6});
    out.push_back({std::string(FIRMWARE_DIR) + "/Flimmer.elf", 250e6});
    return out;
}

class ImageOracle : public ::testing::TestWithParam<ImageRun> {};

TEST_P(ImageOracle, unicorn_makes_the_same_accesses_and_reaches_the_same_states) {
    const ImageRun& run = GetParam();
    const Recording rec = record(run.path, run.ns);
    ASSERT_GT(rec.insns, 0u);
    EXPECT_EQ(replay(run.path, rec), "")
        << run.path << ": " << rec.insns << " instructions, " << rec.accesses.size()
        << " accesses, " << rec.events.size() << " exception events; " << rec.end;
}

INSTANTIATE_TEST_SUITE_P(Images, ImageOracle, ::testing::ValuesIn(images()), [](const auto& info) {
    return std::filesystem::path(info.param.path).stem().string();
});

}  // namespace
