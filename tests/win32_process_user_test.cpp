// Who runs the process at the other end of a pipe, on Windows: its token's
// user, or, when the token refuses to tell (an elevated listener asked by a
// sender that is not), the user that the system's process listing names.
// Wine has no elevation, so the refusal itself cannot be made here: the
// judgement is tried with a table, and the two lookups on real processes.
#include "platform/platform.h"
#include "platform/win32/security.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace {

using pellandra::platform::win32::listedProcess;
using pellandra::platform::win32::processTokenUser;
using pellandra::platform::win32::Sid;

// No process has this number (Windows numbers processes by multiples of 4).
constexpr DWORD noSuchProcess = 0xFFFFFFF1u;

Sid currentUser() {
    const std::optional<Sid> user = pellandra::platform::win32::currentUserSid();
    EXPECT_TRUE(user) << "no user of our own token";
    return user.value_or(Sid{});
}

Sid localSystem() {
    Sid sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    EXPECT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.data(), &size));
    sid.resize(size);
    return sid;
}

// Our user's SID with its last subauthority (the account's number) changed:
// another account of the same domain, which differs in one byte.
Sid neighbour() {
    Sid sid = currentUser();
    if (!sid.empty()) {
        sid.back() ^= 1;
    }
    return sid;
}

enum class Told { Nothing, Ours, System, Neighbour };

std::optional<Sid> told(Told who) {
    switch (who) {
    case Told::Ours:
        return currentUser();
    case Told::System:
        return localSystem();
    case Told::Neighbour:
        return neighbour();
    case Told::Nothing:
        break;
    }
    return std::nullopt;
}

struct JudgementCase {
    const char *name;
    Told token;
    Told listing;
    bool ours;
};

void PrintTo(const JudgementCase &c, std::ostream *out) {
    *out << c.name;
}

class ProcessUserJudgement : public testing::TestWithParam<JudgementCase> {};

TEST_P(ProcessUserJudgement, TheTokenDecidesThenTheListingElseNotOurs) {
    const JudgementCase &c = GetParam();
    const std::optional<Sid> user =
        pellandra::platform::win32::trustedProcessUser(told(c.token), told(c.listing));
    EXPECT_EQ(user && *user == currentUser(), c.ours);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessUserJudgement,
    testing::Values(JudgementCase{"TokenOurs", Told::Ours, Told::Nothing, true},
                    JudgementCase{"TokenOursListingAgrees", Told::Ours, Told::Ours, true},
                    // The token is the system's own word; a listing cannot overrule it.
                    JudgementCase{"TokenOursListingOther", Told::Ours, Told::System, true},
                    JudgementCase{"TokenOtherListingOurs", Told::System, Told::Ours, false},
                    JudgementCase{"TokenNeighbour", Told::Neighbour, Told::Nothing, false},
                    // An elevated listener of our user: its token refused, the listing names us.
                    JudgementCase{"RefusedTokenListingOurs", Told::Nothing, Told::Ours, true},
                    JudgementCase{"RefusedTokenListingSystem", Told::Nothing, Told::System, false},
                    JudgementCase{"RefusedTokenListingNeighbour", Told::Nothing, Told::Neighbour,
                                  false},
                    JudgementCase{"NothingTold", Told::Nothing, Told::Nothing, false}),
    [](const testing::TestParamInfo<JudgementCase> &info) { return std::string(info.param.name); });

TEST(ProcessUser, OurOwnProcessIsOursByTokenAndByListing) {
    const auto ownProcess = static_cast<DWORD>(pellandra::test::currentProcessId());
    const pellandra::platform::win32::ProcessTokenUser token = processTokenUser(ownProcess);
    ASSERT_TRUE(token.user) << "our own token refused (refused: " << token.refused << ")";
    EXPECT_EQ(*token.user, currentUser());
    EXPECT_FALSE(token.refused);
    // The listing is read without the token: the fallback's own source.
    const pellandra::platform::win32::ListedProcess listed = listedProcess(ownProcess);
    ASSERT_TRUE(listed.user) << "the process listing names no user for our own process";
    EXPECT_EQ(*listed.user, currentUser());
    const pellandra::platform::LocalPeer self{std::nullopt, ownProcess};
    EXPECT_TRUE(pellandra::platform::localPeerIsCurrentUser(self));
    // Both sources of the session name ours.
    const std::optional<DWORD> session = pellandra::platform::win32::currentSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(listed.session, session);
    EXPECT_EQ(pellandra::platform::win32::processSession(ownProcess), session);
    EXPECT_TRUE(pellandra::platform::localPeerInCurrentSession(self));
}

TEST(ProcessUser, AProcessThatDoesNotExistIsNoRefusalAndNotOurs) {
    const pellandra::platform::win32::ProcessTokenUser token = processTokenUser(noSuchProcess);
    EXPECT_FALSE(token.user);
    // Not refused: the fallback is not asked for a process that is gone.
    EXPECT_FALSE(token.refused);
    const pellandra::platform::win32::ListedProcess listed = listedProcess(noSuchProcess);
    EXPECT_FALSE(listed.user);
    EXPECT_FALSE(listed.session);
    const pellandra::platform::LocalPeer gone{std::nullopt, noSuchProcess};
    EXPECT_FALSE(pellandra::platform::localPeerIsCurrentUser(gone));
    // A session that cannot be told is not taken for ours.
    EXPECT_FALSE(pellandra::platform::win32::processSession(noSuchProcess));
    EXPECT_FALSE(pellandra::platform::localPeerInCurrentSession(gone));
}

} // namespace
