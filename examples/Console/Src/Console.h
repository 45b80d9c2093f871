// USART1 as a serial console: 115200 baud, 8 data bits, no parity, 1 stop bit, on PA9 (TX) and
// PA10 (RX). Both directions go by interrupt: received bytes wait in a small ring until the
// program takes them, and bytes to send wait in another until TXE lets the handler move them
// to USART1_DR. No call blocks with interrupts off; a full ring sends the core to sleep.
#pragma once

extern "C" {

// The clock must be at 72 MHz (CLOCK_Configure): PCLK2 / BRR = 72 MHz / 625 = 115200 baud.
void Console_Init(void);
// Queues a byte for sending; while the ring is full, sleeps until the handler has sent one.
void Console_Put(char c);
// The next byte received, 0..255, or -1 when none is waiting.
int Console_Get(void);
// Sleeps until a received byte waits (at once when one does).
void Console_Attendre(void);

// USART1's interrupt (RXNE, ORE, TXE), under the start-up's vector name.
void USART1_IRQHandler(void);
}
