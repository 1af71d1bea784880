// Why a helper call ended, as a host learns it through the public header: the
// call's own result, PellandraMessage_GetLastResult and the result's text.
#include "support/PrivateEndpoint.h"
#include "support/SecretText.h"
#include "support/TestSupport.h"

#include "PellandraIPC.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using pellandra::test::ChildProcess;
using pellandra::test::exitedWith;
using pellandra::test::TemporaryDirectory;

// A record whose texts are all present; a case takes one away.
struct Texts {
    // The array stands before the record because members are initialised in order of declaration
    // and the record's last pointer refers to it.
    char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE] = {};
    // Since that last pointer leads into this object's own array, a copy of the struct would still
    // point into the original; each case therefore builds a fresh object where it needs one.
    PellandraMessage record = {"host", "demo", PELLANDRA_INSTRUCTION_SLEEP, "hi", "797", "ba97", "",
                               "",     hash};
};

// The digest of a complete record but for one text.
long digestWithout(const char *PellandraMessage::*field) {
    Texts texts;
    // The member pointer picks the one text to set to null. The other texts, even the empty ones,
    // stay non-null pointers, so the null is all that can make the text count as absent.
    texts.record.*field = nullptr;
    // The buffer has its full size here, which leaves the missing text as the one ground for a
    // refusal.
    return PellandraMessage_ComputeHashValue(&texts.record, texts.hash, sizeof texts.hash);
}

// Leaves a result other than the expected one on the thread, so that a call
// that forgot to set its own is caught.
void leaveOtherResult() {
    // One byte has room for a terminator and nothing more, so no time value fits and the call must
    // refuse.
    char tiny[1];
    PellandraMessage_GetTimeValue(tiny, sizeof tiny);
    // A failed ASSERT returns from this helper alone: the failure is recorded, but the calling
    // test goes on with its next statement.
    ASSERT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_BUFFER_TOO_SMALL);
}

