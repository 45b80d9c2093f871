// A device written only for the tests: a free-running 32-bit up-counter that wraps after
// CTR_TOP and then sets WRAPF, raising its interrupt output "IRQ" while WRAPIE is set and
// driving its pin signal "OUT" high while WRAPF is set.
// It is a whole peripheral of the model in one file: its registers, its behaviour, its
// event, and the row of the board that places it (counter_row: a hole of APB1, the NVIC line
// of I2C1_EV, which the model does not have, and PC0).
//
//   CTR_CR  (0x00)  bit 0 EN: counts, one step per core cycle; bit 1 WRAPIE
//   CTR_CNT (0x04)  the count; a write sets it
//   CTR_TOP (0x08)  the last value before the wrap to 0
//   CTR_SR  (0x0C)  bit 0 WRAPF, cleared by writing 0
#pragma once

#include <memory>

#include "board/board.h"
#include "device.h"

namespace model_test {

class Counter : public chip::Device {
public:
    static constexpr std::uint32_t EN = 1u << 0, WRAPIE = 1u << 1, WRAPF = 1u << 0;

    std::vector<chip::RegDesc> registers() const override {
        return {{0x00, 4, CR, 0, "CR"},
                {0x04, 4, CNT, 0, "CNT"},
                {0x08, 4, TOP, 0, "TOP"},
                {0x0C, 4, SR, 0, "SR"}};
    }
    bool timed() const override { return true; }
    std::vector<const char*> irq_outputs() const override { return {"IRQ"}; }
    std::vector<chip::PinSignal> pin_signals() const override { return {{"OUT"}}; }

    void reset() override {
        cr_ = sr_ = cnt_ = 0;
        top_ = 0xFFFFFFFF;
        anchor_ = now();
        reads_ = 0;
        post();
    }
    std::uint32_t read(const chip::Reg& r) override {
        ++reads_;  // a bus read, which peek() is not
        return peek(r);
    }
    std::uint32_t peek(const chip::Reg& r) const override {
        switch (r.id) {
            case CR:
                return cr_;
            case CNT:
                return count();
            case TOP:
                return top_;
            default:
                return sr_;
        }
    }
    void write(const chip::Reg& r, std::uint32_t v) override {
        cnt_ = count();
        anchor_ = now();
        switch (r.id) {
            case CR:
                cr_ = v & (EN | WRAPIE);
                break;
            case CNT:
                cnt_ = v;
                break;
            case TOP:
                top_ = v;
                break;
            default:
                sr_ &= v;
                break;
        }
        line();
        post();
    }
    void run_event(std::uint64_t /*until*/) override {
        cnt_ = 0;  // the step from TOP wraps
        anchor_ = now();
        sr_ |= WRAPF;
        line();
        post();
    }
    std::optional<chip::Stuck> stuck(const chip::Reg& r, bool pending) const override {
        if (cr_ & EN) return std::nullopt;
        return Device::stuck(r, pending);
    }

    unsigned reads() const { return reads_; }

private:
    enum Id : std::uint16_t { CR, CNT, TOP, SR };

    std::uint32_t count() const {
        return (cr_ & EN) ? static_cast<std::uint32_t>(cnt_ + (now() - anchor_)) : cnt_;
    }
    void line() {
        raise(0, (cr_ & WRAPIE) && (sr_ & WRAPF));
        if (route(0) >= 0) {
            links().pins.set_output(static_cast<unsigned>(route(0)),
                                    (sr_ & WRAPF) ? chip::Level::High : chip::Level::Low);
        }
    }
    void post() {
        if (!(cr_ & EN) || cnt_ > top_) {
            schedule(chip::kNever, chip::kNever);
            return;
        }
        const std::uint64_t at = anchor_ + (std::uint64_t{top_} - cnt_ + 1);
        schedule(at, (cr_ & WRAPIE) && !(sr_ & WRAPF) ? at : chip::kNever);
    }

    std::uint32_t cr_ = 0, sr_ = 0, cnt_ = 0, top_ = 0;
    std::uint64_t anchor_ = 0;  // cycle at which the count was cnt_
    unsigned reads_ = 0;
};

// The counter's row of the board: block, clock, interrupt line and pin.
inline constexpr std::uint32_t kCtrBase = 0x40002400;  // a hole of the medium-density part's APB1
inline constexpr unsigned kCtrIrq = 31;
inline constexpr chip::Pin kCtrPin{chip::Port::C, 0};
inline chip::board::Row counter_row() {
    return {"CTR",
            kCtrBase,
            0x400,
            {chip::Bus::Apb1, 14, "CTREN"},
            {},
            0,
            {{"IRQ", kCtrIrq, "CTR"}},
            {{"OUT", kCtrPin}},
            [](const chip::board::Build& /*b*/) { return std::make_unique<Counter>(); }};
}

}  // namespace model_test
