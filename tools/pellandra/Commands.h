// The subcommands of the pellandra command. Each returns the process's exit
// status: 0 on success, 1 when the operation failed, 2 for a usage error
// (input that the library would refuse), 3 when a receiver timed out. Every
// failure prints one line on standard error, starting with "pellandra:", that
// says why, names the file concerned and the way out.
#pragma once

#include <optional>
#include <string>

namespace pellandra::command {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitTimeout = 3;

struct SendRequest {
    std::string to;
    std::string from = "pellandra";
    std::string instruction;
    std::string message;
};

struct ReceiveRequest {
    std::string channel;
    bool exitMode = false; // no final function: the suicide instruction ends the process
    std::optional<double> timeoutSeconds; // the command ends with exitTimeout after this long
};

struct SecretRequest {
    std::optional<std::string> path; // the default location when absent
    bool force = false;
};

int runSend(const SendRequest &request);
int runReceive(const ReceiveRequest &request);
int runSecretGenerate(const SecretRequest &request);
int runSecretCheck(const SecretRequest &request);

// Why the library would refuse this channel name, or nothing when it takes it.
std::optional<std::string> channelNameProblem(const std::string &channel);

// Why a send whose four texts and time value have these lengths would be
// refused for the envelope's size, or nothing when it fits.
std::optional<std::string> envelopeSizeProblem(const SendRequest &request,
                                               std::size_t timeValueLength);

// The environment variables that tell where the secret is, as a phrase:
// "PELLANDRA_SECRET_FILE, XDG_CONFIG_HOME or HOME" and the like.
std::string secretPlaceVariables();

// The line that tells why the library has no usable secret (a
// PELLANDRA_RESULT_SECRET_... result) and how to mend it.
std::string secretProblemLine(int result);

} // namespace pellandra::command
