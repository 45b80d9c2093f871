// Memory map of the STM32F103 medium-density part: the memories, the peripheral blocks the
// model has, and the core's private peripheral bus. The simulator and the model take their
// addresses from here; the firmware keeps its own register map.
#pragma once

#include <cstdint>

namespace chip::map {

// Memories
inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 64 * 1024;
inline constexpr std::uint32_t kRamBase = 0x20000000;
inline constexpr std::uint32_t kRamSize = 20 * 1024;

// Peripheral space (APB1, APB2, AHB) and the core's private peripheral bus: every access
// there goes to the chip model.
inline constexpr std::uint32_t kPeriphBase = 0x40000000;
inline constexpr std::uint32_t kPeriphSize = 0x20000000;
inline constexpr std::uint32_t kPpbBase = 0xE0000000;
inline constexpr std::uint32_t kPpbSize = 0x00100000;

// Peripheral blocks: each spans kBlockSize bytes.
inline constexpr std::uint32_t kBlockSize = 0x400;
inline constexpr std::uint32_t kTim2 = 0x40000000;
inline constexpr std::uint32_t kTim3 = 0x40000400;
inline constexpr std::uint32_t kTim4 = 0x40000800;
inline constexpr std::uint32_t kUsart2 = 0x40004400;
inline constexpr std::uint32_t kUsart3 = 0x40004800;
inline constexpr std::uint32_t kAfio = 0x40010000;
inline constexpr std::uint32_t kExti = 0x40010400;
inline constexpr std::uint32_t kGpioA = 0x40010800;  // GPIOB..GPIOE follow, kBlockSize apart
inline constexpr std::uint32_t kTim1 = 0x40012C00;
inline constexpr std::uint32_t kUsart1 = 0x40013800;
inline constexpr std::uint32_t kRcc = 0x40021000;
inline constexpr std::uint32_t kFlashIf = 0x40022000;

constexpr std::uint32_t gpio(unsigned port) {  // port 0..4: GPIOA..GPIOE
    return kGpioA + kBlockSize * port;
}

// System memory: the boot loader's 2 KiB, whose last words hold the device electronic
// signature (flash size, unique device ID); the option bytes follow.
inline constexpr std::uint32_t kSysMemBase = 0x1FFFF000;
inline constexpr std::uint32_t kSysMemSize = 0x1000;
inline constexpr std::uint32_t kSignature = 0x1FFFF7E0;  // F_SIZE, then U_ID at +8
inline constexpr std::uint32_t kSignatureSize = 0x14;

// The core's private peripherals: the data watchpoint and trace unit, and in the system
// control space the system timer, the interrupt controller, the system control block, the
// debug control block and the software trigger register.
inline constexpr std::uint32_t kDwt = 0xE0001000;
inline constexpr std::uint32_t kDwtSize = 0x1000;
inline constexpr std::uint32_t kSysTick = 0xE000E010;
inline constexpr std::uint32_t kSysTickSize = 0x10;
inline constexpr std::uint32_t kNvic = 0xE000E100;
inline constexpr std::uint32_t kNvicSize = 0x400;
inline constexpr std::uint32_t kScb = 0xE000ED00;
inline constexpr std::uint32_t kScbSize = 0x90;
inline constexpr std::uint32_t kDcb = 0xE000EDF0;
inline constexpr std::uint32_t kDcbSize = 0x10;
inline constexpr std::uint32_t kStir = 0xE000EF00;
inline constexpr std::uint32_t kStirSize = 0x4;

// Where the decode table can place device registers: the first 192 KiB of the peripheral
// space, the first 64 KiB of the private peripheral bus (the system control space is its
// last 4 KiB) and system memory.
inline constexpr std::uint32_t kDecodePeriphSize = 0x30000;
inline constexpr std::uint32_t kDecodePpbSize = 0x10000;
inline constexpr std::uint32_t kScsBase = 0xE000E000;
inline constexpr std::uint32_t kScsSize = 0x1000;

}  // namespace chip::map
