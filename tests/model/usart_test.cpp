// USART1..3: frames on the TX pin at the baud rate, TXE, TC, RXNE, overrun and idle line with
// their timing, the interrupt lines, and what the model refuses.
#include "usart.h"

#include <string>
#include <vector>

#include "model_fixture.h"

using namespace model_test;
using chip::Level;

namespace {

constexpr std::uint32_t kUsart[4] = {0, 0x40013800, 0x40004400, 0x40004800};
constexpr std::uint32_t U_SR = 0x00, U_DR = 0x04, U_BRR = 0x08, U_CR1 = 0x0C, U_CR2 = 0x10,
                        U_CR3 = 0x14;
constexpr std::uint32_t PE = 1u << 0, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5, TC = 1u << 6,
                        TXE = 1u << 7;
constexpr std::uint32_t RE = 1u << 2, TE = 1u << 3, IDLEIE = 1u << 4, RXNEIE = 1u << 5,
                        TCIE = 1u << 6, TXEIE = 1u << 7, PS = 1u << 9, PCE = 1u << 10, M = 1u << 12,
                        UE = 1u << 13;
constexpr unsigned kIrq[4] = {0, 37, 38, 39};
constexpr chip::Pin kTx[4] = {{}, {chip::Port::A, 9}, {chip::Port::A, 2}, {chip::Port::B, 10}};

std::uint32_t usart(unsigned n, std::uint32_t off) {
    return kUsart[n] + off;
}

// Every port, AFIO and the three USARTs clocked; the TX pins alternate-function push-pull.
void set_up(chip::Chip& c) {
    c.write(RCC_APB2ENR, 4, 0x407D);      // AFIOEN, IOPAEN..IOPEEN, USART1EN
    c.write(RCC_APB1ENR, 4, 0x60000);     // USART2EN, USART3EN
    c.write(GPIOA + CRL, 4, 0x44444B44);  // PA2
    c.write(GPIOA + CRH, 4, 0x444444B4);  // PA9
    c.write(GPIOB + CRH, 4, 0x44444B44);  // PB10
}

// The TX pin's changes after cycle `from`, as (cycle - from, level).
std::vector<std::pair<std::uint64_t, Level>> tx_edges(const chip::Chip& c, unsigned n,
                                                      std::uint64_t from) {
    std::vector<std::pair<std::uint64_t, Level>> out;
    for (const chip::PinEdge& e : c.edges()) {
        if (e.pin == kTx[n] && e.cycle >= from) out.emplace_back(e.cycle - from, e.level);
    }
    return out;
}

}  // namespace

TEST(ChipUsart, a_byte_goes_out_bit_by_bit_after_the_idle_frame_at_the_baud_rate) {
    chip::Chip c;
    set_up(c);
    std::vector<chip::UartFrame> heard;
    c.device<chip::Usart>(1).set_listener(
        [&heard](const chip::UartFrame& f) { heard.push_back(f); });
    c.write(usart(1, U_BRR), 2, 69);  // 8 MHz / 69: 115942 baud, 69 cycles a bit
    c.advance(1000);
    c.write(usart(1, U_CR1), 2, UE | TE);  // the line goes high, an idle frame goes out
    EXPECT_EQ(c.pin(kTx[1]), Level::High);
    c.advance(1100);
    c.write(usart(1, U_DR), 2, 'h');                 // 0x68: bits 0..7 = 0 0 0 1 0 1 1 0
    EXPECT_EQ(c.read(usart(1, U_SR), 2) & TXE, 0u);  // waits in TDR behind the idle frame
    c.advance(1000 + 10 * 69 + 10 * 69 + 1);
    const std::uint64_t t0 = 1000 + 10 * 69;  // the data frame starts at the idle frame's end
    const std::vector<std::pair<std::uint64_t, Level>> want = {
        {0, Level::High},             // UE and TE set: the line idles high (from cycle 1000)
        {690, Level::Low},            // start bit
        {690 + 4 * 69, Level::High},  // bit 3
        {690 + 5 * 69, Level::Low},
        {690 + 6 * 69, Level::High},  // bits 4, 5
        {690 + 8 * 69, Level::Low},   // bit 7
        {690 + 9 * 69, Level::High},  // stop bit
    };
    EXPECT_EQ(tx_edges(c, 1, 1000), want);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].start, t0);
    EXPECT_EQ(heard[0].end, t0 + 10 * 69);
    EXPECT_EQ(heard[0].data, 'h');
    EXPECT_TRUE(heard[0].on_pin);
    EXPECT_EQ(c.device<chip::Usart>(1).counts().sent, 1u);
}

