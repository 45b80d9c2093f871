// Pulse measurement on TIM2 channel 1: the channel service alternates between the rising edge
// (date) and the falling edge (duration); each edge it takes calls CallbackFront first.

#include "Impulsion.h"

#include "Timer_1234.h"

extern "C" {

[[gnu::section("maram")]] std::uint32_t DureePulseMicroSec = 0;
// Edges taken by the channel service. From reset the first is a rising edge, and each service
// inverts the edge, so an even count means the last one ended a pulse: date and duration are
// then those of one pulse until the next rising edge.
[[gnu::section("maram")]] static volatile std::uint32_t NombreFronts asm("NombreFronts") = 0;

[[gnu::section("moncode")]] void CallbackFront(void) {
    NombreFronts = NombreFronts + 1;
}

// PRIMASK is set around the test and WFI: an edge taken between the two would otherwise leave
// the core asleep until the next edge, and the pulse it ended unpublished. WFI wakes on the
// pending interrupt all the same, and the handler runs as soon as PRIMASK is cleared.
[[gnu::section("moncode")]] std::uint32_t Impulsion_Attendre(std::uint32_t vus) {
    __asm volatile("cpsid i" ::: "memory");
    if (NombreFronts == vus) {
        __asm volatile("wfi" ::: "memory");
    }
    __asm volatile("cpsie i" ::: "memory");
    return NombreFronts;
}

[[gnu::section("moncode")]] void Impulsion_Publier(void) {
    const std::uint32_t fronts = NombreFronts;
    if (fronts == 0 || (fronts & 1u) != 0) {
        return;  // no pulse yet, or one under way
    }
    const std::uint16_t date = Timer_1234_Lire_Date(TIM2, 1);
    const std::uint16_t duree = Timer_1234_Lire_Duree(TIM2, 1);
    if (NombreFronts != fronts) {
        return;  // an edge came between the two reads: they may not belong together
    }
    DureePulseMicroSec = Impulsion_MicroSec(Impulsion_Ticks(date, duree, kReload));
}
}
