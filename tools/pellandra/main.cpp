// pellandra: a host program of the library for people and scripts. It sends
// one instruction to a channel, runs a receiver, or makes and checks the secret
// that senders and receivers sign and check envelopes with.
#include "Commands.h"

#include "platform/platform.h"

#include <PellandraIPC.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace pellandra::command;
namespace platform = pellandra::platform;

namespace {

// Built at run time because the platform layer supplies the words for the configuration folder.
// The line breaks are placed by hand, so a longer text has to be broken again here.
std::string programDescription() {
    return "Sends signed instructions to a PellandraIPC receiver, runs a receiver, and makes and\n"
           "checks the secret both sides share. Details of every exchange go to the diagnostic\n"
           "log, which a ZOVPellandra.ini file (next to this program, in " +
           platform::systemConfigurationDirectoryWords() +
           "\nor in its Temp folder) switches on. Exit status: 0 success, 1 failure (a send that\n"
           "the receiver did not take or refused), 2 usage error, 3 time-out (receive --timeout,\n"
           "send --wait-gone).";
}

// A year: longer waits are no time-out, and the wait must stay representable.
constexpr double maximumTimeoutSeconds = 366.0 * 24 * 3600;

// Handed to the parser as a function, so the library is asked for its version only when --version
// is given. The two versions can differ when the library loaded at run time is not the one whose
// header was compiled in.
std::string versionText() {
    // The command carries the version of the header it was built with; the
    // library tells the version that is loaded.
    return std::string("pellandra ") + PELLANDRA_IPC_VERSION_STRING + "\nPellandraIPC library " +
           PellandraMessage_GetVersion();
}

// Whether the words name known subcommands: the first word that is not an
// option must name a subcommand of `app`, and so on down while the subcommand
// found has subcommands of its own. An unknown one is named on standard error.
// Options, and whatever follows them, are left to the parser.
bool knownSubcommands(const CLI::App &app, const std::vector<std::string> &words,
                      std::size_t &position, const std::string &context) {
    // Every path through the body returns, so the loop only tests whether a word is left, and the
    // recursion does the descending. For "secret generate x", "secret" is found and has
    // subcommands, position goes from 0 to 1, "generate" is found and has none, and the answer is
    // true with "x" left to the parser.
    for (; position < words.size(); ++position) {
        const std::string &word = words[position];
        if (word.starts_with("-")) {
            return true; // options first: the parser judges them
        }
        // An empty filter makes the parser list the subcommands as defined. Called without a
        // filter it would list only those already parsed, and this runs before the parse.
        const CLI::App *found = nullptr;
        for (const CLI::App *subcommand : app.get_subcommands({})) {
            if (subcommand->check_name(word)) {
                found = subcommand;
            }
        }
        // The context is empty at the top level and the parent's name with a space below it, so
        // "secret foo" is reported as an unknown secret subcommand 'foo'.
        if (found == nullptr) {
            sayError("unknown " + context + "subcommand '" + word + "' (see 'pellandra --help')");
            return false;
        }
        // CLI11 keeps an option group as a subcommand without a name, so "send", which has one,
        // does not end the search here. The next word is looked at too: an option goes to the
        // parser, while a plain word right after "send" is refused as unknown.
        if (found->get_subcommands({}).empty()) {
            return true;
        }
        ++position;
        return knownSubcommands(*found, words, position, found->get_name() + " ");
    }
    // The words ran out, as with no arguments or with "secret" alone. That is no unknown name; the
    // require_subcommand rules make the parser refuse it.
    return true;
}

// What the parser says by itself (help, version, its own errors), written as
// the command's other words are.
int answerOfTheParser(const CLI::App &app, const CLI::Error &answer) {
    // The parser would write to the C++ streams by itself. Collecting its words in strings first
    // sends them through the same platform writer as the rest. The status it returns is 0 for help
    // and version.
    std::ostringstream output;
    std::ostringstream error;
    const int status = app.exit(answer, output, error);
    platform::writeStandardText(platform::StandardStream::Output, output.str());
    platform::writeStandardText(platform::StandardStream::Error, error.str());
    return status;
}

} // namespace

