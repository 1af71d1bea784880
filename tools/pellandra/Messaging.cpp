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
    sayOut("suicide instruction received on " + receivingChannel);
}

// Ends the process with exitTimeout once the time is up, unless the process has
// ended before. It never sends anything: an instruction could reach the
// receiver of another process on the same channel.
void startWatchdog(const std::string &channel, double seconds) {
    std::thread([channel, seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        char secondsText[32] = {};
        std::snprintf(secondsText, sizeof secondsText, "%g", seconds);
        sayError("no instruction ended the receiver on " + channel + " within " + secondsText +
                 " seconds");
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

    std::string timeValueText() const {
        return timeValue_.first + timeValue_.second + timeValue_.third + timeValue_.fourth;
    }

  private:
    TimeValuePieces timeValue_;
    std::array<char, PELLANDRA_HASH_VALUE_BUFFER_SIZE> hashValue_{};
    PellandraMessage record_;
};

// A send that waited so long for its turn that its time value went stale is
// stamped and sent again, a few times at most.
constexpr int sendAttempts = 3;

// The instruction as people name it.
std::string instructionName(const std::string &instruction) {
    if (instruction == PELLANDRA_INSTRUCTION_SLEEP) {
        return "the sleep instruction";
    }
    if (instruction == PELLANDRA_INSTRUCTION_SUICIDE) {
        return "the suicide instruction";
    }
    return "the instruction '" + instruction + "'";
}

// How a send that the receiver took ends the command: the receiver's verdict
// in words, on standard output when it took the message and on standard error
// with the way out when it refused it.
int reportVerdict(const SendRequest &request, const StampedMessage &message, int verdict) {
    const std::string receiver = "the receiver on " + request.to;
    switch (verdict) {
    case PELLANDRA_RESULT_ACTED_ON:
        sayOut("acted on: " + receiver + " took " + instructionName(request.instruction) +
               " and acts on it");
        return exitSuccess;
    case PELLANDRA_RESULT_RECEIVED_NOT_ACTED:
        sayOut("received, not acted on: another instruction: " + receiver + " logged " +
               instructionName(request.instruction) +
               " and dropped it (it acts on the sleep and suicide instructions only)");
        return exitSuccess;
    case PELLANDRA_RESULT_DELIVERED:
        sayOut("delivered: " + receiver +
               " has the message but gives no receipts (an older build, or "
               "PELLANDRA_IGNORE_RECEIPTS=1 here), so whether it acts on it is not "
               "known");
        return exitSuccess;
    case PELLANDRA_RESULT_REFUSED_DIGEST:
        sayError("refused: digest mismatch: " + receiver +
                 " dropped the message because its signature does not match; do both "
                 "sides use the same secret? see `pellandra secret check`");
        return exitFailure;
    case PELLANDRA_RESULT_REFUSED_STALE:
        sayError("refused: stale time value: " + receiver + " found the time value " +
                 message.timeValueText() +
                 " of the message not within 2 seconds before its own clock; do both "
                 "sides read the same clock? sending again stamps the message anew");
        return exitFailure;
    case PELLANDRA_RESULT_REFUSED_UNREADABLE:
        sayError("refused: unreadable: " + receiver +
                 " could not read the message (the diagnostic log, enabled by "
                 "ZOVPellandra.ini, tells more)");
        return exitFailure;
    default:
        // A library newer than the command may judge in ways it does not know:
        // it cannot tell that the receiver acts on the message.
        sayError(receiver + " took the message with a verdict this command does not know: " +
                 PellandraMessage_GetResultText(verdict) + " (result " + std::to_string(verdict) +
                 ")");
        return exitFailure;
    }
}

// After the suicide instruction: whether the receiver let go of its channel
// within the time given.
int waitUntilGone(const SendRequest &request, unsigned seconds) {
    const std::string receiver = "the receiver on " + request.to;
    if (PellandraMessage_WaitUntilReceiverGone(request.to.c_str(), seconds * 1000u) == 1) {
        sayOut(receiver + " is gone");
        return exitSuccess;
    }
    const int result = PellandraMessage_GetLastResult();
    if (result == PELLANDRA_RESULT_RECEIVER_STILL_THERE) {
        sayError(receiver + " still holds the channel after " + std::to_string(seconds) +
                 (seconds == 1 ? " second" : " seconds") +
                 " (its host lives on after the instruction, or takes longer "
                 "to end)");
        return exitTimeout;
    }
    sayError("cannot tell whether " + receiver +
             " is gone: " + lastReason(PELLANDRA_RESULT_RECEIVER_GONE));
    return exitFailure;
}

} // namespace

int runSend(const SendRequest &request) {
    if (std::optional<std::string> problem = commandChannelProblem(request.to)) {
        sayError("--to: " + *problem);
        return exitUsage;
    }
    if (std::optional<std::string> problem = envelopeTextProblem(request)) {
        sayError(*problem);
        return exitUsage;
    }
    // Signed and sent with its quotes escaped; told by the texts as typed.
    const SendRequest sent = asSent(request);
    for (int attempt = 1;; ++attempt) {
        std::optional<TimeValuePieces> timeValue = currentTimeValue();
        if (!timeValue) {
            sayError("the library gave no time value to stamp the message: " +
                     lastReason(PELLANDRA_RESULT_SUCCESS));
            return exitFailure;
        }
        if (std::optional<std::string> problem = envelopeSizeProblem(sent, timeValue->length())) {
            sayError(*problem);
            return exitUsage;
        }
        StampedMessage message(sent, std::move(*timeValue));
        if (!message.sign()) {
            sayError("cannot sign the message: " +
                     secretProblemLine(PellandraMessage_GetLastResult()));
            return exitFailure;
        }
        if (PellandraMessage_SendMessage(&message.record()) == 1) {
            const int status = reportVerdict(request, message, PellandraMessage_GetLastResult());
            if (status != exitSuccess || !request.waitGoneSeconds) {
                return status;
            }
            return waitUntilGone(request, *request.waitGoneSeconds);
        }
        const int result = PellandraMessage_GetLastResult();
        if (result == PELLANDRA_RESULT_NOT_RECEIVED) {
            sayError("not received: the receiver on " + request.to +
                     " ended, or did not take the message while it was fresh; it never "
                     "acts on it now, so sending again is safe");
            return exitFailure;
        }
        if (result == PELLANDRA_RESULT_ENVELOPE_UNREADABLE) {
            // The command's own check above lets no such text through; a
            // library with a stricter reader may still refuse one.
            sayError(std::string("the library refused the message before sending it: ") +
                     PellandraMessage_GetResultText(result) +
                     " (the diagnostic log, enabled by ZOVPellandra.ini, names the text)");
            return exitUsage;
        }
        if (result != PELLANDRA_RESULT_ENVELOPE_STALE || attempt == sendAttempts) {
            sayError("the message was not delivered to channel " + request.to + ": " +
                     lastReason(PELLANDRA_RESULT_DELIVERED) +
                     " (the diagnostic log, enabled by ZOVPellandra.ini, tells more)");
            return exitFailure;
        }
    }
}

int runReceive(const ReceiveRequest &request) {
    // Refused here as for a send: the receiver would give up on it in the
    // library, which tells only its log.
    if (std::optional<std::string> problem = commandChannelProblem(request.channel)) {
        sayError("CHANNEL: " + *problem);
        return exitUsage;
    }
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
        sayOut("receiver on " + request.channel + " returned");
        return exitSuccess;
    default:
        sayError("the receiver on " + request.channel +
                 " ended without an instruction: " + PellandraMessage_GetResultText(result));
        return exitFailure;
    }
}

} // namespace pellandra::command
