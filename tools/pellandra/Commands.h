// The subcommands of the pellandra command. Each returns the process's exit
// status: 0 on success, 1 when the operation failed (for a send: the receiver
// did not take the message, or refused it), 2 for a usage error (input that
// the library would refuse), 3 when a wait timed out (a receiver that no
// instruction ended, a receiver that still holds its channel after the suicide
// instruction). Every failure prints one line on standard error, starting with
// "pellandra:", that says why, names the file concerned and the way out.
#pragma once

#include <optional>
#include <string>

namespace pellandra::command {

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitTimeout = 3;

// The longest wait for a receiver to be gone: a day, far beyond any host's
// exit, and well within the library's count of milliseconds.
inline constexpr unsigned maximumWaitGoneSeconds = 24 * 3600;

struct SendRequest {
    std::string to;
    std::string from = "pellandra";
    std::string instruction;
    std::string message;
    // After a suicide instruction that the receiver took, wait this long for
    // it to be gone.
    std::optional<unsigned> waitGoneSeconds;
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

struct DoctorRequest {
    bool json = false; // one JSON object on standard output instead of lines
};

struct StatusRequest {
    std::string channel;
    bool json = false;
};

int runSend(const SendRequest &request);
int runReceive(const ReceiveRequest &request);
int runSecretGenerate(const SecretRequest &request);
int runSecretCheck(const SecretRequest &request);
// Whether logging, the secret and the locks are usable here: 0 when all are,
// 1 otherwise. Changes nothing and writes no log.
int runDoctor(const DoctorRequest &request);
// What stands on a channel: its receiver, the endpoint, the receipts. 0 when
// a receiver holds the channel and listens, 1 otherwise.
int runStatus(const StatusRequest &request);

// Why the library would refuse this channel name, or nothing when it takes it.
std::optional<std::string> channelNameProblem(const std::string &channel);

// Why the command refuses this channel name: the library's refusals, and an
// empty name, which the library takes (an endpoint named by nothing) but no
// person means; nothing when it takes it.
std::optional<std::string> commandChannelProblem(const std::string &channel);

// Why a send whose four texts and time value have these lengths would be
// refused for the envelope's size, or nothing when it fits.
std::optional<std::string> envelopeSizeProblem(const SendRequest &request,
                                               std::size_t timeValueLength);

// How the command writes the texts of a send into the envelope: each double
// quote of --from, the instruction and --message as a backslash and the quote,
// which a receiver reads back as the quote alone; every other byte as typed.
// A channel name holds no quote (envelopeTextProblem).
inline constexpr const char *sendTextsRule =
    "Texts: a double quote in --from, --instruction or --message goes into the envelope as\n"
    "\\\" and reaches the receiver as typed. Read from the left, every backslash must begin\n"
    "\\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\uXXXX, which travel as typed (nothing is\n"
    "decoded). So a lone backslash before a double quote or at the end of a text cannot reach\n"
    "a receiver, and the command refuses it (status 2), as it does a double quote in --to.";

// Why a typed text of the send would not reach a receiver as typed once its
// double quotes are written as \" (a backslash must begin an escape the
// reader knows, and one right before a quote would take that quote's
// backslash), or why the channel name cannot hold a quote; nothing when all
// travel.
std::optional<std::string> envelopeTextProblem(const SendRequest &request);

// One line of the command, "pellandra: " and the text, on standard output or
// standard error at once: UTF-8 to a file or pipe, the characters to a console.
void sayOut(const std::string &line);
void sayError(const std::string &line);

// The help of `secret generate`, in this system's words: how the file is kept
// private and where it goes without a PATH.
std::string secretGenerateHelp();
// The send with its texts as they go into the envelope: each double quote of
// --from, the instruction and --message written as \".
SendRequest asSent(const SendRequest &request);

// The whole seconds of --wait-gone, from 1 to maximumWaitGoneSeconds, or
// nothing when the text is none of them.
std::optional<unsigned> waitGoneSeconds(const std::string &text);

// The seconds of a decimal number above 0 and at most `limit`: digits, then
// at most one full stop and more digits; no sign, blank, exponent or
// hexadecimal. Nothing for any other text.
std::optional<double> decimalSeconds(const std::string &text, double limit);

// The library's verdict on the secret file it would use (or the one that
// PELLANDRA_SECRET_FILE names): PELLANDRA_RESULT_SUCCESS or a
// PELLANDRA_RESULT_SECRET_... result, read by the library's own rules without
// starting its log.
int secretFileResult();

// The environment variables that tell where the secret is, as a phrase:
// "PELLANDRA_SECRET_FILE, XDG_CONFIG_HOME or HOME" and the like.
std::string secretPlaceVariables();

// The line that tells why the library has no usable secret (a
// PELLANDRA_RESULT_SECRET_... result) and how to mend it.
std::string secretProblemLine(int result);

} // namespace pellandra::command
