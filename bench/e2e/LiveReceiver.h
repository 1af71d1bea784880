// A receiver of our library on a channel of its own, up for a section of the
// run: started, waited for until it receives, and ended with the sleep
// instruction.
#pragma once

#include "Runner.h"

#include <chrono>
#include <memory>
#include <string>

namespace pellandra::bench {

class LiveReceiver {
  public:
    // Starts it on `channel` and waits until it binds, then `settle` more, so
    // that it is in its receive call.
    LiveReceiver(Workspace &workspace, const std::string &channel,
                 std::chrono::milliseconds settle);
    // Ends it, when stop() did not.
    ~LiveReceiver();
    LiveReceiver(const LiveReceiver &) = delete;
    LiveReceiver &operator=(const LiveReceiver &) = delete;

    bool up() const { return up_; }
    const std::string &channel() const { return channel_; }
    int pid() const { return process_->pid(); }

    // Sends it the sleep instruction and waits for it to return.
    void stop();

  private:
    Workspace &workspace_;
    std::string channel_;
    EndpointFile endpoint_;
    std::unique_ptr<Peer> process_;
    bool up_ = false;
    bool stopped_ = false;
};

} // namespace pellandra::bench
