#include "PellandraIPC/KeptConnections.h"

#include "Tool/RecentlyUsed.h"

#include <new>
#include <string>
#include <utility>

namespace pellandra {
namespace {

bool sameTarget(const ConnectionTarget &one, const ConnectionTarget &other) noexcept {
    return one.claim.serial == other.claim.serial &&
           one.claim.process.id == other.claim.process.id &&
           one.claim.process.started == other.claim.process.started &&
           one.endpoint.device == other.endpoint.device && one.endpoint.node == other.endpoint.node;
}

// The kept connections by channel. A connection taken out for a send is not
// here until it is kept again, so the transport's threads, which close
// connections whose peer went, never meet one in use. Made once and never
// destroyed: those threads may still call in while the process ends.
class KeptConnections {
  public:
    std::optional<PushConnection> take(std::string_view channel, const ConnectionTarget &target) {
        std::optional<Kept> kept = entries_.take(channel);
        if (!kept || !sameTarget(kept->target, target)) {
            // An outdated one closes here, outside the cache's mutex: closing
            // waits for the transport, whose threads call in.
            return std::nullopt;
        }
        return std::move(kept->connection);
    }

    void keep(std::string_view channel, const ConnectionTarget &target, PushConnection connection) {
        try {
            // The connection that leaves closes after the cache's mutex.
            entries_.keep(std::string(channel), Kept{target, std::move(connection)});
        } catch (const std::bad_alloc &) {
            // Not kept: the connection closes as it goes.
        }
    }

    // A pipe of a kept socket closed: a connection that waits to be used
    // again is closed, since it reaches nobody now. One taken out for a send
    // learns it from that send.
    void pipeLost(int socketId) noexcept {
        std::optional<Kept> gone = entries_.takeIf(
            [socketId](const Kept &kept) { return kept.connection.socketId() == socketId; });
        if (gone) {
            closeLater(std::move(gone->connection).takeSocket());
        }
    }

    int socketOf(std::string_view channel) {
        return entries_.read(channel, [](const Kept &kept) { return kept.connection.socketId(); })
            .value_or(-1);
    }

    const PipeLossWatch *watch() const noexcept { return &watch_; }

  private:
    struct Kept {
        ConnectionTarget target;
        PushConnection connection;
    };

    static void tellLost(void *context, int socketId) {
        static_cast<KeptConnections *>(context)->pipeLost(socketId);
    }

    RecentlyUsed<std::string, Kept> entries_{keptConnectionLimit};
    const PipeLossWatch watch_{tellLost, this};
};

KeptConnections &keptConnections() {
    static KeptConnections *const connections = new KeptConnections;
    return *connections;
}

} // namespace

std::optional<PushConnection> takeKeptConnection(std::string_view channel,
                                                 const ConnectionTarget &target) {
    return keptConnections().take(channel, target);
}

PushConnection connectForKeeping(const char *address) {
    // A connection is kept only where the thread that closes lost ones runs.
    const PipeLossWatch *watch = prepareToCloseLater() ? keptConnections().watch() : nullptr;
    return PushConnection(address, watch);
}

void keepConnection(std::string_view channel, const ConnectionTarget &target,
                    PushConnection connection) {
    if (connection.failure() == PushConnection::Failure::None && prepareToCloseLater()) {
        keptConnections().keep(channel, target, std::move(connection));
    }
}

int keptConnectionSocket(std::string_view channel) {
    return keptConnections().socketOf(channel);
}

} // namespace pellandra
