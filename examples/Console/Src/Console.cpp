// USART1 driven by interrupt through Driver/reg_access.h: RXNEIE always on, TXEIE on while bytes
// wait to be sent.

#include "Console.h"

#include <cstdint>

#include "reg_access.h"
#include "stm32f103.h"

using namespace stm32;

namespace {

constexpr std::uint32_t kPclk2Hz = 72'000'000;
constexpr std::uint32_t kBaud = 115'200;
constexpr std::uint16_t kBrr = kPclk2Hz / kBaud;  // 625: DIV_Mantissa 39, DIV_Fraction 1
static_assert(kPclk2Hz % kBaud == 0, "115200 baud would not be exact");
constexpr std::uint32_t kPriority = 3;  // NVIC priority, of 0..15
// GPIOA_CRH fields of PA9 (bits 7:4) and PA10 (bits 11:8): CNF 10 MODE 01, and CNF 01 MODE 00.
constexpr std::uint32_t kCrhPins = 0xFF0;
constexpr std::uint32_t kCrhUsart = 0x490;

constexpr std::uint32_t kSr = USART1_BASE + USART_SR;
constexpr std::uint32_t kDr = USART1_BASE + USART_DR;
constexpr std::uint32_t kCr1 = USART1_BASE + USART_CR1;

// Rings of free-running indices: the producer writes only the head, the consumer only the
// tail, so neither needs the other to be held off. Sizes are powers of two.
constexpr std::uint32_t kTxSize = 64;
constexpr std::uint32_t kRxSize = 16;
static_assert((kTxSize & (kTxSize - 1)) == 0 && (kRxSize & (kRxSize - 1)) == 0);

std::uint8_t tx_buf[kTxSize] = {};
volatile std::uint32_t tx_head = 0;  // thread mode
volatile std::uint32_t tx_tail = 0;  // the handler
std::uint8_t rx_buf[kRxSize] = {};
volatile std::uint32_t rx_head = 0;  // the handler
volatile std::uint32_t rx_tail = 0;  // thread mode

[[gnu::always_inline]] inline void irq_off() {
    __asm volatile("cpsid i" ::: "memory");
}
[[gnu::always_inline]] inline void irq_on() {
    __asm volatile("cpsie i" ::: "memory");
}
// With PRIMASK set: WFI still wakes on the pending interrupt, which is taken once PRIMASK is
// cleared. Testing and sleeping with it set, an interrupt between the two cannot be missed.
[[gnu::always_inline]] inline void sleep() {
    __asm volatile("wfi" ::: "memory");
}

}  // namespace

extern "C" void Console_Init(void) {
    reg::set_bits32(RCC_APB2ENR, RCC_APB2ENR_IOPAEN | RCC_APB2ENR_USART1EN);
    // PA9 (TX) alternate-function push-pull at 10 MHz, PA10 (RX) floating input, in one store:
    // configured field by field, PA9 would pass through input with pull-down, a low level the
    // other end could take for a start bit.
    reg::modify32(GPIOA_BASE + GPIO_CRH, kCrhPins, kCrhUsart);
    reg::write16(USART1_BASE + USART_BRR, kBrr);
    // CR2 and CR3 keep their reset values: 1 stop bit, no flow control.
    reg::write16(kCr1, USART_CR1_UE | USART_CR1_TE | USART_CR1_RE | USART_CR1_RXNEIE);
    reg::write8(NVIC_IPR + USART1_IRQn, static_cast<std::uint8_t>(kPriority << 4));
    reg::write32(NVIC_ISER1, 1u << (USART1_IRQn - 32));
}

extern "C" void Console_Put(char c) {
    irq_off();
    while (tx_head - tx_tail >= kTxSize) {
        sleep();
        irq_on();  // the TXE interrupt sends a byte here
        irq_off();
    }
    const std::uint32_t head = tx_head;
    tx_buf[head % kTxSize] = static_cast<std::uint8_t>(c);
    tx_head = head + 1;
    // The handler clears TXEIE when the ring runs empty: set it with interrupts off, so that the
    // read-modify-write of CR1 does not undo the handler's.
    reg::set_bits16(kCr1, USART_CR1_TXEIE);
    irq_on();
}

extern "C" int Console_Get(void) {
    const std::uint32_t tail = rx_tail;
    if (tail == rx_head) {
        return -1;
    }
    const std::uint8_t c = rx_buf[tail % kRxSize];
    rx_tail = tail + 1;
    return c;
}

extern "C" void Console_Attendre(void) {
    irq_off();
    if (rx_tail == rx_head) {
        sleep();
    }
    irq_on();
}

extern "C" void USART1_IRQHandler(void) {
    const std::uint16_t sr = reg::read16(kSr);
    if ((sr & (USART_SR_RXNE | USART_SR_ORE)) != 0) {
        // The DR read clears RXNE, and ORE after the SR read. A byte finding the ring full is
        // dropped, as one finding RXNE still set is lost by the USART itself.
        const auto byte = static_cast<std::uint8_t>(reg::read16(kDr));
        const std::uint32_t head = rx_head;
        if (head - rx_tail < kRxSize) {
            rx_buf[head % kRxSize] = byte;
            rx_head = head + 1;
        }
    }
    if ((sr & USART_SR_TXE) != 0 && (reg::read16(kCr1) & USART_CR1_TXEIE) != 0) {
        const std::uint32_t tail = tx_tail;
        if (tail != tx_head) {
            reg::write16(kDr, tx_buf[tail % kTxSize]);
            tx_tail = tail + 1;
        } else {
            reg::clear_bits16(kCr1, USART_CR1_TXEIE);  // nothing more: TXE would keep firing
        }
    }
}
