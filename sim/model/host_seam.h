// Host side of the register access seam: the reg::read/write functions of
// Driver/reg_access.h reach the chip model attached here.
#pragma once

#include "chip.h"

namespace chip {

// Attach the model that serves reg::read*/write* on the host; nullptr detaches.
// An access with nothing attached aborts with a message.
void attach(Chip* c);
Chip* attached();

}  // namespace chip