TEST(ChipUsart, frame_length_follows_brr_bus_divider_m_and_stop_bits) {
    struct Case {
        unsigned n;
        std::uint32_t cfgr;  // RCC_CFGR: the bus dividers (HSI stays SYSCLK)
        std::uint32_t brr, cr1, cr2;
        std::uint64_t bit, frame;  // HCLK cycles
    };
    const Case cases[] = {
        {1, 0, 0x271, 0, 0, 625, 6250},      // 8N1
        {1, 0x2800, 0x45, 0, 0, 276, 2760},  // APB2 /4 (PPRE2 = 101)
        {2, 0x400, 0x45, 0, 0, 138, 1380},   // APB1 /2 (PPRE1 = 100)
        {3, 0, 100, M, 0, 100, 1100},        // 9 data bits
        {1, 0, 100, 0, 0x2000, 100, 1100},   // 2 stop bits
        {1, 0, 100, 0, 0x1000, 100, 950},    // 0.5 stop bit
        {2, 0, 101, M, 0x3000, 101, 1161},   // 9 data bits, 1.5 stop: 11.5 bits, cut to a cycle
    };
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        c.write(RCC_CFGR, 4, k.cfgr);
        std::vector<chip::UartFrame> heard;
        c.device<chip::Usart>(k.n).set_listener(
            [&heard](const chip::UartFrame& f) { heard.push_back(f); });
        c.write(usart(k.n, U_BRR), 4, k.brr);  // word accesses, as the chip allows
        c.write(usart(k.n, U_CR2), 4, k.cr2);
        c.write(usart(k.n, U_CR1), 4, UE | TE | k.cr1);
        c.write(usart(k.n, U_DR), 4, 0x00);
        c.advance(10 * k.frame);
        ASSERT_EQ(heard.size(), 1u) << k.n << " " << k.brr;
        EXPECT_EQ(heard[0].start, k.frame) << k.n << " " << k.brr;  // after the idle frame
        EXPECT_EQ(heard[0].end - heard[0].start, k.frame) << k.n << " " << k.brr;
        // from the CR1 write: high, the start bit with the data (all 0), the stop bit
        auto e = tx_edges(c, k.n, 0);
        ASSERT_GE(e.size(), 3u);
        e.erase(e.begin(), e.end() - 3);
        EXPECT_EQ(e[0], std::make_pair(std::uint64_t{0}, Level::High));
        EXPECT_EQ(e[1], std::make_pair(k.frame, Level::Low));
        EXPECT_EQ(e[2].first - e[1].first, k.bit * (1 + ((k.cr1 & M) ? 9 : 8)));
        EXPECT_TRUE(c.reports().empty());
    }
}