// Each row holds a call, the value it must return and the result and text it must leave. The loop
// first puts a different result on the thread, so a row passes only if its own call wrote the
// result.
TEST(HelperResults, EveryWayOutLeavesItsResult) {
    struct Case {
        const char *name;
        std::function<long()> call;
        long returned;
        int result;
        const char *text;
    };
    const std::vector<Case> cases = {
        {"time value into a null buffer",
         [] { return static_cast<long>(PellandraMessage_GetTimeValue(nullptr, 64)); }, 0,
         PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
        {"time value into no room",
         [] {
             // The pointer is valid and the size is zero, which separates this case from the null
             // buffer above, where the size was ample.
             char buffer[4] = {'x', 'x', 'x', 'x'};
             return static_cast<long>(PellandraMessage_GetTimeValue(buffer, 0));
         },
         0, PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
        {"time value into two bytes",
         [] {
             char buffer[2];
             return static_cast<long>(PellandraMessage_GetTimeValue(buffer, sizeof buffer));
         },
         0, PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
        {"digest of no record",
         [] {
             // The buffer is complete, so nothing but the null record can decide the result.
             char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE];
             return static_cast<long>(
                 PellandraMessage_ComputeHashValue(nullptr, hash, sizeof hash));
         },
         0, PELLANDRA_RESULT_NO_RECORD, "no record"},
        {"digest without a From text", [] { return digestWithout(&PellandraMessage::From); }, 0,
         PELLANDRA_RESULT_TEXT_ABSENT, "a text of the record is absent"},
        {"digest without the last time value piece",
         [] { return digestWithout(&PellandraMessage::TimeValue4); }, 0,
         PELLANDRA_RESULT_TEXT_ABSENT, "a text of the record is absent"},
        {"digest without a Message text", [] { return digestWithout(&PellandraMessage::Message); },
         0, PELLANDRA_RESULT_TEXT_ABSENT, "a text of the record is absent"},
        {"digest into one byte too few",
         [] {
             // The array really has its full size and only the size passed on is one byte short,
             // which pins the exact lower bound.
             Texts texts;
             return static_cast<long>(PellandraMessage_ComputeHashValue(
                 &texts.record, texts.hash, PELLANDRA_HASH_VALUE_BUFFER_SIZE - 1));
         },
         0, PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
        {"digest into a null buffer",
         [] {
             // The counterpart of the case before: the size is sufficient and the pointer is null,
             // and the answer must be the same result.
             Texts texts;
             return static_cast<long>(PellandraMessage_ComputeHashValue(
                 &texts.record, nullptr, PELLANDRA_HASH_VALUE_BUFFER_SIZE));
         },
         0, PELLANDRA_RESULT_BUFFER_TOO_SMALL, "buffer too small"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // leaveOtherResult leaves PELLANDRA_RESULT_BUFFER_TOO_SMALL, which would already satisfy a
        // row that expects just that. Such rows start from a success instead: "digest into a null
        // buffer" begins after a time value that fitted, while "digest of no record" begins after
        // a buffer that was too small.
        const bool expectsTooSmall = testCase.result == PELLANDRA_RESULT_BUFFER_TOO_SMALL;
        if (expectsTooSmall) {
            char buffer[PELLANDRA_TIME_VALUE_BUFFER_SIZE];
            // A length other than 0 means the time value was written, and with it a success was
            // left on the thread.
            ASSERT_NE(PellandraMessage_GetTimeValue(buffer, sizeof buffer), 0u);
        } else {
            leaveOtherResult();
        }
        // The call has to run before the two checks below, which read the result it leaves behind.
        // A row that makes another helper call in between would test the wrong result.
        EXPECT_EQ(testCase.call(), testCase.returned);
        EXPECT_EQ(PellandraMessage_GetLastResult(), testCase.result);
        EXPECT_STREQ(PellandraMessage_GetResultText(PellandraMessage_GetLastResult()),
                     testCase.text);
    }
}

TEST(HelperResults, ATimeValueThatFitsIsASuccess) {
    // With a refusal left first, the success read further down can only come from the call under
    // test.
    leaveOtherResult();
    char buffer[PELLANDRA_TIME_VALUE_BUFFER_SIZE];
    const unsigned length = PellandraMessage_GetTimeValue(buffer, sizeof buffer);
    EXPECT_GT(length, 0u);
    // Building a string from the buffer stops at the terminator, so this shows both that the text
    // is terminated and that the returned length leaves the terminator out.
    EXPECT_EQ(std::string(buffer).size(), length);
    EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_SUCCESS);
    // The exact fit: the text and its terminator, no byte more.
    leaveOtherResult();
    std::vector<char> exact(length + 1);
    // This is a second call, so the comparison relies on its time value being as long as the first
    // one.
    EXPECT_EQ(PellandraMessage_GetTimeValue(exact.data(), length + 1), length);
    EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_SUCCESS);
    // One byte less and the terminator has no room: a text of 10 characters needs 11 bytes, and 10
    // must be refused with a length of 0.
    EXPECT_EQ(PellandraMessage_GetTimeValue(exact.data(), length), 0u);
    EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_BUFFER_TOO_SMALL);
}

TEST(HelperResults, EachThreadKeepsItsOwnAndTheQueriesLeaveItAlone) {
    leaveOtherResult();
    // No result has the number -1, so the check after the join cannot pass unless the thread
    // stored what it read.
    int otherThreadSaw = -1;
    std::thread other([&otherThreadSaw] {
        // Read before the thread makes any call that sets a result, this shows what a new thread
        // starts with: success, not the refusal that the main thread left.
        otherThreadSaw = PellandraMessage_GetLastResult();
        char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE];
        // Leaves PELLANDRA_RESULT_NO_RECORD on the second thread. Were the result shared between
        // threads, the main thread would find it below in place of its own.
        PellandraMessage_ComputeHashValue(nullptr, hash, sizeof hash);
    });
    // The join orders the thread's write to otherThreadSaw before the read that follows.
    other.join();
    EXPECT_EQ(otherThreadSaw, PELLANDRA_RESULT_SUCCESS);
    // The first round shows that the other thread's call changed nothing here; the second shows
    // that the queries made in the first round changed nothing either.
    for (int repeat = 0; repeat < 2; ++repeat) {
        EXPECT_EQ(PellandraMessage_GetLastResult(), PELLANDRA_RESULT_BUFFER_TOO_SMALL);
        // The number asked about differs from the one kept, so a lookup that stored its argument
        // as the last result would be noticed in the next round.
        PellandraMessage_GetResultText(PELLANDRA_RESULT_NO_RECORD);
        PellandraMessage_GetVersion();
    }
}

