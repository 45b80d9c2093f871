// Alternate-function I/O: the event output (AFIO_EVCR), the remap register (AFIO_MAPR) and the
// choice of port for each EXTI line (AFIO_EXTICR1-4). The EXTI choice reaches the EXTI block
// through ExtiSelect. Clocked by AFIOEN.
//
// Registers: EVCR, MAPR, EXTICR1-4, 32 bits wide, word accesses only.
//  - The model's pin routing is the one without remap (the board's route table):
//    a write that sets a remap field of MAPR is reported, naming the field, and the remap is
//    ignored (MAPR reads 0, as without remap). SWJ_CFG (bits 26:24) is write-only and reads 0:
//    the debug port holds PA13, PA14, PA15, PB3 and PB4 until it releases them (001: PB4; 010:
//    PA15, PB3, PB4 too; 100: all). A held pin keeps its level whatever its port's configuration
//    says; configuring one as an output is noted once per pin.
//  - EXTICRn holds four 4-bit fields, EXTIx (x = 4(n-1)..4(n-1)+3): 0 for PA .. 4 for PE.
//    Ports F and G do not exist on this part: a field naming one is reported, and the line
//    then watches no pin.
//  - EVCR is kept; the Cortex event output (EVOE) is not modelled and reported when set.
#pragma once

#include <array>

#include "device.h"
#include "exti.h"

namespace chip {

class Afio : public Device {
public:
    explicit Afio(ExtiSelect& exti) : exti_(exti) {}

    std::vector<RegDesc> registers() const override;
    void reset() override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;

private:
    ExtiSelect& exti_;
    std::uint32_t evcr_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
    void swj(unsigned cfg);  // the debug pins held or released as SWJ_CFG says
};

}  // namespace chip
