// The ARMv7-M core registers as the debugger numbers them: the order of the target description
// (feature org.gnu.gdb.arm.m-profile: r0-r12, sp, lr, pc, xpsr; then org.gnu.gdb.arm.m-system:
// msp, psp, primask, basepri, faultmask, control), which is also the order of the 'g' packet and
// the number of the 'p' and 'P' packets. The simulator's register access (Simulator::reg) and
// the GDB server's target (GdbTarget::read_register) both take these, so that one number is one
// register on both sides. Header only, with no other dependency: the simulator and the GDB
// server use it without depending on each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace armv7m {

enum class Reg : std::uint8_t {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    SP,
    LR,
    PC,
    XPSR,
    MSP,
    PSP,
    PRIMASK,
    BASEPRI,
    FAULTMASK,
    CONTROL,
};
inline constexpr std::size_t kRegCount = static_cast<std::size_t>(Reg::CONTROL) + 1;

// "r0" ... "r12", "sp", "lr", "pc", "xpsr", "msp", "psp", "primask", "basepri", "faultmask",
// "control": the names of the target description.
constexpr std::string_view reg_name(Reg r) {
    constexpr std::array<std::string_view, kRegCount> kNames = {
        "r0",   "r1",  "r2",  "r3",      "r4",      "r5",        "r6",     "r7",
        "r8",   "r9",  "r10", "r11",     "r12",     "sp",        "lr",     "pc",
        "xpsr", "msp", "psp", "primask", "basepri", "faultmask", "control"};
    return kNames.at(static_cast<std::size_t>(r));
}

}  // namespace armv7m
