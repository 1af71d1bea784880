// The goals block at the end of a run: each goal of fast confirmed delivery
// as a ratio of figures of this run, with the figures and "met" or "missed".
// Printed only: a missed goal never fails the bench.
#pragma once

#include "ReceiptSection.h"
#include "Rows.h"

#include <optional>
#include <vector>

namespace pellandra::bench {

struct GoalFigures {
    Row a;                       // our path, logging off, receipts on
    Row b;                       // raw push, a connection per message
    std::optional<Row> dbusKept; // the D-Bus kept-connection round trip
    std::optional<FirstSendFigures> firstSends;
    std::optional<CommandFigures> commands;
    std::optional<IdleFigures> idle;
    // 16 senders on one channel and 32 channels, A and B each.
    std::vector<std::pair<Row, Row>> shapes;
    std::vector<ReceiptComparison> receipts;
    std::vector<Row> counted; // the rows that count arrivals
};

void printGoals(const GoalFigures &figures);

} // namespace pellandra::bench
