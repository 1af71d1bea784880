// The subcommands of the pellandra command. Each returns the process's exit
// status: 0 on success, 1 when the operation failed (a line on standard error
// says why). Usage errors (status 2) are the parser's affair, in main.cpp.
#pragma once

#include <optional>
#include <string>

namespace pellandra::command {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;

struct SendRequest {
    std::string to;
    std::string from = "pellandra";
    std::string instruction;
    std::string message;
};

struct ReceiveRequest {
    std::string channel;
    bool exitMode = false; // no final function: the suicide instruction ends the process
};

struct SecretRequest {
    std::optional<std::string> path; // the default location when absent
    bool force = false;
};

int runSend(const SendRequest &request);
int runReceive(const ReceiveRequest &request);
int runSecretGenerate(const SecretRequest &request);

} // namespace pellandra::command
