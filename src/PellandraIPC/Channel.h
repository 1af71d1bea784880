// What a sender and a receiver share about a channel: which names can be
// used (ChannelName.h), the names derived from one, and the refusal line.
#pragma once

#include "PellandraIPC/ChannelName.h"
#include "Tool/NamedLock.h"

#include <cstdint>

namespace pellandra {

// What both sides derive from a channel name: the endpoint address and the
// names of the three locks.
struct ChannelNames {
    WideText existLock;
    WideText readyLock;
    WideText senderLock;
    EndpointAddress endpoint;
};

ChannelNames nameChannel(const char *channel);

// Whether a receiver holds the channel's exist lock. A probe that takes it
// gives it back at once, so that a receiver can take it later; one whose
// owner died holding it holds it no more.
bool receiverHoldsChannel(const ChannelNames &names);

// The warning line of a refused name; `who` is "To:" or "Receiver:".
void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who);

} // namespace pellandra
