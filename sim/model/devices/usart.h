// A USART (USART1..USART3) in asynchronous mode: baud rate from its bus clock, the transmitter
// (TDR, shift register, TXE and TC) and the receiver (RDR, RXNE, overrun, idle line) with the
// timing of their frames, the interrupt request line, and the TX pin.
//
// Registers: SR, DR, BRR, CR1, CR2, CR3, GTPR, each 16 bits wide; the chip accepts half-word
// and word accesses to them (a word reads the upper half as 0, and a write to it is ignored).
//
// Timing, in HCLK cycles. One bit lasts BRR * (HCLK / PCLKx) cycles: the baud rate is PCLKx /
// BRR (USARTDIV = BRR / 16, 16 samples a bit). A frame is a start bit, 8 or 9 data bits (M)
// and 0.5, 1, 1.5 or 2 stop bits (STOP), least significant data bit first; with PCE the last
// data bit is the parity bit. A frame takes the bit time in force when it starts.
//  - Transmitter (UE and TE set, BRR >= 16): the TX line idles high. Setting TE (or UE with TE)
//    first sends an idle frame (a whole frame of 1s). A write of DR clears TXE; the data moves
//    from TDR to the shift register as soon as it is empty, at the cycle of the write or at the
//    end of the frame before, and TXE sets then. At the end of a frame with data, TC sets if
//    TXE is set (nothing waits in TDR); otherwise the next frame follows without a gap.
//  - Clearing UE or TE, or the block's clock, stops the transmitter at once: the frame in the
//    shift register is lost and the USART lets go of its TX pin (Z).
//  - Receiver (UE and RE set, BRR >= 16): bytes come from the host side (send), one frame each,
//    back to back at the receiver's own bit time, in the receiver's format; a byte waits while
//    the receiver is off. RXNE sets at the middle of the first stop bit, with the data in RDR;
//    if RXNE is still set then, ORE sets and the byte is lost (RDR keeps the one before). IDLE
//    sets when one frame time of idle line follows a received frame. The RX pin is not
//    sampled: bytes driven onto it as levels are not received.
//  - SR read then DR read clears ORE, IDLE, NE, FE and PE (those the SR read saw); SR read then
//    DR write clears TC; a DR read clears RXNE. TC, RXNE, LBD and CTS clear by writing 0.
//  - Interrupt line: TXEIE and TXE, TCIE and TC, RXNEIE and RXNE or ORE, IDLEIE and IDLE, PEIE
//    and PE.
// Not modelled, and reported when a write sets them: synchronous mode (CLKEN), LIN, IrDA,
// smartcard, half-duplex, hardware flow control, DMA requests, mute mode, send break.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <span>
#include <utility>

#include "device.h"

namespace chip {

class Usart : public Device, public ClockListener {
public:
    std::vector<RegDesc> registers() const override;
    bool timed() const override { return true; }
    void connected() override;
    void reset() override;
    std::uint32_t read(const Reg& r) override;
    void write(const Reg& r, std::uint32_t value) override;
    std::uint32_t peek(const Reg& r) const override;
    void run_event(std::uint64_t until) override;
    std::optional<Stuck> stuck(const Reg& r, bool events_pending) const override;
    std::optional<std::string> unsupported(const Reg& r, std::uint32_t value) const override;
    void clock_changed() override;
    // Interrupt output "IRQ"; pin signals "TX" (driven while the transmitter is on, Z when it
    // is off) and "RX" (not sampled: see above).
    std::vector<const char*> irq_outputs() const override { return {"IRQ"}; }
    std::vector<PinSignal> pin_signals() const override {
        return {{"TX", true, Level::Z, true}, {"RX", false, Level::Z, true}};
    }

    // ---- Host side
    // The listener hears every frame with data that the transmitter has sent, at the end of its
    // stop bits.
    void set_listener(std::function<void(const UartFrame&)> l) { listener_ = std::move(l); }
    // Bytes for the receiver, from outside: frames back to back from `start` (>= now(), an
    // earlier cycle throws std::invalid_argument) at the receiver's own bit time and format,
    // each byte waiting while the receiver is off (UE, RE, its clock, BRR >= 16).
    void send(std::span<const std::uint8_t> bytes, std::uint64_t start);
    UartCounts counts() const;
    // Bytes given to send() that have not begun their frame; the cycle the last frame began.
    std::pair<std::size_t, std::uint64_t> rx_progress() const {
        return {rx_queue_.size(), rx_.length != 0 ? rx_.end - rx_.length : kNever};
    }
    // A live line: a byte may come at any time, so RXNE is never stuck (kept across reset).
    void set_rx_live(bool live) { rx_live_ = live; }

private:
    struct TxFrame {
        bool active = false;
        bool idle = false;  // the idle frame sent when the transmitter starts
        std::uint16_t data = 0;
        std::uint64_t start = 0, end = 0;
        std::array<std::pair<std::uint64_t, Level>, 12> changes{};  // TX line levels
        std::uint8_t count = 0, pos = 0;
    };
    struct RxFrame {
        bool active = false;
        bool sampled = false;
        std::uint16_t data = 0;
        std::uint64_t sample = 0, end = 0, length = 0;
    };

    bool clocked() const;
    bool tx_on() const;
    bool rx_on() const;
    bool baud_ok() const { return brr_ >= 16; }
    std::uint64_t bit_cycles() const;
    unsigned data_bits() const;
    std::uint64_t frame_cycles() const;
    std::uint16_t framed(std::uint16_t data) const;  // with the parity bit when PCE is set

    void settle();  // after any change: transmitter on or off, next frame, line, schedule
    void start_tx();
    void begin_tx(bool idle, std::uint16_t data);
    void end_tx();
    void begin_rx();
    void sample_rx();
    void end_rx();
    void set_line(Level l);
    void lines();
    void reschedule();

    int tx_route_ = -1;  // the TX signal's pin-routing entry, -1: it reaches no pin
    std::uint16_t sr_ = 0, rdr_ = 0, tdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
    std::uint16_t sr_seen_ = 0;  // SR flags the last SR read saw, for the clear sequences
    bool was_on_ = false;        // the transmitter was on after the last change
    bool preamble_ = false;      // the idle frame is still to be sent
    Level line_ = Level::Z;      // the TX output
    TxFrame tx_;
    RxFrame rx_;
    std::deque<std::pair<std::uint64_t, std::uint8_t>> rx_queue_;  // earliest start, byte
    std::uint64_t rx_free_ = 0;  // the line is free of the last received frame from this cycle
    std::uint64_t rx_start_ = kNever;
    std::uint64_t idle_at_ = kNever;
    bool idle_armed_ = false;  // a frame was received since IDLE last set
    UartCounts counts_{};
    bool rx_live_ = false;
    std::function<void(const UartFrame&)> listener_;
};

}  // namespace chip
