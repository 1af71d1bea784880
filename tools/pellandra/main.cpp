// pellandra: a host program of the library for people and scripts. It sends
// one instruction to a channel, runs a receiver, or makes the secret that
// senders and receivers sign and check envelopes with.
#include "Commands.h"

#include <PellandraIPC.h>

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>

using namespace pellandra::command;

namespace {

constexpr const char *programDescription =
    "Sends signed instructions to a PellandraIPC receiver, runs a receiver, and makes the\n"
    "secret both sides share. Details of every exchange go to the diagnostic log, which a\n"
    "ZOVPellandra.ini file (next to this program, in $WINDIR or in $WINDIR/Temp) switches on.";

} // namespace

int main(int argc, char **argv) {
    CLI::App app{programDescription, "pellandra"};
    app.require_subcommand(1);

    SendRequest send;
    bool sleepInstruction = false;
    bool suicideInstruction = false;
    auto *sendCommand =
        app.add_subcommand("send", "Send one instruction to the receiver of a channel");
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
    instruction->require_option(1);
    sendCommand->add_option("--message", send.message, "Message text (only logged by the receiver)")
        ->type_name("TEXT");
    sendCommand->add_option("--from", send.from, "Sender name carried in the envelope")
        ->type_name("NAME")
        ->capture_default_str();

    ReceiveRequest receive;
    auto *receiveCommand = app.add_subcommand(
        "receive", "Run a receiver on a channel until the sleep or suicide instruction");
    receiveCommand->add_option("CHANNEL", receive.channel, "Channel to receive on")->required();
    receiveCommand->add_flag("--exit-mode", receive.exitMode,
                             "Give the receiver no final function: the suicide instruction "
                             "ends this process with status 0");

    SecretRequest secret;
    std::string secretPath;
    auto *secretCommand = app.add_subcommand("secret", "Manage the shared envelope secret");
    secretCommand->require_subcommand(1);
    auto *generateCommand = secretCommand->add_subcommand(
        "generate",
        "Write a new random secret (mode 0600). Without PATH: $PELLANDRA_SECRET_FILE, else\n"
        "$XDG_CONFIG_HOME/pellandra/envelope-secret, else ~/.config/pellandra/envelope-secret");
    generateCommand->add_option("PATH", secretPath, "File to write");
    generateCommand->add_flag("--force", secret.force, "Replace an existing secret file");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &error) {
        // Help is a success; every other parse failure is a usage error, whatever
        // number the parser has for it.
        return app.exit(error) == 0 ? exitSuccess : exitUsage;
    }

    try {
        if (*sendCommand) {
            if (sleepInstruction) {
                send.instruction = PELLANDRA_INSTRUCTION_SLEEP;
            } else if (suicideInstruction) {
                send.instruction = PELLANDRA_INSTRUCTION_SUICIDE;
            }
            return runSend(send);
        }
        if (*receiveCommand) {
            return runReceive(receive);
        }
        if (*generateCommand) {
            if (generateCommand->count("PATH") > 0) {
                secret.path = secretPath;
            }
            return runSecretGenerate(secret);
        }
    } catch (const std::exception &error) {
        std::cerr << "pellandra: " << error.what() << '\n';
        return exitFailure;
    }
    return exitUsage;
}
