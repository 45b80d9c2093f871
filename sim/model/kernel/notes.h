// The model's notes: what it refused or left out, one Report per address, access width,
// direction and problem, with the count of accesses that met it and the cycles of the first
// and the last. Bounded however long the run: the text is made once, for the first access;
// past kMaxDistinct distinct notes, further ones are counted in one last Report.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chip.h"

namespace chip {

class Notes {
public:
    static constexpr std::size_t kMaxDistinct = 256;

    // An access met problem p; text() makes the note's line, called only for a new note.
    template <class F>
    void note(std::uint64_t cycle, std::uint32_t addr, unsigned width, Dir dir, Problem p,
              F&& text) {
        ++total_;
        const std::uint64_t key = std::uint64_t{addr} | (std::uint64_t{width} << 32) |
                                  (std::uint64_t{static_cast<std::uint8_t>(dir)} << 40) |
                                  (std::uint64_t{static_cast<std::uint8_t>(p)} << 48);
        // a loop repeats the same refused access: the last note first, then the index
        if (last_ < reports_.size() && key == last_key_) {
            bump(reports_[last_], cycle);
            return;
        }
        const auto it = index_.find(key);
        if (it != index_.end()) {
            last_ = it->second;
            last_key_ = key;
            bump(reports_[last_], cycle);
            return;
        }
        if (index_.size() >= kMaxDistinct) {
            more(cycle, addr, width, dir, p);
            return;
        }
        index_.emplace(key, reports_.size());
        last_ = reports_.size();
        last_key_ = key;
        reports_.push_back({cycle, addr, static_cast<std::uint8_t>(width), dir, p,
                            std::forward<F>(text)(), 1, cycle});
    }

    const std::vector<Report>& reports() const { return reports_; }
    // Accesses noted since the last clear, each once (the sum of the counts).
    std::uint64_t total() const { return total_; }
    void clear();

private:
    static void bump(Report& r, std::uint64_t cycle) {
        ++r.count;
        r.last_cycle = cycle;
    }
    void more(std::uint64_t cycle, std::uint32_t addr, unsigned width, Dir dir, Problem p);

    std::vector<Report> reports_;
    std::unordered_map<std::uint64_t, std::size_t> index_;
    std::size_t last_ = SIZE_MAX;
    std::uint64_t last_key_ = 0;
    std::size_t more_ = SIZE_MAX;  // the Report that counts notes past kMaxDistinct
    std::uint64_t total_ = 0;
};

}  // namespace chip
