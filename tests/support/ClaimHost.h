// The host programs of the claim tests, started with a log of their own, and
// the lines they print.
#pragma once

#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace pellandra::test {

inline std::unique_ptr<LoggedHost> claimHost(std::vector<std::string> arguments,
                                             const std::string &helper = "claim_host") {
    LoggedHost::Options options;
    options.helper = helper;
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

// The first line of a host that sends once ("send 0 result R code C"), once it
// has ended.
inline std::string soleSendLine(LoggedHost &sender) {
    EXPECT_TRUE(sender.finish(std::chrono::seconds(60)) >= 0);
    const auto lines = splitLines(sender.process().standardOutput());
    return lines.empty() ? std::string() : lines.front();
}

} // namespace pellandra::test