TEST(ResultTexts, EveryResultHasATextOfItsOwn) {
    // The list is kept by hand: a result added to the header is checked here only once it is
    // entered.
    const int results[] = {
        PELLANDRA_RESULT_SUCCESS,
        PELLANDRA_RESULT_OUT_OF_MEMORY,
        PELLANDRA_RESULT_INTERNAL_ERROR,
        PELLANDRA_RESULT_FORKED_CHILD,
        PELLANDRA_RESULT_CHANNEL_ABSENT,
        PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR,
        PELLANDRA_RESULT_CHANNEL_TOO_LONG,
        PELLANDRA_RESULT_CHANNEL_NOT_UTF8,
        PELLANDRA_RESULT_LOCK_UNAVAILABLE,
        PELLANDRA_RESULT_DELIVERED,
        PELLANDRA_RESULT_NO_RECORD,
        PELLANDRA_RESULT_TEXT_ABSENT,
        PELLANDRA_RESULT_TIME_VALUE_TOO_LONG,
        PELLANDRA_RESULT_NO_RECEIVER,
        PELLANDRA_RESULT_RECEIVER_NOT_READY,
        PELLANDRA_RESULT_ENVELOPE_TOO_LARGE,
        PELLANDRA_RESULT_ENVELOPE_STALE,
        PELLANDRA_RESULT_TRANSPORT_FAILED,
        PELLANDRA_RESULT_ACTED_ON,
        PELLANDRA_RESULT_RECEIVED_NOT_ACTED,
        PELLANDRA_RESULT_REFUSED_STALE,
        PELLANDRA_RESULT_REFUSED_DIGEST,
        PELLANDRA_RESULT_REFUSED_UNREADABLE,
        PELLANDRA_RESULT_NOT_RECEIVED,
        PELLANDRA_RESULT_LISTENER_NOT_OURS,
        PELLANDRA_RESULT_ENVELOPE_UNREADABLE,
        PELLANDRA_RESULT_RETURNED_ON_SLEEP,
        PELLANDRA_RESULT_FINAL_FUNCTION_RAN,
        PELLANDRA_RESULT_EXIT_MODE,
        PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED,
        PELLANDRA_RESULT_SOCKET_FAILED,
        PELLANDRA_RESULT_BIND_FAILED,
        PELLANDRA_RESULT_BUFFER_TOO_SMALL,
        PELLANDRA_RESULT_SECRET_MISSING,
        PELLANDRA_RESULT_SECRET_NOT_REGULAR,
        PELLANDRA_RESULT_SECRET_WRONG_OWNER,
        PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS,
        PELLANDRA_RESULT_SECRET_UNREADABLE,
        PELLANDRA_RESULT_SECRET_MALFORMED,
        PELLANDRA_RESULT_RECEIVER_GONE,
        PELLANDRA_RESULT_RECEIVER_STILL_THERE,
        PELLANDRA_RESULT_RECEIVER_IS_CALLER,
    };
    // Holding std::string compares the texts by content, so two results with equal wording are
    // caught even if their pointers differ.
    std::set<std::string> seen;
    for (const int result : results) {
        SCOPED_TRACE(result);
        const char *text = PellandraMessage_GetResultText(result);
        // The check for null must end the test, because the set below builds a std::string from
        // the pointer.
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "unknown result");
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
    }
    // Numbers below, between and above those in use, which must get the fallback text. For
    // instance 47 comes right after 46, the badly formed secret of the cases below. Giving one of
    // these numbers to a new result means taking it out of this list.
    for (const int none : {-1, 9, 27, 29, 36, 39, 47, 53, 1000}) {
        SCOPED_TRACE(none);
        EXPECT_STREQ(PellandraMessage_GetResultText(none), "unknown result");
    }
}

