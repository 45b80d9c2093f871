// Alternate-function I/O: the event output (AFIO_EVCR), the remap register (AFIO_MAPR) and the
// choice of port for each EXTI line (AFIO_EXTICR1-4). The EXTI choice reaches the EXTI block
// through ExtiSelect. Clocked by AFIOEN.
//
// Registers: EVCR, MAPR, EXTICR1-4, 32 bits wide, word accesses only.
//  - MAPR's remap fields (bits 20:0) are kept and read back; the reserved bits read 0. Each
//    write moves the signals the fields route (the board's table: TIM2_CH1 from PA0 to PA15
//    under TIM2_REMAP = 01) at its cycle, through the Remapper the board gives. A setting the
//    reference manual marks "not used" (TIM1_REMAP, USART3_REMAP 10; TIM3_REMAP, CAN_REMAP 01)
//    keeps the pins as without remap and is reported, as are the remaps of blocks the part's
//    model has no pins for (TIM5CH4_IREMAP, the ADC triggers). SWJ_CFG (bits 26:24) is
//    write-only and reads 0:
//    the debug port holds PA13, PA14, PA15, PB3 and PB4 until it releases them (001: PB4; 010:
//    PA15, PB3, PB4 too; 100: all). A held pin keeps its level whatever its port's configuration
//    says; configuring one as an output is noted once per pin.
//  - EXTICRn holds four 4-bit fields, EXTIx (x = 4(n-1)..4(n-1)+3): 0 for PA .. 4 for PE.
//    Ports F and G do not exist on this part: a field naming one is reported, and the line
//    then watches no pin.
//  - EVCR is kept; the Cortex event output (EVOE) is not modelled and reported when set.
#pragma once

#include <array>
#include <functional>

#include "device.h"
#include "exti.h"

namespace chip {

class Afio : public Device {
public:
    // Moves the pin signals to the pins the remap fields of MAPR give.
    using Remapper = std::function<void(PinNet&, std::uint32_t mapr)>;
    explicit Afio(ExtiSelect& exti, Remapper remap = {}) : exti_(exti), remap_(std::move(remap)) {}

    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;

private:
    ExtiSelect& exti_;
    Remapper remap_;
    std::uint32_t mapr_ = 0;     // the remap fields as written
    std::uint32_t applied_ = 0;  // the fields the pins are routed by
    void remap(std::uint32_t mapr);
    std::uint32_t evcr_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
    void swj(unsigned cfg);  // the debug pins held or released as SWJ_CFG says
};

}  // namespace chip
