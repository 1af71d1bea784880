#include "PellandraIPC/KeptConnections.h"

#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace pellandra {
namespace {

bool sameTarget(const ConnectionTarget &one, const ConnectionTarget &other) noexcept {
    return one.claim.serial == other.claim.serial &&
           one.claim.process.id == other.claim.process.id &&
           one.claim.process.started == other.claim.process.started &&
           one.endpoint.device == other.endpoint.device && one.endpoint.node == other.endpoint.node;
}

// The kept connections, the least recently used first. A connection taken
// out for a send is not here until it is kept again, so the transport's
// threads, which close connections whose peer went, never meet one in use.
// Made once and never destroyed: those threads may still call in while the
// process ends.
class KeptConnections {
  public:
    std::optional<PushConnection> take(std::string_view channel, const ConnectionTarget &target) {
        std::optional<PushConnection> found;
        std::optional<PushConnection> outdated;
        {
            const std::lock_guard guard(mutex_);
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->channel == channel) {
                    (sameTarget(entry->target, target) ? found : outdated) =
                        std::move(entry->connection);
                    entries_.erase(entry);
                    break;
                }
            }
        }
        // Closed here, outside the guard: closing waits for the transport.
        outdated.reset();
        return found;
    }

    void keep(std::string_view channel, const ConnectionTarget &target, PushConnection connection) {
        std::optional<PushConnection> evicted;
        try {
            std::string name(channel);
            const std::lock_guard guard(mutex_);
            // Room first: nothing that may fail comes after the move, and no
            // connection closes under the guard, which the transport's
            // threads take while a close waits for them.
            entries_.reserve(keptConnectionLimit);
            if (entries_.size() >= keptConnectionLimit) {
                evicted = std::move(entries_.front().connection);
                entries_.erase(entries_.begin());
            }
            entries_.push_back(Entry{std::move(name), target, std::move(connection)});
        } catch (const std::bad_alloc &) {
            // Not kept: the connection closes as it goes.
        }
    }

    // A pipe of a kept socket closed: a connection that waits to be used
    // again is closed, since it reaches nobody now. One taken out for a send
    // learns it from that send.
    void pipeLost(int socketId) noexcept {
        std::optional<PushConnection> gone;
        {
            const std::lock_guard guard(mutex_);
            for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
                if (entry->connection.socketId() == socketId) {
                    gone = std::move(entry->connection);
                    entries_.erase(entry);
                    break;
                }
            }
        }
        if (gone) {
            closeLater(std::move(*gone).takeSocket());
        }
    }

    int socketOf(std::string_view channel) {
        const std::lock_guard guard(mutex_);
        for (const Entry &entry : entries_) {
            if (entry.channel == channel) {
                return entry.connection.socketId();
            }
        }
        return -1;
    }

    const PipeLossWatch *watch() const noexcept { return &watch_; }

  private:
    struct Entry {
        std::string channel;
        ConnectionTarget target;
        PushConnection connection;
    };

    static void tellLost(void *context, int socketId) {
        static_cast<KeptConnections *>(context)->pipeLost(socketId);
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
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
