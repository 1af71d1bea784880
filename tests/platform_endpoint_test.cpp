// The guard of the transport's local endpoints: a listener restricted to the
// current user before it starts (socket file permissions on POSIX, the named
// pipe's DACL on Windows), and the check that a connection's peer runs as the
// current user, which the transport asks of the platform with what it tells
// of the peer.
#include "PellandraIPC/Transport.h"
#include "platform/platform.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <nng/nng.h>
#include <nng/protocol/pipeline0/pull.h>
#include <nng/protocol/pipeline0/push.h>

#include <filesystem>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using pellandra::pipePeerIsCurrentUser;
using pellandra::restrictListenerToCurrentUser;
using pellandra::platform::LocalPeer;
using pellandra::platform::localPeerIsCurrentUser;

// A pull socket with a listener on a fresh local endpoint, and a push socket.
class LocalEndpoint : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        path_ = "/tmp/pellandra-endpoint-" + std::to_string(pellandra::test::currentProcessId()) +
                "-" + std::to_string(counter++) + ".ipc";
        address_ = "ipc://" + path_;
        ASSERT_EQ(nng_pull0_open(&pull_), 0);
        ASSERT_EQ(nng_push0_open(&push_), 0);
        ASSERT_EQ(nng_listener_create(&listener_, pull_, address_.c_str()), 0);
    }
    void TearDown() override {
        nng_close(push_);
        nng_close(pull_);
    }

    std::string path_;
    std::string address_;
    nng_socket pull_{};
    nng_socket push_{};
    nng_listener listener_{};
};

TEST_F(LocalEndpoint, ARestrictedListenerTakesTheUsersOwnConnections) {
    ASSERT_TRUE(
        restrictListenerToCurrentUser(static_cast<std::uint32_t>(nng_listener_id(listener_))));
    ASSERT_EQ(nng_listener_start(listener_, 0), 0);
#ifndef _WIN32
    // Connecting needs write permission on the socket file: the owner's alone.
    const auto permissions = std::filesystem::status(path_).permissions();
    EXPECT_EQ(permissions,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    ASSERT_EQ(nng_dial(push_, address_.c_str(), nullptr, 0), 0);
    char text[] = "mine";
    ASSERT_EQ(nng_send(push_, text, sizeof text, 0), 0);
    nng_msg *message = nullptr;
    ASSERT_EQ(nng_recvmsg(pull_, &message, 0), 0);
    const nng_pipe pipe = nng_msg_get_pipe(message);
    EXPECT_TRUE(pipePeerIsCurrentUser(static_cast<std::uint32_t>(nng_pipe_id(pipe))));
    nng_msg_free(message);
}

// The sender's side of the check: the listening process (the pipe server
// on Windows) is this one, so its pipe joins and takes a message.
TEST_F(LocalEndpoint, ASendersConnectionAdmitsAListenerOfItsOwnUser) {
    ASSERT_TRUE(
        restrictListenerToCurrentUser(static_cast<std::uint32_t>(nng_listener_id(listener_))));
    ASSERT_EQ(nng_listener_start(listener_, 0), 0);
    pellandra::PushConnection connection(address_.c_str());
    ASSERT_EQ(connection.failure(), pellandra::PushConnection::Failure::None);
    ASSERT_EQ(connection.waitUntilWritable(60000), pellandra::PushConnection::Readiness::Writable);
    EXPECT_EQ(connection.listenerRefusal(), nullptr);
    const std::string bytes = "mine";
    const pellandra::TransportMessage message =
        pellandra::PushConnection::copyToMessage(std::string_view(bytes.c_str(), bytes.size() + 1));
    ASSERT_TRUE(message);
    const pellandra::SendAttempt attempt = connection.trySend(message, bytes.size() + 1);
    EXPECT_FALSE(attempt.listenerRefused);
    EXPECT_EQ(attempt.sent, static_cast<int>(bytes.size() + 1));
    nng_msg *received = nullptr;
    ASSERT_EQ(nng_recvmsg(pull_, &received, 0), 0);
    EXPECT_STREQ(static_cast<const char *>(nng_msg_body(received)), "mine");
    nng_msg_free(received);
}

TEST_F(LocalEndpoint, WhatCannotBeToldOrSetIsRefused) {
    // A started listener takes no restriction any more: its caller learns it.
    ASSERT_EQ(nng_listener_start(listener_, 0), 0);
    EXPECT_FALSE(
        restrictListenerToCurrentUser(static_cast<std::uint32_t>(nng_listener_id(listener_))));
    // Neither a listener nor a pipe that does not exist.
    EXPECT_FALSE(restrictListenerToCurrentUser(0));
    EXPECT_FALSE(pipePeerIsCurrentUser(0));
}

TEST(LocalPeer, OnlyWhatTheSystemTrustsAdmitsAPeer) {
    const auto ownProcess = static_cast<std::uint64_t>(pellandra::test::currentProcessId());
    EXPECT_FALSE(localPeerIsCurrentUser(LocalPeer{})) << "nothing told";
#ifndef _WIN32
    const auto ownAccount = static_cast<std::uint64_t>(geteuid());
    EXPECT_TRUE(localPeerIsCurrentUser(LocalPeer{ownAccount, ownProcess}));
    EXPECT_TRUE(localPeerIsCurrentUser(LocalPeer{ownAccount, std::nullopt}));
    // The account decides: a process number alone may name another process by now.
    EXPECT_FALSE(localPeerIsCurrentUser(LocalPeer{ownAccount + 1, ownProcess}));
    EXPECT_FALSE(localPeerIsCurrentUser(LocalPeer{std::nullopt, ownProcess}));
#else
    EXPECT_TRUE(localPeerIsCurrentUser(LocalPeer{std::nullopt, ownProcess}));
    // No process has these numbers: the system has no user to tell.
    EXPECT_FALSE(localPeerIsCurrentUser(LocalPeer{std::nullopt, 0xFFFFFFF0u}));
    EXPECT_FALSE(localPeerIsCurrentUser(LocalPeer{std::nullopt, ownProcess + (1ull << 32)}));
#endif
}

} // namespace
