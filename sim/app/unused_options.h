// Notes on options that named something the firmware did not use, for a run that went to its
// end: a USART it left off with nothing sent or received, a driven pin whose port it left
// unclocked.
#pragma once

#include <string>
#include <vector>

#include "simulator.h"
#include "uart_spec.h"

namespace app {

std::vector<std::string> unused_options(const sim::Simulator& s,
                                        const std::vector<sim::uart::OutSpec>& out,
                                        const std::vector<sim::uart::InSpec>& in,
                                        const std::vector<sim::PinDrive>& drives);

}  // namespace app
