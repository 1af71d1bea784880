// Channel names beyond ASCII on Windows: the transport names each endpoint's
// pipe by the characters of its UTF-8 path, not by its bytes read in the
// process's ANSI code page. In a multi-byte code page such as 932, the bytes
// of "Ё" (D0 81) and of "Ђ" (D0 82) followed by the endpoint's "." read alike
// (a katakana and one default character, which swallows the "."), so through
// the ANSI calls the two channels were one pipe: the second receiver could
// not bind, and a send to one reached the other. Its CTest entry runs this
// program (and the hosts it starts) in such a code page.
#include "PellandraIPC.h"
#include "PellandraIPC/ChannelName.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"
#include "support/LoggedHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using pellandra::platform::win32::toWide;
using pellandra::test::LoggedHost;
using namespace std::chrono_literals;

const std::string yo = "\xD0\x81";  // Ё
const std::string dje = "\xD0\x82"; // Ђ

std::string endpointPath(const std::string &channel) {
    return "/tmp/" + channel + ".ipc";
}

std::string uniqueName(const std::string &name) {
    static int counter = 0;
    return "pellandra-pipe-" + std::to_string(pellandra::test::currentProcessId()) + "-" +
           std::to_string(counter++) + "-" + name;
}

// A path as the ANSI calls read its bytes: in the process's code page.
std::wstring ansiReading(const std::string &text) {
    const int length =
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

// Whether a pipe of that name has an instance waiting for a client.
bool pipeWaits(const std::wstring &path) {
    const std::wstring name = L"\\\\.\\pipe\\" + path;
    return ::WaitNamedPipeW(name.c_str(), 1) != FALSE;
}

// A pull socket listening on a path, with a receive watchdog.
class PullEndpoint {
  public:
    explicit PullEndpoint(const std::string &path) : address_("ipc://" + path) {
        opened_ = nng_pull0_open(&socket_) == 0;
        if (opened_) {
            nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, 60000);
            listened_ = nng_listen(socket_, address_.c_str(), nullptr, 0);
        }
    }
    ~PullEndpoint() { close(); }
    PullEndpoint(const PullEndpoint &) = delete;
    PullEndpoint &operator=(const PullEndpoint &) = delete;

    int listened() const { return opened_ ? listened_ : NNG_ENOMEM; }
    void close() {
        if (opened_) {
            nng_close(socket_);
            opened_ = false;
        }
    }
    std::string receive() {
        char *bytes = nullptr;
        std::size_t size = 0;
        if (nng_recv(socket_, &bytes, &size, NNG_FLAG_ALLOC) != 0) {
            return "(nothing)";
        }
        std::string text(bytes, size);
        nng_free(bytes, size);
        return text;
    }

  private:
    std::string address_;
    nng_socket socket_{};
    bool opened_ = false;
    int listened_ = NNG_ECLOSED;
};

// Dials a path synchronously and sends one text; the dial's result.
int dialAndSend(const std::string &path, const std::string &text) {
    nng_socket push{};
    if (nng_push0_open(&push) != 0) {
        return NNG_ENOMEM;
    }
    const std::string address = "ipc://" + path;
    int result = nng_dial(push, address.c_str(), nullptr, 0);
    if (result == 0) {
        result = nng_send(push, const_cast<char *>(text.data()), text.size(), 0);
    }
    // The close flushes the message on its way; the receiver's watchdog
    // catches one that never comes.
    nng_close(push);
    return result;
}

TEST(PipeName, AListenersPipeIsNamedByTheCharactersOfItsPath) {
    // Cyrillic "канал" and a Latin "ä": outside ASCII, but in no code page
    // the same bytes as their characters.
    const std::string path =
        endpointPath(uniqueName("\xD0\xBA\xD0\xB0\xD0\xBD\xD0\xB0\xD0\xBB-kan\xC3\xA4l"));
    PullEndpoint pull(path);
    ASSERT_EQ(pull.listened(), 0) << nng_strerror(pull.listened());
    EXPECT_TRUE(pipeWaits(toWide(path))) << "no pipe under the path's own characters";
    if (::GetACP() != CP_UTF8) {
        EXPECT_FALSE(pipeWaits(ansiReading(path)))
            << "the pipe is named by the path's bytes read in code page " << ::GetACP();
    }
    ASSERT_EQ(dialAndSend(path, "hello"), 0);
    EXPECT_EQ(pull.receive(), "hello");

    // The receiver's own look at the path, before it binds, finds the same
    // pipe, and takes it for a listener of its user in its session.
    EXPECT_TRUE(pellandra::platform::localEndpointPresent(path));
    EXPECT_TRUE(pellandra::platform::localEndpointHeldByCurrentUser(path));
    pull.close();
    EXPECT_FALSE(pellandra::platform::localEndpointPresent(path));
}

// The paths of two channels whose bytes the process's code page reads alike.
struct FoldedPair {
    std::string first;
    std::string second;
};

FoldedPair foldedPair() {
    const std::string name = uniqueName("");
    return FoldedPair{endpointPath(name + yo), endpointPath(name + dje)};
}

// The cases that need a code page that reads "Ё." and "Ђ." alike (ASCII
// before them reads the same in every code page). Under wine their CTest
// entry sets one (PELLANDRA_FOLDING_CODE_PAGE), and then it must fold;
// elsewhere a code page without the fold skips them.
class FoldingCodePage : public testing::Test {
  protected:
    void SetUp() override {
        if (ansiReading(yo + ".ipc") == ansiReading(dje + ".ipc")) {
            return;
        }
#ifdef PELLANDRA_FOLDING_CODE_PAGE
        FAIL() << "code page " << ::GetACP()
               << " reads the two names apart; this test's CTest entry runs it in code page "
                  "932 (LC_ALL=ja_JP.UTF-8 with the locale the build made)";
#else
        GTEST_SKIP() << "code page " << ::GetACP() << " reads the two names apart";
#endif
    }
};

