// The driver of the end-to-end benchmark: it runs every row, in the same run
// on the same machine, and prints the table, the ratios, the resource figures
// and the goals.
#pragma once

#include "Protocol.h"

namespace pellandra::bench {

//   end_to_end [--quick] [--messages N] [--rounds N] [--receipts-only]
int report(const Arguments &arguments);

} // namespace pellandra::bench
