// A pin's driven levels as the source for the chip model, which works out each edge only when
// the model asks for it.
#include "drive_spec.h"

#include <utility>

namespace sim {

namespace {

// The drive's changes handed over one at a time: the n-th (from 0) is worked out when the model
// asks for it, and its cycle from its time with the clock segments known then. The changes are
// the drive's own, not a copy: a file of levels may hold millions.
class Source final : public chip::DriveSource {
public:
    Source(const PinDrive& d, std::function<std::uint64_t(double)> cycle_at)
        : d_(&d), cycle_at_(std::move(cycle_at)) {}

    std::optional<chip::Drive> pending() const override {
        double ns = 0;
        chip::Level level = chip::Level::Low;
        const PinDrive& d = *d_;
        if (!d.changes.empty()) {
            if (n_ >= d.changes.size()) return std::nullopt;
            ns = d.changes[n_].first;
            level = d.changes[n_].second;
        } else {
            // low from reset when the train starts later, then high, low, high...
            const bool lead = d.from_ns > 0;
            if (lead && n_ == 0) return chip::Drive{cycle_at_(0), chip::Level::Low};
            const std::uint64_t m = n_ - (lead ? 1 : 0);
            const std::uint64_t pulse = m / 2;  // whole periods before this change
            ns = d.from_ns + static_cast<double>(pulse) * (d.high_ns + d.low_ns) +
                 (m % 2 ? d.high_ns : 0.0);
            level = m % 2 ? chip::Level::Low : chip::Level::High;
        }
        return chip::Drive{cycle_at_(ns), level};
    }
    void applied() override { ++n_; }

private:
    const PinDrive* d_;
    std::function<std::uint64_t(double)> cycle_at_;
    std::uint64_t n_ = 0;
};

}  // namespace

std::unique_ptr<chip::DriveSource> drive_source(const PinDrive& drive,
                                                std::function<std::uint64_t(double)> cycle_at) {
    return std::make_unique<Source>(drive, std::move(cycle_at));
}

}  // namespace sim
