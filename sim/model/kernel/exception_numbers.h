// The exception numbers of the ARMv7-M architecture as the Cortex-M3 counts them (IPSR,
// the vector table's entries): the system exceptions, then IRQ n as exception 16 + n.
#pragma once

namespace chip {

inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvc = 11;
inline constexpr unsigned kDebugMon = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kIrq0 = 16;

// The interrupts of the part (IRQ 0..42), and every exception number below 16 + that.
inline constexpr unsigned kIrqCount = 43;
inline constexpr unsigned kExceptionCount = kIrq0 + kIrqCount;

}  // namespace chip