#ifndef _WIN32
// File modes and the cancellation of a thread: POSIX's own.
// The secret is read once per process, so each secret file is judged by a
// fresh host of its own.
TEST(HelperResults, EachSecretProblemHasItsResult) {
    TemporaryDirectory directory;
    const std::string good = pellandra::test::secretText(12);
    auto secretFile = [&directory](const std::string &name, const std::string &content,
                                   mode_t mode) {
        const fs::path path = directory / name;
        pellandra::test::writeFile(path, content);
        // The mode is set explicitly after the file is written, since the process's umask does not
        // affect chmod and the cases depend on the exact bits.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path.string();
    };
    struct Case {
        std::string name;
        std::string path;
        std::string expected; // RETURN RESULT TEXT
    };
    // The cases start from the same good text and spoil one thing each. The good file ends in a
    // newline and is still accepted; the short one lacks two characters; the large one is the good
    // text followed by 5000 blanks. In the expected line "0 44 ...", 0 is what the call returned
    // and 44 the result it left.
    std::vector<Case> cases = {
        {"usable", secretFile("good", good + "\n", 0600), "1 0 success"},
        {"missing", (directory / "absent").string(), "0 41 secret file missing"},
        {"a directory", directory.path().string(), "0 42 secret file is not a regular file"},
        {"open to the group", secretFile("group", good, 0640),
         "0 44 secret file is open to others"},
        {"too short", secretFile("short", good.substr(2), 0600), "0 46 secret file badly formed"},
        {"over the size limit", secretFile("large", good + std::string(5000, ' '), 0600),
         "0 46 secret file badly formed"},
    };
    // The link leads to the usable file of the first case, so a refusal can only be due to the
    // link itself and not to what it points to.
    fs::create_symlink(directory / "good", directory / "link");
    cases.push_back({"a symbolic link", (directory / "link").string(),
                     "0 42 secret file is not a regular file"});
    // The two remaining cases need different users. Only a privileged process can give a file to
    // another owner, while root reads a file whatever its mode bits say, so the unreadable case
    // (0200, write only) means something only for an ordinary user.
    if (geteuid() == 0) {
        const std::string foreign = secretFile("foreign", good, 0600);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"another owner", foreign, "0 43 secret file has another owner"});
    } else {
        cases.push_back(
            {"unreadable", secretFile("unreadable", good, 0200), "0 45 secret file unreadable"});
    }
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ChildProcess::Options options;
        // The path goes into the child's environment alone, so this process and the other cases'
        // children are untouched by it.
        options.environment["PELLANDRA_SECRET_FILE"] = testCase.path;
        ChildProcess probe(pellandra::test::helperPath("hash_result_probe"), {}, options);
        const std::optional<int> status = probe.wait();
        // The probe ends with exit status 0 for refused secrets as well; what the library answered
        // is in its output, which is compared next.
        ASSERT_TRUE(status && exitedWith(*status, 0)) << probe.standardError();
        EXPECT_EQ(probe.standardOutput(), testCase.expected + "\n");
    }
}

