// What a sender and a receiver share about a channel: which names can be
// used (ChannelName.h), the names derived from one, and the refusal line.
#pragma once

#include "PellandraIPC/ChannelName.h"
#include "Tool/NamedLock.h"

#include <cstdint>
#include <optional>
#include <string>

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

// The key that names the channel's private endpoint on every system: the
// first 16 bytes of the SHA-512 digest of the name's bytes, in lowercase
// hexadecimal. Nothing when memory runs out.
std::optional<std::string> privateEndpointKey(const char *channel);

// The address of the current user's private endpoint of the channel, beside
// the shared one of ChannelNames: only the user's own processes reach it and
// no other account can take it. Nothing, with a few words on why, when it
// cannot be had.
std::optional<std::string> privateEndpointAddress(const char *channel, std::string &why);

// The warning line of a refused name; `who` is "To:" or "Receiver:".
void logChannelRefused(const char *channel, const ChannelRefusal &refusal, const char *who);

} // namespace pellandra
