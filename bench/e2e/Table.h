// The lines of the end-to-end table: its header, one row, and the ratio of
// two figures.
#pragma once

#include "Rows.h"

namespace pellandra::bench {

void printHeader();
void printRow(const Row &row);

// numerator / denominator, 0 where the denominator is not positive.
double ratio(double numerator, double denominator);

} // namespace pellandra::bench
