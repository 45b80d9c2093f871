#include "notes.h"

#include <fmt/format.h>

namespace chip {

void Notes::clear() {
    reports_.clear();
    index_.clear();
    last_ = more_ = SIZE_MAX;
    last_key_ = 0;
    total_ = 0;
}

void Notes::more(std::uint64_t cycle, std::uint32_t addr, unsigned width, Dir dir, Problem p) {
    if (more_ < reports_.size()) {
        bump(reports_[more_], cycle);
        return;
    }
    more_ = reports_.size();
    reports_.push_back(
        {cycle, addr, static_cast<std::uint8_t>(width), dir, p,
         fmt::format("further notes past {} distinct ones (addresses, widths, kinds), the first "
                     "at {:#010x}: counted here, not listed",
                     kMaxDistinct, addr),
         1, cycle});
}

}  // namespace chip
