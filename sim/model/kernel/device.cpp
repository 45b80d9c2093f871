#include "device.h"

#include <stdexcept>

namespace chip {

void Device::run_event(std::uint64_t /*until*/) {
    schedule(kNever, kNever);
}

std::optional<Stuck> Device::stuck(const Reg& /*r*/, bool /*events_pending*/) const {
    return Stuck{"", "nothing changes it without a write"};
}

std::optional<std::string> Device::unsupported(const Reg& /*r*/, std::uint32_t /*value*/) const {
    return std::nullopt;
}

std::uint64_t Device::next_event() const {
    return timed() ? links_->sched.at(slot_) : kNever;
}

void Device::attach(Links& links, Block where, Scheduler::Slot slot) {
    if (links_ != nullptr) throw std::logic_error("device " + where.name + " added twice");
    links_ = &links;
    block_ = std::move(where);
    slot_ = slot;
    connected();
}

}  // namespace chip