TEST_F(FoldingCodePage, PathsThatTheCodePageFoldsAreTwoPipes) {
    const FoldedPair pair = foldedPair();
    ASSERT_EQ(ansiReading(pair.first), ansiReading(pair.second));
    PullEndpoint first(pair.first);
    PullEndpoint second(pair.second);
    ASSERT_EQ(first.listened(), 0) << nng_strerror(first.listened());
    ASSERT_EQ(second.listened(), 0)
        << "the second path's pipe is the first one's: " << nng_strerror(second.listened());
    ASSERT_EQ(dialAndSend(pair.first, "for the first"), 0);
    ASSERT_EQ(dialAndSend(pair.second, "for the second"), 0);
    EXPECT_EQ(first.receive(), "for the first");
    EXPECT_EQ(second.receive(), "for the second");

    // With the second gone, a dial of its path reaches nobody, while the
    // first still listens.
    second.close();
    EXPECT_EQ(dialAndSend(pair.second, "for nobody"), NNG_ECONNREFUSED)
        << "a dial of the second path reached the first one's listener";
    ASSERT_EQ(dialAndSend(pair.first, "again for the first"), 0);
    EXPECT_EQ(first.receive(), "again for the first");
}

std::unique_ptr<LoggedHost> dllHost(std::vector<std::string> arguments) {
    LoggedHost::Options options;
    options.helper = "win32_dll_host";
    return std::make_unique<LoggedHost>(std::move(arguments), options);
}

// The same through the DLL, as hosts use it: two receivers of channels whose
// names the code page folds, each sent its own note.
TEST_F(FoldingCodePage, ChannelsThatTheCodePageFoldsReachTheirOwnReceivers) {
    const std::string base = pellandra::test::uniqueChannel("pellandra-fold");
    const std::vector<std::string> channels = {base + yo, base + dje};
    ASSERT_EQ(ansiReading(endpointPath(channels[0])), ansiReading(endpointPath(channels[1])));
    std::vector<std::unique_ptr<LoggedHost>> receivers;
    for (const std::string &channel : channels) {
        receivers.push_back(dllHost({"receive", channel}));
        ASSERT_TRUE(receivers.back()->waitUntilReceiving(60s))
            << "the receiver of " << channel
            << " never received; bind: " << receivers.back()->logged("Bind ipc state: Fail");
    }
    for (std::size_t index = 0; index < channels.size(); ++index) {
        const std::string note = "note-" + std::to_string(index);
        std::unique_ptr<LoggedHost> sender = dllHost({"send", channels[index], "1", note});
        EXPECT_EQ(sender->finish(60s), 0) << sender->process().standardOutput();
    }
    for (std::size_t index = 0; index < channels.size(); ++index) {
        std::unique_ptr<LoggedHost> sleeper = dllHost({"sleep", channels[index]});
        EXPECT_EQ(sleeper->finish(60s), 0);
        EXPECT_EQ(receivers[index]->finish(60s), 0);
    }
    for (std::size_t index = 0; index < channels.size(); ++index) {
        const LoggedHost &receiving = *receivers[index];
        const std::string head = "[" + channels[index] + "] Receive message: ";
        EXPECT_EQ(receiving.countLogged(head + "note-" + std::to_string(index) + "#0"), 1u);
        EXPECT_EQ(receiving.countLogged(head + "note-" + std::to_string(1 - index) + "#0"), 0u);
        EXPECT_EQ(receiving.countLogged("Receive message: "), 2u) << "its note and the sleep";
    }
}

TEST(PipeName, APathThatIsNotUtf8NamesNoPipe) {
    // A lone byte beyond ASCII, and a sequence cut short before the ".".
    for (const std::string name : {uniqueName("\xFF"), uniqueName("\xD0")}) {
        const std::string path = endpointPath(name);
        PullEndpoint pull(path);
        EXPECT_EQ(pull.listened(), NNG_EADDRINVAL) << nng_strerror(pull.listened());
        EXPECT_EQ(dialAndSend(path, "never"), NNG_EADDRINVAL);
    }
}

TEST(PipeName, TheLimitCountsBytesOfUtf8) {
    // The longest channel name in two-byte characters, and one byte more.
    const std::size_t limit = pellandra::maximumChannelNameLength();
    std::string name = uniqueName("");
    while (name.size() + 2 <= limit) {
        name += "\xD0\xB4"; // д
    }
    name.append(limit - name.size(), 'x');
    ASSERT_EQ(name.size(), limit);
    EXPECT_FALSE(pellandra::checkChannelName(name.c_str()));
    const std::string path = endpointPath(name);
    {
        PullEndpoint pull(path);
        ASSERT_EQ(pull.listened(), 0) << nng_strerror(pull.listened());
        ASSERT_EQ(dialAndSend(path, "at the limit"), 0);
        EXPECT_EQ(pull.receive(), "at the limit");
    }
    const std::string longer = name + "x";
    const std::optional<pellandra::ChannelRefusal> refusal =
        pellandra::checkChannelName(longer.c_str());
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->result, PELLANDRA_RESULT_CHANNEL_TOO_LONG);
    PullEndpoint pull(endpointPath(longer));
    EXPECT_EQ(pull.listened(), NNG_EADDRINVAL);
}

} // namespace
