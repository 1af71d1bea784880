/*
 * Keeps one receive role running in a child process: the constructor starts it and waits up to 10
 * s for its endpoint file, and stop() has a second child send the sleep instruction, then waits
 * for both. When the endpoint never appears, up() stays false and the object still owns a process
 * to end.
 */
#include "LiveReceiver.h"

namespace pellandra::bench {

using namespace std::chrono_literals;

LiveReceiver::LiveReceiver(Workspace &workspace, const std::string &channel,
                           std::chrono::milliseconds settle)
    : workspace_(workspace), channel_(channel), endpoint_(channel) {
    process_ = std::make_unique<Peer>(
        std::vector<std::string>{"receive", "--channel", channel_, "--result",
                                 workspace_.newFile("receiver").string()},
        workspace_.quietDirectory(), workspace_.secret());
    // It binds once it holds the exist lock, and takes the ready lock right after.
    up_ = waitFor([&] { return endpoint_.exists(); }, 10s);
    if (up_) {
        sleepFor(settle);
    }
}

LiveReceiver::~LiveReceiver() {
    try {
        stop();
    } catch (const Interrupted &) {
        // The process's owner ends it.
    }
}

void LiveReceiver::stop() {
    if (stopped_) {
        return;
    }
    // Set before anything that can throw, so that after an interrupted stop() the destructor's
    // call returns at once.
    stopped_ = true;
    Peer sleeper({"send", "--channel", channel_, "--count", "0", "--payload", "0", "--tag", "sleep",
                  "--start-at", "0", "--result", workspace_.newFile("sleeper").string(), "--sleep"},
                 workspace_.quietDirectory(), workspace_.secret());
    sleeper.wait(30s);
    process_->wait(10s);
}

} // namespace pellandra::bench
