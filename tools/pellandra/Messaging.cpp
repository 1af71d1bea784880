// The send and receive subcommands: a host's use of the two exported functions.
#include "Commands.h"

#include <PellandraIPC.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace pellandra::command {

namespace {

// The four TimeValue pieces as the record carries them (at most 3, 4, 4 and 5
// characters); only their concatenation matters to the receiver.
struct TimeValuePieces {
    std::string first, second, third, fourth;

    std::size_t length() const {
        return first.size() + second.size() + third.size() + fourth.size();
    }
};

std::optional<TimeValuePieces> currentTimeValue() {
    std::array<char, PELLANDRA_TIME_VALUE_BUFFER_SIZE> buffer{};
    const unsigned length = PellandraMessage_GetTimeValue(buffer.data(), buffer.size());
    if (length == 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    const std::string text(buffer.data(), length);
    return TimeValuePieces{text.substr(0, 3), text.substr(std::min<std::size_t>(3, length), 4),
                           text.substr(std::min<std::size_t>(7, length), 4),
                           text.substr(std::min<std::size_t>(11, length))};
}

// Why the call that just failed ended: the text of the thread's last result.
// A result of success (the call's own, or the general one) gives no reason.
std::string lastReason(int resultOfSuccess) {
    const int result = PellandraMessage_GetLastResult();
    if (result == PELLANDRA_RESULT_SUCCESS || result == resultOfSuccess) {
        return "the library gave no reason";
    }
    return PellandraMessage_GetResultText(result);
}

// The final function has no parameters, so the channel it reports on is kept here.
std::string receivingChannel;

void PELLANDRA_IPC_CALL reportSuicideInstruction() {
    std::printf("pellandra: suicide instruction received on %s\n", receivingChannel.c_str());
    std::fflush(stdout);
}

// Ends the process with exitTimeout once the time is up, unless the process has
// ended before. It never sends anything: an instruction could reach the
// receiver of another process on the same channel.
void startWatchdog(const std::string &channel, double seconds) {
    std::thread([channel, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::fprintf(stderr,
                     "pellandra: no instruction ended the receiver on %s within %g seconds\n",
                     channel.c_str(), seconds);
        std::fflush(stderr);
        std::fflush(stdout);
        std::_Exit(exitTimeout);
    }).detach();
}

// A message stamped and signed now. The record points into this object.
class StampedMessage {
  public:
    StampedMessage(const SendRequest &request, TimeValuePieces timeValue)
        : timeValue_(std::move(timeValue)),
          record_{request.from.c_str(),     request.to.c_str(),        request.instruction.c_str(),
                  request.message.c_str(),  timeValue_.first.c_str(),  timeValue_.second.c_str(),
                  timeValue_.third.c_str(), timeValue_.fourth.c_str(), hashValue_.data()} {}
    StampedMessage(const StampedMessage &) = delete;
    StampedMessage &operator=(const StampedMessage &) = delete;

    // Signs the record; false with the library's result left behind.
    bool sign() {
        return PellandraMessage_ComputeHashValue(&record_, hashValue_.data(), hashValue_.size()) ==
               1;
    }

    const PellandraMessage &record() const { return record_; }

  private:
    TimeValuePieces timeValue_;
    std::array<char, PELLANDRA_HASH_VALUE_BUFFER_SIZE> hashValue_{};
    PellandraMessage record_;
};

// A send that waited so long for its turn that its time value went stale is
// stamped and sent again, a few times at most.
constexpr int sendAttempts = 3;

} // namespace

int runSend(const SendRequest &request) {
    if (std::optional<std::string> problem = channelNameProblem(request.to)) {
        std::fprintf(stderr, "pellandra: --to: %s\n", problem->c_str());
        return exitUsage;
    }
    for (int attempt = 1;; ++attempt) {
        std::optional<TimeValuePieces> timeValue = currentTimeValue();
        if (!timeValue) {
            std::fprintf(stderr,
                         "pellandra: the library gave no time value to stamp the message: %s\n",
                         lastReason(PELLANDRA_RESULT_SUCCESS).c_str());
            return exitFailure;
        }
        if (std::optional<std::string> problem =
                envelopeSizeProblem(request, timeValue->length())) {
            std::fprintf(stderr, "pellandra: %s\n", problem->c_str());
            return exitUsage;
        }
        StampedMessage message(request, std::move(*timeValue));
        if (!message.sign()) {
            std::fprintf(stderr, "pellandra: cannot sign the message: %s\n",
                         secretProblemLine(PellandraMessage_GetLastResult()).c_str());
            return exitFailure;
        }
        if (PellandraMessage_SendMessage(&message.record()) == 1) {
            return exitSuccess;
        }
        if (PellandraMessage_GetLastResult() != PELLANDRA_RESULT_ENVELOPE_STALE ||
            attempt == sendAttempts) {
            std::fprintf(stderr,
                         "pellandra: the message was not delivered to channel %s: %s (the "
                         "diagnostic log, enabled by ZOVPellandra.ini, tells more)\n",
                         request.to.c_str(), lastReason(PELLANDRA_RESULT_DELIVERED).c_str());
            return exitFailure;
        }
    }
}

int runReceive(const ReceiveRequest &request) {
    receivingChannel = request.channel;
    if (request.timeoutSeconds) {
        startWatchdog(request.channel, *request.timeoutSeconds);
    }
    // In exit mode the suicide instruction ends the process inside this call.
    PellandraMessage_Receiver(request.channel.c_str(),
                              request.exitMode ? nullptr : &reportSuicideInstruction);
    // The receiver returned on an instruction; every other result says why it
    // gave up.
    const int result = PellandraMessage_GetLastResult();
    switch (result) {
    case PELLANDRA_RESULT_RETURNED_ON_SLEEP:
    case PELLANDRA_RESULT_FINAL_FUNCTION_RAN:
        std::printf("pellandra: receiver on %s returned\n", request.channel.c_str());
        std::fflush(stdout);
        return exitSuccess;
    default:
        std::fprintf(stderr, "pellandra: the receiver on %s ended without an instruction: %s\n",
                     request.channel.c_str(), PellandraMessage_GetResultText(result));
        return exitFailure;
    }
}

} // namespace pellandra::command