// A thread whose cancellation is pending when it calls the helper (its first
// use of the secret reads a file: a cancellation point) gets the call done
// and its result set; the thread ends at its next cancellation point after.
TEST(HelperResults, ACancelledThreadCompletesTheCallFirst) {
    TemporaryDirectory directory;
    const fs::path secret = directory / "secret";
    pellandra::test::writeFile(secret, pellandra::test::secretText(13));
    // Access for the owner only, as the library demands: with the group let in, the call would end
    // with the result 44 of the cases above.
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    ChildProcess::Options options;
    options.environment["PELLANDRA_SECRET_FILE"] = secret.string();
    ChildProcess probe(pellandra::test::helperPath("hash_result_probe"), {"--cancelled"}, options);
    const std::optional<int> status = probe.wait();
    ASSERT_TRUE(status && exitedWith(*status, 0)) << probe.standardError();
    // The first line is the same as for a usable secret, so the call ran to its end; the second
    // reports that the thread was then indeed cancelled.
    EXPECT_EQ(probe.standardOutput(), "1 0 success\ncancelled 1\n");
}

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a predefined macro.
#define PELLANDRA_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Clang can be asked through __has_feature. The question stands in an #if of its own because a
// preprocessor that lacks __has_feature could not parse it, not even behind a defined() in the
// same condition.
#define PELLANDRA_THREAD_SANITIZER 1
#endif
#endif

// A thread that takes cancellation asynchronously may be cancelled at any
// instruction: inside a call, where the request waits for the call's end, as
// well as on the way into or out of it. None of them aborts the host.
TEST(HelperResults, AnAsynchronouslyCancelledThreadEndsWhereverTheRequestFindsIt) {
#ifdef PELLANDRA_THREAD_SANITIZER
    // The skip returns from the test, so the statements after it are compiled but not run in such
    // a build.
    GTEST_SKIP() << "ThreadSanitizer's runtime, which the instrumented code calls on the way into "
                    "a call, cannot be unwound by a cancellation that lands in it";
#endif
    ChildProcess probe(pellandra::test::helperPath("hash_result_probe"),
                       {"--cancelled-asynchronously", "5000"});
    // The wait is bounded, so a thread that never ends after its cancellation shows up as a
    // failure here and does not hang the whole test run.
    const std::optional<int> status = probe.wait(std::chrono::minutes(5));
    ASSERT_TRUE(status) << "still running";
    // Checked apart from the time limit above, so that an abort of the probe is told from a hang;
    // the raw status and the error output are printed to tell which signal or exit code it was.
    EXPECT_TRUE(exitedWith(*status, 0)) << *status << probe.standardError();
    // The count has to match the number passed as the argument: a single thread that escaped its
    // cancellation makes the line differ.
    EXPECT_EQ(probe.standardOutput(), "cancelled 5000 of 5000\n");
}

#endif

// The macros are fixed when the test is compiled, whereas PellandraMessage_GetVersion answers from
// the library it runs with, so a library that does not match its header is noticed.
TEST(Version, TheLibraryTellsTheVersionOfItsHeader) {
    const std::string expected = std::to_string(PELLANDRA_IPC_VERSION_MAJOR) + "." +
                                 std::to_string(PELLANDRA_IPC_VERSION_MINOR) + "." +
                                 std::to_string(PELLANDRA_IPC_VERSION_PATCH);
    // Must end the test on null, as the comparison below reads the pointer as a string.
    ASSERT_NE(PellandraMessage_GetVersion(), nullptr);
    EXPECT_EQ(PellandraMessage_GetVersion(), expected);
    // The header states its version twice, as three numbers and as one string; this keeps the two
    // in step.
    EXPECT_EQ(std::string(PELLANDRA_IPC_VERSION_STRING), expected);
}

} // namespace

