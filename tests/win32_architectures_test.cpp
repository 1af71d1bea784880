// Hosts of the 32-bit and of the 64-bit PellandraIPC.dll on one machine, as a
// 32-bit host runs beside 64-bit ones on 64-bit Windows: the envelope, the
// endpoint, the named locks and the receipt board do not depend on the
// architecture, so each delivers to the other and gets its receipt. The other
// architecture's host is the win32_dll_host of its build (tests/CMakeLists.txt
// names it), with that build's DLL beside it.
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using pellandra::test::exitedWith;
using pellandra::test::LoggedHost;
using namespace std::chrono_literals;

constexpr int messages = 20;

std::unique_ptr<LoggedHost> dllHost(bool otherArchitecture, std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.helper = "win32_dll_host";
    if (otherArchitecture) {
        options.program = PELLANDRA_OTHER_ARCHITECTURE_HOST;
    }
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

struct Direction {
    const char *name;
    bool otherArchitectureReceives;
};

void PrintTo(const Direction &direction, std::ostream *out) {
    *out << direction.name;
}

class Architectures : public testing::TestWithParam<Direction> {};

TEST_P(Architectures, EachDeliversToTheOtherWithItsReceipt) {
    ASSERT_TRUE(std::filesystem::exists(PELLANDRA_OTHER_ARCHITECTURE_HOST))
        << "build the other architecture first: " << PELLANDRA_OTHER_ARCHITECTURE_HOST;
    const bool otherReceives = GetParam().otherArchitectureReceives;
    const std::string channel = pellandra::test::uniqueChannel(GetParam().name);
    std::unique_ptr<LoggedHost> receiving = dllHost(otherReceives, {"receive", channel});
    ASSERT_TRUE(receiving->waitUntilReceiving(60s));

    std::unique_ptr<LoggedHost> sending =
        dllHost(!otherReceives, {"send", channel, std::to_string(messages), "note"});
    EXPECT_TRUE(exitedWith(sending->finish(), 0)) << sending->process().standardOutput();
    EXPECT_EQ(sending->process().standardOutput(), "accepted " + std::to_string(messages) + "\n");
    std::unique_ptr<LoggedHost> sleeping = dllHost(!otherReceives, {"sleep", channel});
    EXPECT_TRUE(exitedWith(sleeping->finish(), 0)) << sleeping->process().standardOutput();
    ASSERT_TRUE(exitedWith(receiving->finish(), 0));
    EXPECT_EQ(receiving->process().standardOutput(), "returned\n");

    const auto arrived = pellandra::test::arrivedMessages(*receiving, channel);
    EXPECT_EQ(arrived.size(), static_cast<std::size_t>(messages + 1));
    for (int index = 0; index < messages; ++index) {
        EXPECT_EQ(arrived.count("note#" + std::to_string(index)), 1u) << index;
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, Architectures,
                         testing::Values(Direction{"other-receives", true},
                                         Direction{"this-receives", false}),
                         [](const testing::TestParamInfo<Direction> &info) {
                             std::string name = info.param.name;
                             for (char &character : name) {
                                 character = character == '-' ? '_' : character;
                             }
                             return name;
                         });

} // namespace
