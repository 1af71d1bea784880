// The status subcommand: what stands on a channel, seen as a sender sees it
// before it sends. It probes the receiver's locks as a sender does, giving a
// take back at once, looks at the endpoint with a connection that sends
// nothing, and reads the receipt board; it sends no envelope and holds
// nothing beyond a probe.
#include "Commands.h"
#include "JsonOutput.h"

#include "PellandraIPC/Channel.h"
#include "PellandraIPC/Receipts.h"
#include "PellandraIPC/Transport.h"
#include "Tool/NamedLock.h"
#include "platform/platform.h"

#include <optional>
#include <string>
#include <string_view>

namespace pellandra::command {

namespace {

enum class ReadyProbe { Waiting, NotWaiting, Unavailable };

// The ready lock, probed once as a sender does: held means the receiver
// waits in its receive; a take is given back at once.
ReadyProbe probeReadyLock(const ChannelNames &names, std::string &reason) {
    LockAttempt attempt = takeLock(names.readyLock, 0);
    if (attempt.handle) {
        attempt.handle->release();
        return ReadyProbe::NotWaiting;
    }
    switch (attempt.failure) {
    case LockFailure::TimedOut:
        return ReadyProbe::Waiting;
    case LockFailure::Unavailable:
        reason = attempt.reason;
        return ReadyProbe::Unavailable;
    case LockFailure::None:
    case LockFailure::Abandoned:
        break;
    }
    return ReadyProbe::NotWaiting;
}

// The user's private endpoint of the channel, as a look found it.
struct PrivateEndpoint {
    std::string address; // empty when it cannot be had; `problem` says why
    std::string path;
    std::string problem;
    platform::LocalEndpointLook look;
};

PrivateEndpoint lookAtPrivateEndpoint(const std::string &channel) {
    PrivateEndpoint endpoint;
    if (std::optional<std::string> address =
            privateEndpointAddress(channel.c_str(), endpoint.problem)) {
        endpoint.address = *address;
        endpoint.path = std::string(pathOf(endpoint.address));
        endpoint.look = platform::lookAtLocalEndpoint(endpoint.path);
    }
    return endpoint;
}

std::string privateEndpointJson(const PrivateEndpoint &endpoint) {
    JsonObject json;
    if (endpoint.address.empty()) {
        return json.text("problem", endpoint.problem).json();
    }
    return json.text("address", endpoint.address)
        .text("path", endpoint.path)
        .flag("present", endpoint.look.present)
        .flag("listening", endpoint.look.answers)
        .json();
}

} // namespace

int runStatus(const StatusRequest &request) {
    if (std::optional<std::string> problem = commandChannelProblem(request.channel)) {
        sayError("CHANNEL: " + *problem);
        return exitUsage;
    }
    const std::string &channel = request.channel;
    const ChannelNames names = nameChannel(channel.c_str());

    // The exist lock first, as a sender takes it first: a probe that finds
    // it free gives the take back at once.
    LockAttempt exist = takeLock(names.existLock, 0);
    std::string lockProblem;
    bool holds = false;
    if (exist.handle) {
        exist.handle->release();
    } else if (exist.failure == LockFailure::TimedOut) {
        holds = true;
    } else if (exist.failure == LockFailure::Unavailable) {
        lockProblem = exist.reason;
    }
    std::string readyReason;
    const ReadyProbe ready = holds ? probeReadyLock(names, readyReason) : ReadyProbe::NotWaiting;
    if (ready == ReadyProbe::Unavailable && lockProblem.empty()) {
        lockProblem = readyReason;
    }

    const std::string endpointPath(pathOf(names.endpoint.text));
    const platform::LocalEndpointLook endpoint = platform::lookAtLocalEndpoint(endpointPath);
    const PrivateEndpoint privately = lookAtPrivateEndpoint(channel);

    std::string boardReason;
    std::optional<AnnouncedClaim> claim;
    if (std::optional<ReceiptBoard> board = ReceiptBoard::open(channel.c_str(), boardReason)) {
        claim = board->announcedClaim();
    }
    const std::optional<bool> processRuns =
        claim ? std::optional<bool>(platform::processStillRuns(claim->process)) : std::nullopt;

    // An announcement outlives a receiver that was killed: only one of a
    // process that still runs is a receiver's.
    const bool announces = claim && processRuns == true;
    const bool waiting = ready == ReadyProbe::Waiting;
    // A sender of this build connects to the private endpoint that the
    // claim announces, and to the shared one only for a receiver that
    // announces none.
    const bool announcesPrivate = announces && claim->servesPrivate;
    const bool usable = holds && (announcesPrivate ? privately.look.answers : endpoint.answers);

    if (request.json) {
        platform::writeStandardText(
            platform::StandardStream::Output,
            JsonObject()
                    .text("channel", channel)
                    .flag("receiverHoldsChannel", holds)
                    .flag("receiverWaiting", waiting)
                    .optionalText("lockProblem", lockProblem.empty()
                                                     ? std::nullopt
                                                     : std::optional<std::string>(lockProblem))
                    .raw("endpoint",
                         JsonObject()
                             .text("address", names.endpoint.text)
                             .text("path", endpointPath)
                             .flag("present", endpoint.present)
                             .flag("isEndpoint", endpoint.isEndpoint)
                             .optionalNumber("ownerId",
                                             endpoint.ownerId
                                                 ? std::optional<std::int64_t>(
                                                       static_cast<std::int64_t>(*endpoint.ownerId))
                                                 : std::nullopt)
                             .optionalText("ownerName",
                                           endpoint.ownerName.empty()
                                               ? std::nullopt
                                               : std::optional<std::string>(endpoint.ownerName))
                             .flag("listening", endpoint.answers)
                             .json())
                    .raw("privateEndpoint", privateEndpointJson(privately))
                    .flag("announcesReceipts", announces)
                    .flag("announcesPrivateEndpoint", announcesPrivate)
                    .optionalNumber("receiverProcessId",
                                    claim ? std::optional<std::int64_t>(claim->process.id)
                                          : std::nullopt)
                    .optionalFlag("receiverProcessRuns", processRuns)
                    .flag("reachable", usable)
                    .json() +
                "\n");
        return usable ? exitSuccess : exitFailure;
    }

    const std::string on = " on " + channel;
    if (!lockProblem.empty()) {
        sayOut("the locks of the channel cannot be had: " + lockProblem +
               " (see 'pellandra doctor')");
    } else if (!holds) {
        sayOut("no receiver holds the channel" + on);
    } else {
        sayOut("a receiver holds the channel" + on +
               (waiting ? " and waits for a message"
                        : " and is not waiting now (busy with a message, or its host called "
                          "no receive since its last)"));
    }
    if (!endpoint.present) {
        sayOut("endpoint " + endpointPath + ": nothing there");
    } else {
        // Windows numbers no account; a pipe tells its owner's name alone.
        std::string owner;
        if (endpoint.ownerId) {
            owner = ", owner " +
                    (endpoint.ownerName.empty() ? std::string("uid") : endpoint.ownerName) + " (" +
                    std::to_string(*endpoint.ownerId) + ")";
        } else if (!endpoint.ownerName.empty()) {
            owner = ", owner " + endpoint.ownerName;
        }
        sayOut("endpoint " + endpointPath + owner +
               (!endpoint.isEndpoint ? ": not an endpoint (a file or folder in its place: no "
                                       "receiver can bind it until it is removed; one of this "
                                       "build serves on its private endpoint meanwhile)"
                : endpoint.answers   ? ": a listener takes connections"
                                     : ": nobody listens (left behind by a receiver that "
                                       "ended; the next receiver replaces it)"));
    }
    if (privately.address.empty()) {
        sayOut("private endpoint: cannot be had: " + privately.problem);
    } else {
        sayOut("private endpoint " + privately.path +
               (privately.look.answers   ? ": a listener takes connections"
                : privately.look.present ? ": nobody listens"
                                         : ": nothing there"));
    }
    if (claim) {
        sayOut("the receiver announces receipts; its process is " +
               std::to_string(claim->process.id) +
               (processRuns == true ? "" : ", which has ended") +
               (announcesPrivate ? "; senders of this build connect to its private endpoint" : ""));
    } else {
        sayOut(std::string("no receiver announces receipts") +
               (holds ? " (an older build, or PELLANDRA_IGNORE_RECEIPTS=1 there); its process "
                        "cannot be told"
                      : "") +
               (boardReason.empty() ? "" : ": the receipt board cannot be had: " + boardReason));
    }
    return usable ? exitSuccess : exitFailure;
}

} // namespace pellandra::command
