// The push connections that a process keeps from one send to the next, one
// per channel, toward receivers that write receipts.
//
// A kept connection is reused only while it reaches the receiver it was made
// for: the same claim (its serial and its process, as the receipt board
// announces them) and the same endpoint file. The sender lock keeps a second
// envelope of ours off the channel until the first one's verdict is known, so
// at most one envelope of ours is in flight on a kept connection, and its
// fate is told by its receipt, not by the transport.
#pragma once

#include "PellandraIPC/Receipts.h"
#include "PellandraIPC/Transport.h"
#include "platform/platform.h"

#include <optional>
#include <string_view>

namespace pellandra {

// The receiver that a kept connection reaches.
struct ConnectionTarget {
    AnnouncedClaim claim;
    platform::LocalEndpointMark endpoint;
};

// How many connections a process keeps at most; the least recently used is
// closed first.
inline constexpr std::size_t keptConnectionLimit = 8;

// Takes the channel's kept connection out for a send, when it reaches the
// target; a kept one that reaches another receiver is closed. Nothing when
// none is kept for the target.
std::optional<PushConnection> takeKeptConnection(std::string_view channel,
                                                 const ConnectionTarget &target);

// A new connection to the address whose pipes are watched, so that one whose
// peer went is closed while it waits to be used again.
PushConnection connectForKeeping(const char *address);

// Keeps a connection made by connectForKeeping, after a send that it took
// whole, for the channel's next send to the same target. A connection that
// cannot be kept is closed.
void keepConnection(std::string_view channel, const ConnectionTarget &target,
                    PushConnection connection);

// The transport's id of the socket kept for the channel now, or -1: what
// tells one kept connection from the next.
int keptConnectionSocket(std::string_view channel);

} // namespace pellandra
