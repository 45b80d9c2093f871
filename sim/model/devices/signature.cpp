// F_SIZE and U_ID.
#include "signature.h"

namespace chip {

namespace {
enum RegId : std::uint16_t { F_SIZE, U_ID };
}  // namespace

std::vector<RegDesc> Signature::registers() const {
    return {{0x0, 2, F_SIZE, 0, "F_SIZE"},
            {0x8, 4, U_ID, 0, "U_ID0"},
            {0xC, 4, U_ID, 1, "U_ID1"},
            {0x10, 4, U_ID, 2, "U_ID2"}};
}

std::uint32_t Signature::peek(const Reg& r) const {
    return r.id == F_SIZE ? kFlashKiB : kUniqueId[r.index];
}

// System memory is read-only: a write changes nothing, as on the part.
void Signature::write(const Reg& /*r*/, std::uint32_t /*value*/) {
    if (links().refuse) links().refuse("the device signature is read-only");
}

// The unique ID words also read as halfwords.
bool Signature::narrow(const Reg& r) const {
    return r.id == U_ID;
}

}  // namespace chip
