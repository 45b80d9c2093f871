// Host side of the register access seam: the reg::read/write functions of
// Driver/reg_access.h reach the chip model attached here.
#pragma once

#include "chip.h"

namespace chip {

// Attach the model that serves reg::read*/write* on the host; nullptr detaches.
// An access with nothing attached aborts with a message.
void attach(Chip* c);
Chip* attached();
// After a read of the library: a poll (the same read repeated) lets time pass to the model's
// next event, since on the host no core does.
void pass_time_in_poll(Chip& c);

}  // namespace chip
