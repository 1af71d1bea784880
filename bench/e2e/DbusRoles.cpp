/*
 * Plays both ends of a D-Bus method call over libdbus: a service that owns a name and answers, and
 * a client that times a series of calls to it. Both get their connection from connectTo; the
 * client sends through callDeliver, and the service's loop hands each incoming message to answer.
 * The service writes its ready file only once it owns the name, so a client started after that
 * finds an owner. Connections, messages and errors sit in small owning types, which release them
 * on every return path.
 */
#include "DbusRoles.h"

#include "Figures.h"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellandra::bench {

namespace {

// A call whose reply takes longer than these 10 s counts as not accepted.
constexpr int callTimeoutMilliseconds = 10000;

// libdbus wants a private connection closed before its last reference is dropped, so the order of
// these two calls matters.
struct ConnectionCloser {
    void operator()(DBusConnection *connection) const {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageReleaser {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageReleaser>;

// An error that frees itself.
struct Error {
    // libdbus needs the error initialised before it is passed in. Copying is deleted because two
    // copies would free the same strings.
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    DBusError error;
};

// A connection of our own to the bus at `address`, registered with it (the
// Hello that every bus client pays), or none.
Connection connectTo(const std::string &address) {
    Error error;
    // A private connection is not shared with other users in the process, so each call of
    // connectTo really pays for a new one.
    Connection connection(dbus_connection_open_private(address.c_str(), &error.error));
    if (!connection) {
        return connection;
    }
    // With this off, a lost bus shows as a failed call or an ended service loop, instead of
    // libdbus ending the process.
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // An unregistered connection is dropped here, so callers need to test only for null.
    if (!dbus_bus_register(connection.get(), &error.error)) {
        connection.reset();
    }
    return connection;
}

// One method call with the payload as its string, waiting for the reply.
bool callDeliver(DBusConnection *connection, const std::string &payload) {
    Message request(dbus_message_new_method_call(dbusServiceName, dbusObjectPath, dbusInterface,
                                                 dbusDeliverMethod));
    const char *text = payload.c_str();
    // For a string libdbus takes the address of the char pointer, not the pointer itself, and
    // copies the text into the message.
    if (!request ||
        !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return false;
    }
    Error error;
    const Message reply(dbus_connection_send_with_reply_and_block(
        connection, request.get(), callTimeoutMilliseconds, &error.error));
    // The blocking call gives null on a timeout and on an error reply, so a service that refuses
    // the call counts as a failure too.
    return reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
}

// The answer to one incoming message: an empty reply to a Deliver with its
// string, an error to any other call, nothing to the bus's own signals.
void answer(DBusConnection *connection, DBusMessage *message) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return;
    }
    Error error;
    const char *text = nullptr;
    // The arguments are read only if interface and method match; a Deliver with the wrong
    // arguments falls through to the error reply. `text` points into the message and must not be
    // freed.
    const bool deliver =
        dbus_message_is_method_call(message, dbusInterface, dbusDeliverMethod) &&
        dbus_message_get_args(message, &error.error, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    const Message reply(deliver ? dbus_message_new_method_return(message)
                                : dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD,
                                                         "only Deliver with one string"));
    if (reply) {
        // What is not written at once stays queued and goes out with the service loop's next
        // dbus_connection_read_write.
        dbus_connection_send(connection, reply.get(), nullptr);
    }
}

} // namespace

bool dbusRolesBuilt() {
    return true;
}

int dbusServiceRole(const Arguments &arguments) {
    const Connection connection = connectTo(arguments.text("address"));
    if (!connection) {
        std::fprintf(stderr, "dbus-service: cannot connect to the bus\n");
        return 1;
    }
    Error error;
    // Without the do-not-queue flag the bus would put this process in line behind a present owner;
    // with it, a taken name fails at once.
    if (dbus_bus_request_name(connection.get(), dbusServiceName, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &error.error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "dbus-service: the name %s is not ours\n", dbusServiceName);
        return 1;
    }
    {
        // The block ends the stream's life before the loop starts. Otherwise the line could sit in
        // the buffer and the waiting driver would not see it.
        std::ofstream ready(arguments.text("ready"));
        ready << "ready 1\n";
    }
    // Until the driver ends the process or the bus goes away.
    while (dbus_connection_read_write(connection.get(), -1)) {
        // One read can bring in several messages, and the outer call waits for traffic without
        // looking at the queue, so the queue is emptied before waiting again.
        while (DBusMessage *popped = dbus_connection_pop_message(connection.get())) {
            const Message message(popped);
            answer(connection.get(), message.get());
        }
    }
    return 0;
}

int dbusCallRole(const Arguments &arguments) {
    const std::string address = arguments.text("address");
    const int count = static_cast<int>(arguments.number("count"));
    const long long size = arguments.number("size");
    const bool kept = arguments.text("mode") == "kept";
    std::ofstream result(arguments.text("result"));

    // The string's own zero byte goes on the wire too: `size` bytes in all.
    const std::string payload(static_cast<std::size_t>(size > 1 ? size - 1 : 0), '.');
    Connection connection;
    // In kept mode a failed connect ends the role before any call. In fresh mode each failed
    // connect is just one unanswered call, and the loop goes on.
    if (kept && !(connection = connectTo(address))) {
        result << "error connect\n";
        return 1;
    }
    std::vector<std::int64_t> latencies;
    // Room is made before the start time, so the timed loop does not pause to grow the vector.
    latencies.reserve(static_cast<std::size_t>(count));
    int accepted = 0;
    sleepUntil(arguments.number("start-at"));
    // Read after the sleep, so the cost of starting up and of the kept connection is not in the
    // CPU figure.
    const std::int64_t cpuBefore = processorNanoseconds(getpid()).value_or(0);
    const std::int64_t started = monotonicNanoseconds();
    for (int index = 0; index < count; ++index) {
        // In fresh mode the latency covers connecting, registering, the call and closing, because
        // `fresh` is destroyed before the time is taken below. In kept mode it is the call alone.
        const std::int64_t before = monotonicNanoseconds();
        bool answered = false;
        if (kept) {
            answered = callDeliver(connection.get(), payload);
        } else if (const Connection fresh = connectTo(address)) {
            answered = callDeliver(fresh.get(), payload);
        }
        // Failed calls leave a latency too, so the list has `count` entries whatever `accepted`
        // says.
        latencies.push_back(monotonicNanoseconds() - before);
        accepted += answered ? 1 : 0;
    }
    const std::int64_t finished = monotonicNanoseconds();
    const std::int64_t cpuAfter = processorNanoseconds(getpid()).value_or(0);
    result << "started " << started << "\nfinished " << finished << "\naccepted " << accepted
           << "\ncpu_ns " << cpuAfter - cpuBefore << "\n";
    for (const std::int64_t latency : latencies) {
        result << "latency " << latency << "\n";
    }
    // A stream in a failed state, for example because the result file could not be opened, gives
    // exit status 1.
    return result ? 0 : 1;
}

} // namespace pellandra::bench