namespace {

#ifndef _WIN32
// The local endpoints as socket files in /tmp: POSIX's own.
// The messaging calls that end before any other process is involved, made
// here through the public header. A receiver call that cannot even start
// returns at once; a send to a channel without a receiver, too.
TEST(MessagingResults, EachRefusalLeavesItsResultAndText) {
    // The process number keeps test runs at the same time from meeting on one channel. Nothing
    // ever binds this one, so a send to it finds no receiver.
    const std::string lonely = "results-lonely-" + std::to_string(::getpid());
    const std::string bindless = "results-bindless-" + std::to_string(::getpid());
    // This has to be the very path the library derives from the channel name, or the folder would
    // block nothing and the receiver could start.
    const fs::path taken = "/tmp/" + bindless + ".ipc";
    // Both endpoints' paths are taken by folders.
    fs::create_directory(taken);
    const fs::path privatelyTaken = pellandra::test::privateEndpointPath(bindless);
    // A folder serves as the obstacle because a bind cannot use a name that exists, and unlink,
    // which clears away an old socket file, does not remove a folder on Linux.
    fs::create_directory(privatelyTaken);
    // "/tmp/", 99 letters and ".ipc" make 5 + 99 + 4 = 108 characters; with the terminator that is
    // one more than the 108 bytes of sun_path on Linux.
    const std::string tooLong(99, 'n');

    struct Case {
        const char *name;
        std::function<void()> call;
        int result;
        const char *text;
    };
    // Only the pointer is captured, so the text behind it must live until the call is made; the
    // strings above last to the end of the test.
    const auto sendTo = [](const char *channel) {
        return [channel] {
            Texts texts;
            texts.record.To = channel;
            // A refused send returns 0; the reason for it is in the last result, which the loop
            // reads afterwards.
            EXPECT_EQ(PellandraMessage_SendMessage(&texts.record), 0);
        };
    };
    const auto receiveOn = [](const char *channel) {
        // The call runs on the test's own thread, so every channel given here must be one that is
        // refused: the test goes on only when the receiver returns.
        return [channel] { PellandraMessage_Receiver(channel, nullptr); };
    };
    // Both directions go through the same kinds of bad name. A backslash counts as a separator
    // just as a slash does. The byte ff occurs nowhere in UTF-8, and ed a0 80 would encode the
    // surrogate D800, which UTF-8 forbids although the bytes have the shape of a sequence of
    // three.
    const std::vector<Case> cases = {
        {"send without a record", [] { EXPECT_EQ(PellandraMessage_SendMessage(nullptr), 0); },
         PELLANDRA_RESULT_NO_RECORD, "no record"},
        {"send without a channel", sendTo(nullptr), PELLANDRA_RESULT_CHANNEL_ABSENT,
         "channel name absent"},
        {"send to a path", sendTo("a/b"), PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR,
         "channel name holds a path separator"},
        {"send to a long name", sendTo(tooLong.c_str()), PELLANDRA_RESULT_CHANNEL_TOO_LONG,
         "channel name too long for an endpoint"},
        {"send to invalid UTF-8", sendTo("c\xff"), PELLANDRA_RESULT_CHANNEL_NOT_UTF8,
         "channel name is not valid UTF-8"},
        {"send to no receiver", sendTo(lonely.c_str()), PELLANDRA_RESULT_NO_RECEIVER,
         "no receiver on the channel"},
        {"receive without a channel", receiveOn(nullptr), PELLANDRA_RESULT_CHANNEL_ABSENT,
         "channel name absent"},
        {"receive on a path", receiveOn("a\\b"), PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR,
         "channel name holds a path separator"},
        {"receive on a long name", receiveOn(tooLong.c_str()), PELLANDRA_RESULT_CHANNEL_TOO_LONG,
         "channel name too long for an endpoint"},
        {"receive on invalid UTF-8", receiveOn("c\xed\xa0\x80"), PELLANDRA_RESULT_CHANNEL_NOT_UTF8,
         "channel name is not valid UTF-8"},
        {"receive on a taken endpoint", receiveOn(bindless.c_str()), PELLANDRA_RESULT_BIND_FAILED,
         "endpoint could not be bound"},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // No case here expects the result that this leaves, so the distinction made in
        // EveryWayOutLeavesItsResult is not needed.
        leaveOtherResult();
        testCase.call();
        EXPECT_EQ(PellandraMessage_GetLastResult(), testCase.result);
        EXPECT_STREQ(PellandraMessage_GetResultText(PellandraMessage_GetLastResult()),
                     testCase.text);
    }
    // The loop's checks do not end the test when they fail, so the folders are removed then too
    // and do not stay behind in the file system.
    fs::remove(taken);
    fs::remove(privatelyTaken);
}

#endif

} // namespace