TEST(ChipUsart, txe_sets_when_tdr_moves_to_the_shift_register_and_tc_at_the_end_with_txe) {
    chip::Chip c;
    set_up(c);
    c.write(usart(1, U_BRR), 2, 100);  // 1000 cycles a frame
    c.write(usart(1, U_CR1), 2, UE | TE);
    c.advance(1000);  // the idle frame is out
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE | TC);
    c.write(usart(1, U_DR), 2, 'a');            // SR read then DR write: TC cleared
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE);  // shift register was empty: moved at once
    c.write(usart(1, U_DR), 2, 'b');
    EXPECT_EQ(c.read(usart(1, U_SR), 2), 0u);  // 'b' waits in TDR
    c.advance(1999);
    EXPECT_EQ(c.read(usart(1, U_SR), 2), 0u);
    c.advance(2000);  // 'a' done, 'b' moves into the shift register; TC stays clear
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE);
    c.advance(2999);
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE);
    c.advance(3000);
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE | TC);
    c.write(usart(1, U_SR), 2, ~TC & 0xFFFF);  // TC cleared by writing 0, TXE is read-only
    EXPECT_EQ(c.read(usart(1, U_SR), 2), TXE);
    EXPECT_EQ(c.device<chip::Usart>(1).counts().sent, 2u);
}

TEST(ChipUsart, received_bytes_set_rxne_in_the_stop_bit_then_overrun_then_idle) {
    chip::Chip c;
    set_up(c);
    c.write(usart(2, U_BRR), 2, 100);
    c.write(usart(2, U_CR1), 2, UE | RE);
    const std::uint8_t bytes[] = {'x', 'y', 'z'};
    c.device<chip::Usart>(2).send(bytes, 500);
    c.advance(500 + 949);
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & RXNE, 0u);
    c.advance(500 + 950);  // 9.5 bits: the middle of the stop bit
    EXPECT_EQ(c.read(usart(2, U_SR), 2), TXE | TC | RXNE);
    EXPECT_EQ(c.read(usart(2, U_DR), 2), 'x');  // RXNE cleared by the read
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & RXNE, 0u);
    c.advance(1500 + 950);  // 'y' in RDR, not read
    c.advance(2500 + 950);  // 'z' arrives with RXNE set: overrun, 'z' lost
    EXPECT_EQ(c.read(usart(2, U_SR), 2), TXE | TC | RXNE | ORE);
    EXPECT_EQ(c.read(usart(2, U_DR), 2), 'y');  // SR read then DR read: ORE cleared
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & (RXNE | ORE), 0u);
    const chip::UartCounts counts = c.device<chip::Usart>(2).counts();
    EXPECT_EQ(counts.received, 2u);
    EXPECT_EQ(counts.lost, 1u);
    EXPECT_EQ(counts.waiting, 0u);
    c.advance(3500 + 999);  // the last frame ended at 3500: IDLE one frame later
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & IDLE, 0u);
    c.advance(4500);
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & IDLE, IDLE);
    c.read(usart(2, U_DR), 2);
    EXPECT_EQ(c.read(usart(2, U_SR), 2) & IDLE, 0u);
}

TEST(ChipUsart, bytes_wait_while_the_receiver_is_off_and_take_its_format) {
    chip::Chip c;
    set_up(c);
    c.write(usart(3, U_BRR), 2, 50);
    const std::uint8_t bytes[] = {0xC1};
    c.device<chip::Usart>(3).send(bytes, 0);
    c.advance(10'000);
    EXPECT_EQ(c.device<chip::Usart>(3).counts().waiting, 1u);
    EXPECT_EQ(c.read(usart(3, U_SR), 2) & RXNE, 0u);
    c.write(usart(3, U_CR1), 2, UE | RE | PCE);  // 7 data bits and even parity
    c.advance(10'000 + 475);                     // 9.5 bits of 50 cycles
    EXPECT_EQ(c.read(usart(3, U_SR), 2) & RXNE, RXNE);
    EXPECT_EQ(c.read(usart(3, U_DR), 2), 0x41u);  // 0x41 has two ones: parity bit 7 is 0
    EXPECT_EQ(c.device<chip::Usart>(3).counts().received, 1u);
}

TEST(ChipUsart, parity_and_ninth_bit_go_out_as_the_frame_data) {
    struct Case {
        std::uint32_t cr1, dr, data;
    };
    const Case cases[] = {
        {0, 0x1FF, 0xFF},        // 8 bits: bit 8 of DR is not sent
        {M, 0x1FF, 0x1FF},       // 9 bits
        {PCE, 0x01, 0x81},       // 7 bits + even parity: one 1, parity 1
        {PCE | PS, 0x01, 0x01},  // odd parity
        {M | PCE, 0x03, 0x03},   // 8 bits + even parity: two 1s, parity 0
    };
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        std::vector<chip::UartFrame> heard;
        c.device<chip::Usart>(1).set_listener(
            [&heard](const chip::UartFrame& f) { heard.push_back(f); });
        c.write(usart(1, U_BRR), 2, 16);
        c.write(usart(1, U_CR1), 2, UE | TE | k.cr1);
        c.write(usart(1, U_DR), 2, k.dr);
        c.advance(1000);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].data, k.data) << std::hex << k.cr1;
    }
}

