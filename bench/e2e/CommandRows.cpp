// Whole commands: `pellandra send` to a live receiver beside `dbus-send
// --print-reply` to the live service on the private bus, in turns.
#include "Commands.h"
#include "Figures.h"
#include "LiveReceiver.h"
#include "PrivateBus.h"
#include "Protocol.h"
#include "Rows.h"

namespace pellandra::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

CommandFigures Bench::commands(const fs::path &command, const PrivateBus &bus, int runs,
                               int payload) {
    CommandFigures figures;
    const std::optional<fs::path> dbusSend = findProgram("dbus-send");
    LiveReceiver receiver(workspace_, newChannel(), 50ms);
    if (!receiver.up() || !dbusSend) {
        figures.pellandraFailed = figures.dbusFailed = runs;
        return figures;
    }
    const std::string &channel = receiver.channel();
    // The environment a user's command has: the secret, and no log configuration.
    const std::map<std::string, std::string> environment{
        {"WINDIR", workspace_.quietDirectory().string()},
        {"PELLANDRA_SECRET_FILE", workspace_.secret().string()}};
    // The same Message as row A's, and a string of its envelope's size.
    const std::vector<std::string> ours{"send",
                                        "--to",
                                        channel,
                                        "--instruction",
                                        plainInstruction,
                                        "--message",
                                        std::string(static_cast<std::size_t>(payload), '.')};
    const int size = envelopeSize(channel, payload);
    const std::vector<std::string> theirs{
        "--bus=" + bus.address(),
        "--print-reply",
        std::string("--dest=") + dbusServiceName,
        dbusObjectPath,
        std::string(dbusInterface) + "." + dbusDeliverMethod,
        "string:" + std::string(static_cast<std::size_t>(size > 1 ? size - 1 : 0), '.')};
    for (int run = 0; run < runs; ++run) {
        stopIfInterrupted();
        // Which goes first alternates, so that the machine's load falls on both alike.
        for (const bool pellandraTurn : {run % 2 == 0, run % 2 == 1}) {
            const CommandTime time = pellandraTurn ? timeCommand(command, ours, environment)
                                                   : timeCommand(*dbusSend, theirs, {});
            (pellandraTurn ? figures.pellandraSend : figures.dbusSend)
                .push_back(time.wallNanoseconds);
            (pellandraTurn ? figures.pellandraFailed : figures.dbusFailed) +=
                time.succeeded ? 0 : 1;
        }
    }
    return figures;
}

} // namespace pellandra::bench
