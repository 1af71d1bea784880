// A message bus of the bench's own: Debian's dbus-daemon with a configuration
// written into a folder of the run, a session-type bus listening on a socket
// in that folder, without activation, so that no bus of the user or of the
// system is touched. It is ended with the object.
#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <memory>
#include <string>

namespace pellandra::bench {

class PrivateBus {
  public:
    // Starts the daemon in `folder` and waits for its socket; problem() says
    // why when it did not come up.
    explicit PrivateBus(const std::filesystem::path &folder);
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    bool running() const { return problem_.empty(); }
    const std::string &problem() const { return problem_; }
    // The address for libdbus and `dbus-send --bus=`.
    const std::string &address() const { return address_; }
    int pid() const { return daemon_ ? daemon_->pid() : -1; }

  private:
    std::unique_ptr<test::ChildProcess> daemon_;
    std::string address_;
    std::string problem_;
};

} // namespace pellandra::bench
