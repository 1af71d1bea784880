// Our path with receipts against the same senders told to ignore them
// (PELLANDRA_IGNORE_RECEIPTS=1 in the senders' environment), for one and for
// sixteen senders: the rows, their ratios and the goal they are held to.
#pragma once

#include "Rows.h"

#include <string>
#include <vector>

namespace pellandra::bench {

// The same rows with receipts and with PELLANDRA_IGNORE_RECEIPTS=1 in the
// senders' environment, pooled over rounds that alternate which mode runs
// first, so that the machine's load falls on both alike.
struct ReceiptComparison {
    std::string label;
    int senders = 1;
    std::vector<Row> withReceipts;
    std::vector<Row> ignored;
    Row pooledWith;
    Row pooledIgnored;
};

// Runs and prints the section: its rows, then the ratios.
std::vector<ReceiptComparison> receiptSection(Bench &bench, int messages, int rounds, int payload);
// The goal line of one comparison.
void printReceiptGoal(const ReceiptComparison &comparison);

} // namespace pellandra::bench
