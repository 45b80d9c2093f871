// GPIO pins of ports A to E: configuration, and set/clear for ports A to C.
#pragma once

#include "periph.h"

extern "C" {

// Enables the port's clock and makes the pin an input ('i' or 'I') or an output ('o' or 'O',
// 10 MHz). Configuration is the CNF field: input 0 analog, 1 floating, 2 pull-up/down;
// output 0 push-pull, 1 open-drain, 2 alternate-function push-pull, 3 alternate-function
// open-drain. Returns 0 when accepted, 1 when refused: pin outside 0..15, configuration
// outside 0..3, input with configuration 3, another letter, or a handle that is no port.
// A refused call leaves the configuration register untouched.
int GPIO_Configure(GpioBlock* Port, int Broche, char Sens, int Config);

// Drive one pin high (BSRR) or low (BRR) with a single store; other pins keep their levels.
// A pin outside 0..15 writes nothing.
void GPIOA_Set(int Broche);
void GPIOA_Clear(int Broche);
void GPIOB_Set(int Broche);
void GPIOB_Clear(int Broche);
void GPIOC_Set(int Broche);
void GPIOC_Clear(int Broche);
}
