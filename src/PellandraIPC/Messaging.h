// The sender and the receiver of a channel, behind the two exported functions.
//
// A sender and a receiver meet through three user-scoped named locks: the
// receiver holds the exist lock while its claim on the channel lives and the
// ready lock while it waits in its receive call; the sender lock keeps a
// second sender of the channel out until the first one has finished.
#pragma once

#include "PellandraIPC.h"

#include <cstdint>

namespace pellandra {

// Delivers one message; the PELLANDRA_RESULT_ constant of how it ended.
int sendMessage(const PellandraMessage *message);

// Whether a send's result says that the receiver has the envelope: the
// transport took it whole, or the receiver took it and gave its verdict.
bool tookTheEnvelope(int sendResult) noexcept;

// Receives on the channel until an instruction ends the call; the
// PELLANDRA_RESULT_ constant of how it ended. Ends the process in the exit mode.
int runReceiver(const char *channelName, PellandraFinalFunction finalFunction);

// Waits at most `milliseconds` until no receiver holds the channel; the
// PELLANDRA_RESULT_ constant of how the wait ended.
int waitUntilReceiverGone(const char *channel, std::uint32_t milliseconds);

} // namespace pellandra
