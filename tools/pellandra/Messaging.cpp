// The send and receive subcommands: a host's use of the two exported functions.
#include "Commands.h"

#include <PellandraIPC.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace pellandra::command {

namespace {

// The longest time value text: a 64-bit count in hexadecimal.
constexpr unsigned timeValueCapacity = 17;

// The four TimeValue pieces as the record carries them (at most 3, 4, 4 and 5
// characters); only their concatenation matters to the receiver.
struct TimeValuePieces {
    std::string first, second, third, fourth;
};

std::optional<TimeValuePieces> currentTimeValue() {
    std::array<char, timeValueCapacity> buffer{};
    const unsigned length = PellandraMessage_GetTimeValue(buffer.data(), buffer.size());
    if (length == 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    const std::string text(buffer.data(), length);
    return TimeValuePieces{text.substr(0, 3), text.substr(std::min<std::size_t>(3, length), 4),
                           text.substr(std::min<std::size_t>(7, length), 4),
                           text.substr(std::min<std::size_t>(11, length))};
}

// The final function has no parameters, so the channel it reports on is kept here.
std::string receivingChannel;

void reportSuicideInstruction() {
    std::printf("pellandra: suicide instruction received on %s\n", receivingChannel.c_str());
    std::fflush(stdout);
}

} // namespace

int runSend(const SendRequest &request) {
    std::optional<TimeValuePieces> timeValue = currentTimeValue();
    if (!timeValue) {
        std::fprintf(stderr, "pellandra: the library gave no time value to stamp the message\n");
        return exitFailure;
    }

    // The record holds mutable texts; these copies own them for the call.
    std::string from = request.from;
    std::string to = request.to;
    std::string instruction = request.instruction;
    std::string message = request.message;
    std::array<char, PELLANDRA_HASH_VALUE_LENGTH + 1> hashValue{};
    PellandraMessage record{};
    record.From = from.data();
    record.To = to.data();
    record.Instruction = instruction.data();
    record.Message = message.data();
    record.TimeValue1 = timeValue->first.data();
    record.TimeValue2 = timeValue->second.data();
    record.TimeValue3 = timeValue->third.data();
    record.TimeValue4 = timeValue->fourth.data();
    record.HashValue = hashValue.data();

    if (PellandraMessage_ComputeHashValue(&record, hashValue.data(), hashValue.size()) != 1) {
        std::fprintf(stderr,
                     "pellandra: no usable secret is available to sign the message (see "
                     "$PELLANDRA_SECRET_FILE, or make one with 'pellandra secret generate')\n");
        return exitFailure;
    }

    if (PellandraMessage_SendMessage(&record) != 1) {
        std::fprintf(stderr,
                     "pellandra: the message was not delivered to channel %s; the diagnostic "
                     "log (enabled by ZOVPellandra.ini) tells why\n",
                     request.to.c_str());
        return exitFailure;
    }
    return exitSuccess;
}

int runReceive(const ReceiveRequest &request) {
    receivingChannel = request.channel;
    // In exit mode the suicide instruction ends the process inside this call.
    PellandraMessage_Receiver(request.channel.c_str(),
                              request.exitMode ? nullptr : &reportSuicideInstruction);
    std::printf("pellandra: receiver on %s returned\n", request.channel.c_str());
    std::fflush(stdout);
    return exitSuccess;
}

} // namespace pellandra::command