TEST(ChipUsart, each_enabled_flag_raises_the_usarts_own_line) {
    struct Case {
        const char* what;
        std::uint32_t enable;
        bool line;  // after a byte out and a byte in, neither read
    };
    const Case cases[] = {
        {"none", 0, false},       {"TXEIE", TXEIE, true},   {"TCIE", TCIE, true},
        {"RXNEIE", RXNEIE, true}, {"IDLEIE", IDLEIE, true},
    };
    for (unsigned n = 1; n <= 3; ++n) {
        for (const Case& k : cases) {
            chip::Chip c;
            set_up(c);
            c.write(usart(n, U_BRR), 2, 16);
            c.write(usart(n, U_CR1), 2, UE | TE | RE | k.enable);
            c.write(usart(n, U_DR), 2, 0x55);
            const std::uint8_t in[] = {0x33};
            c.device<chip::Usart>(n).send(in, 0);
            c.advance(10'000);
            EXPECT_EQ(c.irq_lines(), k.line ? 1ull << kIrq[n] : 0u)
                << "USART" << n << " " << k.what;
        }
    }
    // the line follows the flag: RXNE cleared by the DR read drops it
    chip::Chip c;
    set_up(c);
    c.write(usart(1, U_BRR), 2, 16);
    c.write(usart(1, U_CR1), 2, UE | RE | RXNEIE);
    const std::uint8_t in[] = {0x33};
    c.device<chip::Usart>(1).send(in, 0);
    EXPECT_LE(c.next_irq_event(), 152u);  // idle skipping stops at the byte's RXNE
    c.advance(152);
    EXPECT_EQ(c.irq_lines(), 1ull << 37);
    c.read(usart(1, U_DR), 2);
    EXPECT_EQ(c.irq_lines(), 0u);
}

TEST(ChipUsart, clearing_te_stops_the_frame_and_lets_go_of_the_pin) {
    chip::Chip c;
    set_up(c);
    std::vector<chip::UartFrame> heard;
    c.device<chip::Usart>(1).set_listener(
        [&heard](const chip::UartFrame& f) { heard.push_back(f); });
    const Level before = c.pin(kTx[1]);  // alternate function, transmitter off
    EXPECT_EQ(before, Level::Z);         // and TIM1, which shares PA9, drives nothing either
    c.write(usart(1, U_BRR), 2, 16);
    c.write(usart(1, U_DR), 2, 0x00);  // waits in TDR: the transmitter is off
    c.advance(1000);
    EXPECT_EQ(c.read(usart(1, U_SR), 2) & TXE, 0u);
    c.write(usart(1, U_CR1), 2, UE | TE);
    c.advance(1000 + 160 + 16);  // idle frame, then the start bit
    EXPECT_EQ(c.pin(kTx[1]), Level::Low);
    c.write(usart(1, U_CR1), 2, UE);
    EXPECT_EQ(c.pin(kTx[1]), before);
    c.advance(5000);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(c.device<chip::Usart>(1).counts().sent, 0u);
}

TEST(ChipUsart, a_poll_that_can_never_end_stalls_naming_the_flag) {
    struct Case {
        std::uint32_t cr1;
        bool write_dr;
        const char* bit;
        const char* why;
    };
    const Case cases[] = {
        {UE | RE, false, "RXNE (bit 5)", "nothing is sent to USART1's receiver"},
        {UE, false, "RXNE (bit 5)", "RE is clear"},
        {UE, true, "TXE (bit 7)", "TE is clear"},
        {TE, true, "TXE (bit 7)", "UE is clear"},
    };
    for (const Case& k : cases) {
        chip::Chip c({.stall_polls = 100});
        set_up(c);
        c.write(usart(1, U_BRR), 2, 16);
        c.write(usart(1, U_CR1), 2, k.cr1);
        if (k.write_dr) c.write(usart(1, U_DR), 2, 1);
        c.advance(1000);
        try {
            for (int i = 0; i < 200; ++i) c.read(usart(1, U_SR), 2);
            FAIL() << "no stall: " << k.bit;
        } catch (const chip::Stall& s) {
            EXPECT_EQ(s.reg_name, "USART1_SR");
            EXPECT_EQ(s.bit_name, k.bit);
            EXPECT_NE(std::string(s.what()).find(k.why), std::string::npos) << s.what();
        }
    }
    // a poll of TXE while a frame goes out ends
    chip::Chip c({.stall_polls = 100});
    set_up(c);
    c.write(usart(1, U_BRR), 2, 16);
    c.write(usart(1, U_CR1), 2, UE | TE);
    c.write(usart(1, U_DR), 2, 1);
    std::uint64_t t = 0;
    while (!(c.read(usart(1, U_SR), 2) & TXE)) c.advance(++t);
    EXPECT_EQ(t, 160u);  // the end of the idle frame
}

TEST(ChipUsart, modes_the_model_lacks_are_reported_by_name_and_bytes_are_refused) {
    struct Case {
        unsigned n;
        std::uint32_t off, value;
        const char* names;
    };
    const Case cases[] = {
        {1, U_CR3, 0x80, "DMAT (bit 7)"},     {2, U_CR3, 0x40, "DMAR (bit 6)"},
        {3, U_CR3, 0x300, "CTSE (bit 9)"},    {1, U_CR2, 0x800, "CLKEN (bit 11)"},
        {2, U_CR2, 0x4000, "LINEN (bit 14)"}, {3, U_CR1, UE | 1, "SBK (bit 0)"},
        {1, U_CR3, 0x20, "SCEN (bit 5)"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        set_up(c);
        c.clear_reports();
        c.write(usart(k.n, k.off), 2, k.value);
        ASSERT_EQ(c.reports().size(), 1u) << k.names;
        EXPECT_EQ(c.reports()[0].problem, chip::Problem::Unsupported);
        EXPECT_NE(c.reports()[0].text.find(k.names), std::string::npos) << c.reports()[0].text;
        EXPECT_NE(c.reports()[0].text.find(c.reg_name(usart(k.n, k.off))), std::string::npos);
    }
    chip::Chip c;
    set_up(c);
    c.clear_reports();
    c.write(usart(1, U_DR), 1, 'a');  // half-words and words only
    ASSERT_EQ(c.reports().size(), 1u);
    EXPECT_EQ(c.reports()[0].problem, chip::Problem::BadWidth);
    EXPECT_NE(c.reports()[0].text.find("16- or 32-bit"), std::string::npos) << c.reports()[0].text;
    EXPECT_THROW(c.device<chip::Usart>(4).send({}, 0), std::invalid_argument);
    c.advance(10);
    const std::uint8_t b[] = {1};
    EXPECT_THROW(c.device<chip::Usart>(1).send(b, 5), std::invalid_argument);
}
