// The core's interrupt controller (NVIC) and the two system control registers the firmware
// uses (SCB_AIRCR, SCB_SHCSR).
#include "chip_impl.h"

namespace chip {

namespace {

constexpr std::uint64_t kIrqMask = (1ull << kIrqCount) - 1;
constexpr std::uint32_t kVectKey = 0x05FAu;
constexpr std::uint32_t kVectKeyStat = 0xFA05u;
// SHCSR: the fault and system handler active/pending bits and the three fault enables.
constexpr std::uint32_t kShcsrRw = 0x0007FD8Bu;

std::uint32_t word(std::uint64_t bits, unsigned w) {
    return static_cast<std::uint32_t>(bits >> (32 * w));
}

}  // namespace

// Request lines are level signals; the NVIC latches a rising line as pending, and it keeps
// the pending state whether or not the interrupt is enabled.
void Chip::Impl::set_lines(std::uint64_t mask, std::uint64_t value) {
    const std::uint64_t next = (lines & ~mask) | (value & mask);
    pending |= next & ~lines;
    lines = next;
}

std::uint32_t Chip::Impl::nvic_peek(const Reg& r) const {
    switch (r.kind) {
        case Kind::NvicIser:
        case Kind::NvicIcer:
            return word(enabled, r.sub);
        case Kind::NvicIspr:
        case Kind::NvicIcpr:
            return word(pending, r.sub);
        case Kind::NvicIabr:
            return word(active, r.sub);
        case Kind::NvicIpr:
            return ipr[r.sub];
        case Kind::ScbAircr:
            return (kVectKeyStat << 16) | (prigroup << 8);
        case Kind::ScbShcsr:
            return shcsr;
        default:
            return 0;
    }
}

void Chip::Impl::nvic_write(const Reg& r, std::uint32_t v) {
    const std::uint64_t bits =
        r.sub < 2 ? (static_cast<std::uint64_t>(v) << (32 * r.sub)) & kIrqMask : 0;
    switch (r.kind) {
        case Kind::NvicIser:
            enabled |= bits;
            break;
        case Kind::NvicIcer:
            enabled &= ~bits;
            break;
        case Kind::NvicIspr:
            pending |= bits;
            break;
        case Kind::NvicIcpr:
            // A line still asserted pends again at once: the request is a level.
            pending &= ~bits;
            pending |= bits & lines & ~active;
            break;
        case Kind::NvicIabr:
            break;  // read-only
        case Kind::NvicIpr:
            ipr[r.sub] = static_cast<std::uint8_t>(v & 0xF0u);  // bits 3:0 not implemented
            break;
        case Kind::ScbAircr:
            // Without the key in bits 31:16 the processor ignores the write.
            if ((v >> 16) == kVectKey) prigroup = (v >> 8) & 7u;
            break;
        case Kind::ScbShcsr:
            shcsr = v & kShcsrRw;
            break;
        default:
            break;
    }
}

// ---- Chip: NVIC and SCB -----------------------------------------------------------------------

std::uint64_t Chip::irq_lines() const {
    return impl_->lines;
}
std::uint64_t Chip::irq_pending() const {
    return impl_->pending;
}
std::uint64_t Chip::irq_enabled() const {
    return impl_->enabled;
}
std::uint64_t Chip::irq_active() const {
    return impl_->active;
}
std::uint8_t Chip::irq_priority(unsigned irq) const {
    return irq < kIrqCount ? impl_->ipr[irq] : 0;
}

void Chip::irq_acknowledge(unsigned irq) {
    if (irq >= kIrqCount) return;
    impl_->pending &= ~(1ull << irq);
    impl_->active |= 1ull << irq;
}

void Chip::irq_complete(unsigned irq) {
    if (irq >= kIrqCount) return;
    const std::uint64_t bit = 1ull << irq;
    impl_->active &= ~bit;
    if (impl_->lines & bit) impl_->pending |= bit;
}

std::uint32_t Chip::shcsr() const {
    return impl_->shcsr;
}
std::uint32_t Chip::aircr() const {
    return (kVectKeyStat << 16) | (impl_->prigroup << 8);
}
unsigned Chip::prigroup() const {
    return impl_->prigroup;
}

}  // namespace chip
