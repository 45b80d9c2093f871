// Flimmer's size and the cost of its TIM4 interrupt path, measured on the real image.
//
// Flash: every byte the image programs, vector table included (goal: no more than today's
// 1848 bytes: the image must not grow).
// TIM4 path: instructions executed and cycles spent from exception entry to exception return,
// for the callback's two branches (PB1 driven high, PB1 driven low).

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <vector>

#include "simulator.h"

int main() {
    const std::string path = std::string(FIRMWARE_DIR) + "/Flimmer.elf";
    sim::Simulator s(path);
    const std::uint32_t flash = s.image().flash_used();
    constexpr std::uint32_t kGoal = 1848;

    struct Pass {
        std::uint64_t instr0 = 0, cycle0 = 0;
        std::vector<std::uint64_t> instructions, cycles;
    } pass;
    s.on_exception([&](const sim::ExceptionEvent& e) {
        if (e.number != 16 + 30) {
            return;
        }
        if (e.kind == sim::ExceptionEvent::Entry) {
            pass.instr0 = s.instructions();
            pass.cycle0 = e.taken_at;
        } else {
            pass.instructions.push_back(s.instructions() - pass.instr0);
            pass.cycles.push_back(e.cycle - pass.cycle0);
        }
    });
    s.run_for_time(1e9);  // 1 s: ten updates

    fmt::print("flimmer  flash {} bytes of {} allowed ({}), vector table included\n", flash, kGoal,
               flash <= kGoal ? "goal met" : "GOAL MISSED");
    // Odd updates drive PB1 low, even ones high.
    for (std::size_t k = 0; k < pass.instructions.size() && k < 2; ++k) {
        fmt::print(
            "flimmer  TIM4 path, callback {} ({}): {} instructions, {} cycles from the "
            "update to the end of the exception return\n",
            k + 1, k % 2 == 0 ? "PB1 low" : "PB1 high", pass.instructions[k], pass.cycles[k]);
    }
    return 0;
}
