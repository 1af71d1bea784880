// A raw nanomsg PUSH peer of the test, as any peer that speaks the
// transport without the library: it connects to a channel's endpoint and
// pushes whatever bytes it is given.
#pragma once

#include <gtest/gtest.h>

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <string>

namespace pellandra::test {

// A push socket of the test, connected to the receiver's endpoint.
class RawPush {
  public:
    explicit RawPush(const std::string &channel) : socket_(nn_socket(AF_SP, NN_PUSH)) {
        EXPECT_GE(socket_, 0);
        const std::string address = "ipc:///tmp/" + channel + ".ipc";
        EXPECT_GE(nn_connect(socket_, address.c_str()), 0);
        int timeout = 10000;
        nn_setsockopt(socket_, NN_SOL_SOCKET, NN_SNDTIMEO, &timeout, sizeof timeout);
    }
    ~RawPush() { nn_close(socket_); }
    RawPush(const RawPush &) = delete;
    RawPush &operator=(const RawPush &) = delete;

    bool push(const std::string &bytes) {
        return nn_send(socket_, bytes.data(), bytes.size(), 0) == static_cast<int>(bytes.size());
    }

  private:
    int socket_;
};

} // namespace pellandra::test