int main(int argc, char **argv) {
    // Filled by the platform when the arguments cannot be had. Nothing has been parsed at that
    // point, so the answer is a usage error.
    std::string argumentProblem;
    const std::optional<std::vector<std::string>> arguments =
        platform::commandLineArguments(argc, argv, argumentProblem);
    if (!arguments) {
        sayError(argumentProblem + " (see 'pellandra --help')");
        return exitUsage;
    }

    CLI::App app{programDescription(), "pellandra"};
    // Exactly one subcommand must be given. The dispatch after the parse relies on this, since it
    // runs the first one it finds set.
    app.require_subcommand(1);
    app.set_version_flag("--version", versionText,
                         "Print the command's and the library's versions");

    // The parser keeps references to these requests and to the variables below and writes into
    // them during parse. They must stay in scope until then, and their values mean nothing before
    // it.
    SendRequest send;
    // The two flags are kept apart from send.instruction because they carry no text; they are
    // turned into the library's instruction texts after the parse.
    bool sleepInstruction = false;
    bool suicideInstruction = false;
    auto *sendCommand = app.add_subcommand(
        "send",
        "Send one instruction to the receiver of a channel and print its verdict: status 0\n"
        "when it acts on it or drops another instruction, 1 when it did not take or\n"
        "refused the message");
    sendCommand->footer(sendTextsRule);
    sendCommand->add_option("--to", send.to, "Channel whose receiver gets the message")
        ->required()
        ->type_name("CHANNEL");
    auto *instruction = sendCommand->add_option_group(
        "instruction", "What the receiver is asked to do (exactly one)");
    instruction->add_option("--instruction", send.instruction, "Any instruction text")
        ->type_name("TEXT");
    instruction->add_flag("--sleep", sleepInstruction,
                          "The sleep instruction: the receiver's call returns");
    instruction->add_flag("--suicide", suicideInstruction,
                          "The suicide instruction: the receiving host ends");
    // Exactly one option of the group: none, or two such as --sleep with --suicide, is a parse
    // error. This is why the dispatch can test the flags one after the other without looking for a
    // clash.
    instruction->require_option(1);
    sendCommand->add_option("--message", send.message, "Message text (only logged by the receiver)")
        ->type_name("TEXT");
    // capture_default_str copies the value send.from has at this moment into the help text, so a
    // default has to be set before this call.
    sendCommand->add_option("--from", send.from, "Sender name carried in the envelope")
        ->type_name("NAME")
        ->capture_default_str();
    // The option is kept as text so that the check can quote exactly what was typed. The number is
    // worked out again from it after the parse.
    std::string waitGoneText;
    auto *waitGoneOption =
        sendCommand
            ->add_option("--wait-gone", waitGoneText,
                         "With --suicide: once the receiver took the instruction, wait up to "
                         "SECONDS until it no longer holds the channel; status 3 when it still "
                         "does")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](const std::string &text) {
                    // A validator answers with an empty string to accept and with the error text
                    // to refuse; a refusal ends as a usage error before any subcommand runs.
                    return waitGoneSeconds(text) ? std::string()
                                                 : "SECONDS must be a whole number from 1 to " +
                                                       std::to_string(maximumWaitGoneSeconds) +
                                                       ", not '" + text + "'";
                },
                "SECONDS", "whole seconds"));

    ReceiveRequest receive;
    std::string timeoutText;
    auto *receiveCommand = app.add_subcommand(
        "receive", "Run a receiver on a channel until the sleep or suicide instruction");
    receiveCommand->add_option("CHANNEL", receive.channel, "Channel to receive on")->required();
    receiveCommand->add_flag("--exit-mode", receive.exitMode,
                             "Give the receiver no final function: the suicide instruction "
                             "ends this process with status 0");
    auto *timeoutOption =
        receiveCommand
            ->add_option("--timeout", timeoutText,
                         "End with status 3 when no instruction ended the receiver within "
                         "SECONDS (nothing is sent to it)")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](const std::string &text) {
                    // The limit is 366 * 24 * 3600 = 31622400 seconds. It goes through long for
                    // the message because to_string of a double would print 31622400.000000.
                    return decimalSeconds(text, maximumTimeoutSeconds)
                               ? std::string()
                               : "SECONDS must be a decimal number above 0 and at most " +
                                     std::to_string(static_cast<long>(maximumTimeoutSeconds)) +
                                     " (digits, a full stop and digits), not '" + text + "'";
                },
                "SECONDS", "positive seconds"));

    SecretRequest secret;
    // One variable serves both generate and check, as only one of them can be given. It is
    // separate from the optional secret.path, so that a PATH left out can be told from one that
    // was given.
    std::string secretPath;
    auto *secretCommand = app.add_subcommand("secret", "Manage the shared envelope secret");
    secretCommand->require_subcommand(1);
    auto *generateCommand = secretCommand->add_subcommand("generate", secretGenerateHelp());
    generateCommand->add_option("PATH", secretPath, "File to write");
    generateCommand->add_flag("--force", secret.force, "Replace an existing secret file");
    auto *checkCommand = secretCommand->add_subcommand(
        "check", "Tell whether the secret that the library would use (or PATH) is usable, and "
                 "why not");
    checkCommand->add_option("PATH", secretPath, "File to check instead of the default one");

    DoctorRequest doctor;
    auto *doctorCommand = app.add_subcommand(
        "doctor", "Tell whether the log, the secret and the locks are usable here, each finding "
                  "with its fix: status 0 when all are, 1 otherwise. Changes nothing");
    doctorCommand->add_flag("--json", doctor.json, "Print one JSON object (see the man page)");
    StatusRequest status;
    auto *statusCommand = app.add_subcommand(
        "status", "Tell what stands on a channel: whether a receiver holds it and waits, its "
                  "shared and private endpoints, its receipts and its process: status 0 when a "
                  "receiver holds the channel and listens where a sender would connect, 1 "
                  "otherwise. Sends nothing");
    statusCommand->add_option("CHANNEL", status.channel, "Channel to look at")->required();
    statusCommand->add_flag("--json", status.json, "Print one JSON object (see the man page)");

    // Drops the program's name. With no arguments at all there is no name to drop, and stepping
    // past the first would leave the range.
    const std::vector<std::string> words(arguments->begin() + (arguments->empty() ? 0 : 1),
                                         arguments->end());
    // Runs before the parse so that a mistyped subcommand gets this command's own message, not the
    // parser's.
    std::size_t position = 0;
    if (!knownSubcommands(app, words, position, "")) {
        return exitUsage;
    }
    // The pointers refer to the strings inside arguments, which is const and lives until main
    // returns, so they stay valid through the parse. The program's name stays in first place here
    // because the parser skips it itself.
    std::vector<const char *> argumentTexts;
    for (const std::string &argument : *arguments) {
        argumentTexts.push_back(argument.c_str());
    }
    // Help and version reach us as exceptions derived from ParseError. Their handlers have to come
    // before the general one, or asking for help would end as a usage error.
    try {
        app.parse(static_cast<int>(argumentTexts.size()), argumentTexts.data());
    } catch (const CLI::CallForHelp &request) {
        return answerOfTheParser(app, request);
    } catch (const CLI::CallForAllHelp &request) {
        return answerOfTheParser(app, request);
    } catch (const CLI::CallForVersion &request) {
        return answerOfTheParser(app, request);
    } catch (const CLI::ParseError &error) {
        // Every other parse failure is a usage error, whatever number the
        // parser has for it.
        sayError(std::string(error.what()) + " (see 'pellandra --help')");
        return exitUsage;
    }

    try {
        if (*sendCommand) {
            // With --instruction neither flag is set, and the text the parser stored in
            // send.instruction stands.
            if (sleepInstruction) {
                send.instruction = PELLANDRA_INSTRUCTION_SLEEP;
            } else if (suicideInstruction) {
                send.instruction = PELLANDRA_INSTRUCTION_SUICIDE;
            }
            // The test below compares the text, not the flag, so --instruction with the suicide
            // text may be used with --wait-gone as well.
            if (waitGoneOption->count() > 0) {
                // Only the suicide instruction ends a receiver's hold on its
                // channel; after any other the wait could only run out.
                if (send.instruction != PELLANDRA_INSTRUCTION_SUICIDE) {
                    sayError("--wait-gone waits for the receiver that the suicide instruction "
                             "ends; give it with --suicide (see 'pellandra send --help')");
                    return exitUsage;
                }
                // The validator has already accepted this text with the same function, so a value
                // is there.
                send.waitGoneSeconds = waitGoneSeconds(waitGoneText);
            }
            return runSend(send);
        }
        if (*receiveCommand) {
            if (timeoutOption->count() > 0) {
                // Without --timeout the field keeps its initial value. The same function and limit
                // as in the validator are used, so the two must be changed together.
                receive.timeoutSeconds = decimalSeconds(timeoutText, maximumTimeoutSeconds);
            }
            return runReceive(receive);
        }
        if (*doctorCommand) {
            return runDoctor(doctor);
        }
        if (*statusCommand) {
            return runStatus(status);
        }
        if (*generateCommand || *checkCommand) {
            // The subcommand that was not given counts 0, so asking both is harmless. Counting the
            // option, not testing the text for emptiness, keeps an empty PATH from being taken for
            // the default place.
            if (generateCommand->count("PATH") > 0 || checkCommand->count("PATH") > 0) {
                secret.path = secretPath;
            }
            return *generateCommand ? runSecretGenerate(secret) : runSecretCheck(secret);
        }
    } catch (const std::exception &error) {
        // Whatever standard exception a subcommand lets out ends as a message and status 1, not as
        // an abort.
        sayError(error.what());
        return exitFailure;
    }
    // Reached only if no subcommand was set, which the require_subcommand rules already turn into
    // a parse error.
    return exitUsage;
}
