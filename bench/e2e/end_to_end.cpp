// End-to-end benchmark: one instruction from one process to another, measured
// beside the least the transport itself can do on the same machine in the same
// run, so that the ratios hold on a noisy machine.
//
//   end_to_end [--quick] [--messages N]
//
// Every process of a row is a copy of this program in one of its roles:
//
//   end_to_end receive  --channel C --result FILE
//   end_to_end send     --channel C --count N --payload L --tag T --start-at NS --result FILE
//                       [--sleep | --sleep-counter FILE]
//   end_to_end raw-pull --address A --size S --result FILE
//   end_to_end raw-push --address A --count N --size S --mode fresh|kept --start-at NS
//                       --result FILE
//
// A role writes "key value" lines into its result file. Times are CLOCK_MONOTONIC
// nanoseconds, which all processes of the machine share.
#include "PellandraIPC.h"
#include "support/StampedRecord.h"

#include <nng/compat/nanomsg/nn.h>
#include <nng/compat/nanomsg/pipeline.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program. Process copies the list for its children, without
// the two variables that it sets itself.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lengths of this text and of the instruction below, 5 and 4 bytes, enter largestPayload and
// envelopeSize, so both follow a change here.
constexpr const char *fromText = "bench";
constexpr const char *plainInstruction = "Note";
// What a sender pays when it finds the receiver between two receives.
constexpr std::int64_t notReadyPauseNanoseconds = 10'000'000;
// The envelope must fit the sender's 512-byte log buffer: 84 fixed characters,
// at most 16 of TimeValue, 128 of HashValue, and From, To, Instruction, Message.
constexpr int envelopeLimit = 511;
constexpr int envelopeFixed = 84;
// largestPayload reserves this full room, while envelopeSize counts the 8 digits in use now. A
// payload of the largest size therefore leaves 8 of the 511 characters unused.
constexpr int timeValueRoom = 16;
constexpr int hashValueLength = PELLANDRA_HASH_VALUE_LENGTH;
// The time values of these years have 8 hexadecimal digits.
constexpr int currentTimeValueLength = 8;
// Bounds the wait for a pipe in waitWritable, so that a push to an absent puller ends after a
// second.
constexpr int writableWaitMilliseconds = 1000;
// Bounds each single receive of the puller. Bench::raw adds 5 seconds to it for its own wait, so
// the puller can give up and write its result first.
constexpr int pullTimeoutMilliseconds = 10000;
// Sent with its zero byte, so 5 bytes. The pushed payloads start with 'm', so none can be taken
// for it, even at the same size.
constexpr const char stopMessage[] = "stop";

// Set by SIGINT and SIGTERM: the driver stops at its next wait, and its
// destructors end the children and remove the workspace.
volatile std::sig_atomic_t interrupted = 0;

// Sets the flag and nothing more, since little else may be done in a signal handler. The waits of
// the driver turn the flag into an exception.
void onInterrupt(int) {
    interrupted = 1;
}

struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Called between the steps of each polling wait. Throwing rather than exiting lets the destructors
// of Process, EndpointFile and Workspace run.
void stopIfInterrupted() {
    if (interrupted != 0) {
        throw Interrupted();
    }
}

// Sleeps in short steps so that an interruption is seen soon.
void sleepFor(std::chrono::milliseconds duration) {
    // The deadline is fixed once, so the steps of at most 20 ms do not add their overshoot to the
    // total. A remainder that has already passed makes sleep_for return at once.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        stopIfInterrupted();
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            deadline - std::chrono::steady_clock::now(), 20ms));
    }
}

// The clock of all time stamps in the result files. Because the processes share it, the driver may
// subtract a sender's start from a receiver's return.
std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Lets all senders of a row begin at one moment. The target is absolute, so a sleep cut short by a
// signal resumes without growing, and a deadline in the past, such as the 0 of the idle row,
// returns at once.
void sleepUntil(std::int64_t deadline) {
    timespec target{};
    target.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    target.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// /proc figures
// ---------------------------------------------------------------------------

// utime + stime of a process in clock ticks, or nothing when it is gone.
std::optional<long long> processorTicks(pid_t pid) {
    // A process that is gone leaves the stream unopened and the text empty, which the search for
    // ')' below turns into nothing.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Field 3 (state) comes first; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && (fields >> field); ++number) {
        if (number == 14) {
            utime = std::atoll(field.c_str());
        } else if (number == 15) {
            stime = std::atoll(field.c_str());
            return utime + stime;
        }
    }
    return std::nullopt;
}

// Peak resident set (VmHWM) in kB, or -1.
long peakResidentKilobytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The kernel writes the line as name, blanks, number and unit. atol skips the blanks and
        // stops before the unit, so skipping the 6 characters of the name is enough.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// The threads of the calling process (Threads in /proc/self/status), or -1.
long threadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atol(line.c_str() + 8);
        }
    }
    return -1;
}

// The three averages over 1, 5 and 15 minutes, printed at both ends of a run so that a reader can
// judge how busy the machine was.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

int onlineCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors that this process may run on, which can be fewer than the machine has
    // online. The count of online processors is only the fallback.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// ---------------------------------------------------------------------------
// Arguments and result files
// ---------------------------------------------------------------------------

class Arguments {
  public:
    // Takes "--name value" pairs from index `first` on and passes over words without the dashes. A
    // name followed by another name, or by nothing, gets an empty value and counts as a plain
    // switch. A single dash is still a value, so "--messages -5" stores -5; of a repeated name the
    // last value stays.
    Arguments(int argc, char **argv, int first) {
        for (int index = first; index < argc; ++index) {
            std::string name = argv[index];
            if (name.rfind("--", 0) != 0) {
                continue;
            }
            name = name.substr(2);
            if (index + 1 < argc && std::string(argv[index + 1]).rfind("--", 0) != 0) {
                values_[name] = argv[++index];
            } else {
                values_[name] = "";
            }
        }
    }
    bool has(const std::string &name) const { return values_.count(name) != 0; }
    std::string text(const std::string &name) const {
        const auto found = values_.find(name);
        return found == values_.end() ? std::string() : found->second;
    }
    // The default stands only for an absent name. A name given without a value yields 0, which is
    // how "--messages" alone ends in the driver's complaint.
    long long number(const std::string &name, long long otherwise = 0) const {
        return has(name) ? std::atoll(text(name).c_str()) : otherwise;
    }

  private:
    std::map<std::string, std::string> values_;
};

// What a role wrote: single values, and the latencies in call order.
struct RoleResult {
    // Text as the role wrote it; number() converts on demand and falls back to the given default
    // when the role did not write the key.
    std::map<std::string, std::string> values;
    std::vector<std::int64_t> latencies;
    // Whether the file could be opened. It tells a role that never made its result file from one
    // that wrote zeros.
    bool present = false;

    long long number(const std::string &name, long long otherwise = 0) const {
        const auto found = values.find(name);
        return found == values.end() ? otherwise : std::atoll(found->second.c_str());
    }
};

RoleResult readResult(const fs::path &path) {
    RoleResult result;
    std::ifstream file(path);
    if (!file) {
        return result;
    }
    result.present = true;
    std::string key;
    std::string value;
    // Reads pairs split at white space, so neither keys nor values may hold blanks. The key
    // "latency" repeats and keeps its order; for every other key the last value wins.
    while (file >> key >> value) {
        if (key == "latency") {
            result.latencies.push_back(std::atoll(value.c_str()));
        } else {
            result.values[key] = value;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------
// Roles
// ---------------------------------------------------------------------------

// A record stamped as a sending host stamps it: the time value of the
// library's clock and the HashValue over the fields and the secret.
struct StampedMessage : pellandra::test::StampedRecord {
    // The sender's name is the same in all messages; the callers fill in the receiver, the
    // instruction and the text before they stamp.
    StampedMessage() { from = fromText; }
};

// Sends as a host should: an envelope that went stale while the sender waited
// for its turn is stamped again and sent again. Nothing when it cannot be stamped.
std::optional<unsigned char> stampAndSend(StampedMessage &message) {
    // Each pass stamps afresh, because the stale result concerns the time stamp of the envelope
    // just sent. The loop ends with the first result that is not stale, whether the send succeeded
    // or not, or when stamping fails.
    while (true) {
        if (!message.stamp()) {
            return std::nullopt;
        }
        const unsigned char sent = PellandraMessage_SendMessage(&message.record);
        // The last result is read right after the send, before another library call can replace
        // it.
        if (PellandraMessage_GetLastResult() != PELLANDRA_RESULT_ENVELOPE_STALE) {
            return sent;
        }
    }
}

// "<tag>:<index>" padded with dots or cut to exactly `length` bytes, so that a
// receiver's log names every message once.
std::string messageText(const std::string &tag, int index, int length) {
    // Index 7 of tag s0 becomes "s0:7" and 28 dots at a length of 32. A length of 0 gives an empty
    // text. The tag and the index must fit within the length for the texts of one receiver to stay
    // distinct.
    std::string text = tag + ":" + std::to_string(index);
    text.resize(static_cast<std::size_t>(std::max(length, 0)), '.');
    return text;
}

// A counter shared by the senders of one receiver: the one that brings it to
// zero sends the sleep instruction, after every other sender has finished.
bool lastToFinish(const std::string &path) {
    // The file must already hold one int in the machine's own byte order, set to the number of
    // senders; Bench::run writes it before it starts them. A failure to open or map it counts as
    // not being the last.
    const int descriptor = open(path.c_str(), O_RDWR);
    if (descriptor < 0) {
        return false;
    }
    void *mapping = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    // The mapping stays valid after its descriptor is closed.
    close(descriptor);
    if (mapping == MAP_FAILED) {
        return false;
    }
    // fetch_sub returns the value from before the subtraction, so the sender that sees 1 is the
    // one that reaches 0. With 16 senders the first sees 16 and the last sees 1, and the atomic
    // step on shared memory keeps two processes from both seeing 1.
    const bool last = std::atomic_ref<int>(*static_cast<int *>(mapping)).fetch_sub(1) == 1;
    munmap(mapping, sizeof(int));
    return last;
}

// Sends `count` messages one after the other from a common start time and writes the figures only
// at the end, so that no file output falls between two timed calls. Afterwards it may send the
// sleep instruction that makes the receiver return.
int sendRole(const Arguments &arguments) {
    const std::string channel = arguments.text("channel");
    const int count = static_cast<int>(arguments.number("count"));
    const int payload = static_cast<int>(arguments.number("payload"));
    const std::string tag = arguments.text("tag");
    std::ofstream result(arguments.text("result"));

    std::vector<std::int64_t> latencies;
    // Room is reserved before the start time, so the vector does not grow between sends.
    latencies.reserve(static_cast<std::size_t>(count));
    int accepted = 0;
    int unstamped = 0;
    std::int64_t stamping = 0;
    // Everything slow, such as parsing and opening the result file, lies before this wait, so the
    // senders of a row start together whatever their start-up took.
    sleepUntil(arguments.number("start-at"));
    const std::int64_t started = monotonicNanoseconds();
    for (int index = 0; index < count; ++index) {
        StampedMessage message;
        message.to = channel;
        message.instruction = plainInstruction;
        message.message = messageText(tag, index, payload);
        // Stamping is timed apart from the call. Its sum goes into the result as "stamping", while
        // the latency clock starts at `before`, after the stamp is made.
        const std::int64_t stampStarted = monotonicNanoseconds();
        const bool stamped = message.stamp();
        const std::int64_t before = monotonicNanoseconds();
        stamping += before - stampStarted;
        // A message that could not be stamped is not sent and leaves no latency, so there may be
        // fewer latencies than messages. The driver still counts it as failed, because it
        // subtracts the accepted sends from the messages asked for.
        if (!stamped) {
            ++unstamped;
            continue;
        }
        unsigned char sent = PellandraMessage_SendMessage(&message.record);
        // A stale envelope is stamped and sent again inside the timed span, so this latency holds
        // both sends and the new stamp. A message that can no longer be stamped becomes 0 and
        // counts as not accepted.
        if (PellandraMessage_GetLastResult() == PELLANDRA_RESULT_ENVELOPE_STALE) {
            sent = stampAndSend(message).value_or(0);
        }
        latencies.push_back(monotonicNanoseconds() - before);
        accepted += sent == 1 ? 1 : 0;
    }
    // Taken before the sleep instruction, which is not one of the measured messages.
    const std::int64_t finished = monotonicNanoseconds();

    int sleepResult = -1;
    // A lone sender is told to send the sleep instruction. Several senders share a counter, and
    // only the one that brings it to zero sends it; the test of "sleep" comes first, so the
    // counter is not touched in the other case.
    const bool sendsSleep =
        arguments.has("sleep") ||
        (arguments.has("sleep-counter") && lastToFinish(arguments.text("sleep-counter")));
    if (sendsSleep) {
        StampedMessage sleep;
        sleep.to = channel;
        sleep.instruction = PELLANDRA_INSTRUCTION_SLEEP;
        sleepResult = stampAndSend(sleep).value_or(0);
    }
    result << "started " << started << "\nfinished " << finished << "\naccepted " << accepted
           << "\nunstamped " << unstamped << "\nstamping " << stamping << "\nsleep " << sleepResult
           << "\npeak_kb " << peakResidentKilobytes(getpid()) << "\nthreads " << threadCount()
           << "\n";
    for (const std::int64_t latency : latencies) {
        result << "latency " << latency << "\n";
    }
    // The stream turns false after a failed open or write, which becomes exit status 1.
    return result ? 0 : 1;
}

// Blocks in the library's receiver until it returns, which in this bench the sleep instruction
// brings about.
int receiveRole(const Arguments &arguments) {
    const std::string channel = arguments.text("channel");
    PellandraMessage_Receiver(channel.c_str(), nullptr);
    // Read before the result file is opened, because this time ends the span that the throughput
    // is computed over.
    const std::int64_t returned = monotonicNanoseconds();
    // Opened only now, unlike in the sending role: a receiver that is killed while it still waits
    // leaves no result file, and the driver marks the row incomplete.
    std::ofstream result(arguments.text("result"));
    result << "returned " << returned << "\npeak_kb " << peakResidentKilobytes(getpid())
           << "\nticks " << processorTicks(getpid()).value_or(-1) << "\nthreads " << threadCount()
           << "\n";
    return result ? 0 : 1;
}

// Receives raw messages until the stop message arrives or a receive fails, and counts them with
// those of an unexpected size. It ends with status 0 in both cases; only "stopped" being -1 tells
// the driver that the stop message never came.
int rawPullRole(const Arguments &arguments) {
    const std::string address = arguments.text("address");
    const long long size = arguments.number("size");
    std::ofstream result(arguments.text("result"));
    const int socket = nn_socket(AF_SP, NN_PULL);
    // Binding creates the socket file whose appearance Bench::raw waits for before it starts the
    // pusher.
    if (socket < 0 || nn_bind(socket, address.c_str()) < 0) {
        result << "error " << nn_errno() << "\n";
        return 1;
    }
    // A lost stop message must not hang the bench.
    const int timeout = pullTimeoutMilliseconds;
    nn_setsockopt(socket, NN_SOL_SOCKET, NN_RCVTIMEO, &timeout, sizeof timeout);
    long long received = 0;
    long long wrongSize = 0;
    std::int64_t stopped = -1;
    while (true) {
        // With NN_MSG the library allocates the buffer and passes it on, so each received message
        // must be given back with nn_freemsg, the stop message too.
        void *buffer = nullptr;
        const int length = nn_recv(socket, &buffer, NN_MSG, 0);
        if (length < 0) {
            break;
        }
        // The length is compared first, so that memcmp never reads past a shorter message.
        const bool stop = length == static_cast<int>(sizeof stopMessage) &&
                          std::memcmp(buffer, stopMessage, sizeof stopMessage) == 0;
        nn_freemsg(buffer);
        if (stop) {
            // The arrival of the stop message ends the span for the throughput, and the message
            // itself is not counted as received.
            stopped = monotonicNanoseconds();
            break;
        }
        ++received;
        wrongSize += length == size ? 0 : 1;
    }
    nn_close(socket);
    result << "received " << received << "\nwrong_size " << wrongSize << "\nstopped " << stopped
           << "\npeak_kb " << peakResidentKilobytes(getpid()) << "\n";
    return 0;
}

// True when the socket can take a message within the time limit. Right after a connect this is the
// wait for the pipe to the puller to come up.
bool waitWritable(int socket) {
    nn_pollfd poll{};
    poll.fd = socket;
    poll.events = NN_POLLOUT;
    return nn_poll(&poll, 1, writableWaitMilliseconds) > 0 && (poll.revents & NN_POLLOUT) != 0;
}

// socket, connect, wait writable, send, close: what a sender pays per message
// on the transport alone.
bool pushOnFreshConnection(const std::string &address, const void *data, std::size_t size) {
    const int socket = nn_socket(AF_SP, NN_PUSH);
    if (socket < 0) {
        return false;
    }
    bool sent = false;
    if (nn_connect(socket, address.c_str()) >= 0) {
        // The answer is not needed here: without a pipe the non-blocking send below fails by
        // itself, and the push counts as not accepted.
        waitWritable(socket);
        // Only a send that took the full length counts, since nn_send returns the number of bytes
        // or -1.
        sent = nn_send(socket, data, size, NN_DONTWAIT) == static_cast<int>(size);
    }
    nn_close(socket);
    return sent;
}

// The transport's counterpart of sendRole: the same common start and the same timing around each
// call, but plain bytes without stamp or receiver protocol. In "kept" mode the connection is made
// before the clock starts, and in the other mode each latency includes connecting and closing.
int rawPushRole(const Arguments &arguments) {
    const std::string address = arguments.text("address");
    const int count = static_cast<int>(arguments.number("count"));
    const std::size_t size = static_cast<std::size_t>(arguments.number("size"));
    const bool kept = arguments.text("mode") == "kept";
    std::ofstream result(arguments.text("result"));

    std::string payload(size, '.');
    // The size must be at least 1 for these two writes. The first byte keeps the payload apart
    // from the stop message, and the last one is a zero byte like the one that envelopeSize
    // counts.
    payload.front() = 'm';
    payload.back() = '\0';
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    int accepted = 0;

    int socket = -1;
    if (kept) {
        socket = nn_socket(AF_SP, NN_PUSH);
        // An error here ends the role before any push, with a result file that holds no latencies
        // or accepted count. The driver then reads 0 accepted and counts every message as failed.
        if (socket < 0 || nn_connect(socket, address.c_str()) < 0 || !waitWritable(socket)) {
            result << "error " << nn_errno() << "\n";
            return 1;
        }
    }
    sleepUntil(arguments.number("start-at"));
    const std::int64_t started = monotonicNanoseconds();
    for (int index = 0; index < count; ++index) {
        const std::int64_t before = monotonicNanoseconds();
        // The kept socket sends with blocking calls, so a full queue shows up as latency rather
        // than as a failed push.
        const bool sent = kept ? nn_send(socket, payload.data(), size, 0) == static_cast<int>(size)
                               : pushOnFreshConnection(address, payload.data(), size);
        latencies.push_back(monotonicNanoseconds() - before);
        accepted += sent ? 1 : 0;
    }
    const std::int64_t finished = monotonicNanoseconds();
    bool stopSent = false;
    if (kept) {
        // The stop message goes over the same connection as the messages, behind them. The 200 ms
        // after it do not count in the throughput, because the puller notes the arrival itself.
        stopSent = nn_send(socket, stopMessage, sizeof stopMessage, 0) ==
                   static_cast<int>(sizeof stopMessage);
        // Closing at once may drop what is still queued for the pipe.
        std::this_thread::sleep_for(200ms);
        nn_close(socket);
    } else {
        stopSent = pushOnFreshConnection(address, stopMessage, sizeof stopMessage);
    }
    result << "started " << started << "\nfinished " << finished << "\naccepted " << accepted
           << "\nstop " << (stopSent ? 1 : 0) << "\npeak_kb " << peakResidentKilobytes(getpid())
           << "\n";
    for (const std::int64_t latency : latencies) {
        result << "latency " << latency << "\n";
    }
    return result ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The driver's workspace and processes
// ---------------------------------------------------------------------------

std::string randomSecretHex() {
    // Two hexadecimal digits per random byte and a newline at the end. A zero byte is drawn again,
    // so the decoded secret holds none.
    std::random_device device;
    const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int index = 0; index < 71; ++index) {
        unsigned byte = 0;
        while (byte == 0) {
            byte = device() & 0xFFu;
        }
        // The high half goes first: 0x3f becomes "3f".
        hex += digits[byte >> 4];
        hex += digits[byte & 15u];
    }
    return hex + "\n";
}

// A private folder for one run: the secret, the log configurations, the
// result files. Removed at the end.
class Workspace {
  public:
    Workspace() {
        // mkdtemp replaces the six X in place, so it needs a writable string, and makes the folder
        // accessible to its owner alone.
        std::string pattern = (fs::temp_directory_path() / "pellandra-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        root_ = pattern;
        secret_ = root_ / "secret";
        // The temporary stream closes at the end of this statement, so the secret is on file
        // before the first child is started with it.
        std::ofstream(secret_) << randomSecretHex();
        fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
        quietDirectory_ = root_ / "log-off";
        fs::create_directory(quietDirectory_);
    }
    ~Workspace() {
        std::error_code ignored;
        // A destructor must not throw, so a failed removal is ignored. The members that start
        // processes must be gone by then; in Bench they are locals of its methods, while the
        // workspace belongs to Bench itself.
        fs::remove_all(root_, ignored);
    }
    // A copy would remove the same folder a second time, under the feet of the other one.
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    const fs::path &secret() const { return secret_; }
    // A folder without a log configuration: logging stays off.
    const fs::path &quietDirectory() const { return quietDirectory_; }

    // Only makes the name; the role creates the file. The serial number is shared with the log
    // folders, so two calls with the same stem never get the same path.
    fs::path newFile(const std::string &stem) {
        return root_ / (stem + "-" + std::to_string(++serial_) + ".txt");
    }

    // A folder with a configuration that logs everything into it.
    fs::path newLogDirectory() {
        const fs::path directory = root_ / ("log-" + std::to_string(++serial_));
        fs::create_directory(directory);
        // Each process gets a folder of its own, so its log can be read back without the lines of
        // other processes. The configuration is found through WINDIR, which Process sets to this
        // folder.
        std::ofstream(directory / "ZOVPellandra.ini")
            << "[ZOVPellandra]\r\nLog File=" << (directory / "ipc.log").string()
            << "\r\nLog Level=5\r\n";
        return directory;
    }

  private:
    fs::path root_;
    fs::path secret_;
    fs::path quietDirectory_;
    // Raised before each use, so the first name ends in 1.
    int serial_ = 0;
};

// The library's texts in a log folder, from the module tag on.
std::vector<std::string> logLines(const fs::path &directory) {
    std::vector<std::string> lines;
    std::error_code error;
    // With the error code a folder that cannot be read yields no lines instead of an exception.
    // Lines keep their order within a file, but the order of the files themselves is not fixed.
    for (const auto &entry : fs::directory_iterator(directory, error)) {
        if (entry.path().filename().string().rfind("ipc_", 0) != 0) {
            continue;
        }
        std::ifstream file(entry.path());
        std::string line;
        while (std::getline(file, line)) {
            // The return character has to go: countFromLogs takes an empty rest of a line for the
            // sleep instruction, and a leftover character would make it look like a message.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            const auto start = line.find("[PellandraIPC]");
            // Cuts off whatever stands before the module tag, and drops lines without the tag.
            if (start != std::string::npos) {
                lines.push_back(line.substr(start));
            }
        }
    }
    return lines;
}

// Reads the whole log again on each call, which suits a wait that polls until a line turns up.
bool logged(const fs::path &directory, const std::string &text) {
    const auto lines = logLines(directory);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    });
}

// A copy of this program in one role, with or without logging.
class Process {
  public:
    Process(const std::vector<std::string> &arguments, const fs::path &windowsDirectory,
            const fs::path &secret) {
        // The path behind the link is read once for all children. Since they run the same binary,
        // driver and roles always agree on the arguments and on the keys of the result files.
        static const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> texts{self};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        // posix_spawn wants arrays of writable pointers that end in null. The pointers lead into
        // the strings of `texts`, which must not change from here until the child is started; the
        // same holds for `environment` below.
        std::vector<char *> argv;
        for (std::string &text : texts) {
            argv.push_back(text.data());
        }
        argv.push_back(nullptr);

        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            // The two variables are taken out before they are set again, as a name that appears
            // twice would leave it open which value the child sees.
            if (text.rfind("WINDIR=", 0) != 0 && text.rfind("PELLANDRA_SECRET_FILE=", 0) != 0) {
                environment.push_back(text);
            }
        }
        environment.push_back("WINDIR=" + windowsDirectory.string());
        environment.push_back("PELLANDRA_SECRET_FILE=" + secret.string());
        std::vector<char *> envp;
        for (std::string &text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A child's standard output is discarded so that it cannot mix with the table. Its
        // standard error stays that of the driver.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const int failed =
            posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number directly. With -1 as the process number, wait()
        // returns nothing at once and the destructor has nothing to end, so a failed start shows
        // up as a missing result file.
        if (failed != 0) {
            pid_ = -1;
        }
    }
    ~Process() {
        // Ends a child that nobody waited for, for instance after an interruption or an early
        // return. Once a status is held the number must not be used again, because the system may
        // have given it to another process.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            // Collects the child, so that it does not stay behind as a zombie and has ended before
            // the workspace and the socket file are removed.
            waitpid(pid_, &status, 0);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }

    // The wait status, or nothing when the process was still running at the
    // deadline (it is killed then).
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        // A later call returns the status already held. waitpid can collect a child only once.
        if (pid_ <= 0 || status_) {
            return status_;
        }
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            int status = 0;
            // WNOHANG returns 0 while the child runs, so the loop can look at the deadline and the
            // interrupt flag every millisecond.
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                return status_;
            }
            if (interrupted != 0 || std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                // The status of the killed child is kept before stopIfInterrupted may throw, so
                // the destructor does not signal it again. This call still returns nothing, which
                // tells the caller about the deadline.
                status_ = status;
                stopIfInterrupted();
                return std::nullopt;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The condition is tested before the deadline, so it runs at least once, even with a time-out of
// zero, and once more after the last pause.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        stopIfInterrupted();
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

fs::path endpointFile(const std::string &channel) {
    return fs::path("/tmp") / (channel + ".ipc");
}

// The socket file of a channel of this run: none before, none after, also
// when the run is interrupted.
class EndpointFile {
  public:
    // A file left by an earlier process with the same number would make exists() true before the
    // new receiver has bound.
    explicit EndpointFile(const std::string &channel) : path_(endpointFile(channel)) { remove(); }
    ~EndpointFile() { remove(); }
    EndpointFile(const EndpointFile &) = delete;
    EndpointFile &operator=(const EndpointFile &) = delete;

    bool exists() const { return fs::exists(path_); }

  private:
    void remove() {
        // Removal is often asked for a file that is not there, and the destructor must not throw,
        // so errors are ignored.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    fs::path path_;
};

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

struct Row {
    std::string label;
    int attempted = 0;
    std::vector<std::int64_t> latencies;
    double messagesPerSecond = 0;
    std::optional<int> waited;         // sends that found the receiver not ready at the first probe
    std::optional<int> waitedByTiming; // the count by timing, where it differs from the log's
    int failed = 0;                    // sends that did not return success
    std::optional<long long> lost;     // accepted but not received, where receipts can be counted
    long long duplicates = 0;
    int retries = 0;      // "Retry send ipc error reason" lines, where logged
    bool complete = true; // every receiver returned / the stop message arrived
    long senderPeakKb = -1;
    long receiverPeakKb = -1;
    long senderThreads = -1;              // the most threads of a sender process after its sends
    long receiverThreads = -1;            // the most threads of a receiver process as it returned
    long long receiverTicks = 0;          // the receivers' processor time (utime + stime)
    long long acceptedCount = 0;          // the sends that returned success
    std::int64_t stampingNanoseconds = 0; // the host helpers, outside the per-call latency
};

// Nearest rank: the smallest value that at least the given share of all values does not exceed, or
// 0 without values. The copy is sorted, so the caller's latencies keep their call order.
double percentile(std::vector<std::int64_t> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    // Ranks count from 1. Of 4 values the median has rank 2, the lower of the two middle ones; of
    // 50 values p99 has rank ceil(49.5) = 50, the largest. The clamp keeps a fraction of 0 from
    // asking for rank 0.
    return static_cast<double>(values[std::clamp<std::size_t>(rank, 1, values.size()) - 1]);
}

double medianMicroseconds(const Row &row) {
    return percentile(row.latencies, 0.5) / 1000.0;
}
double p99Microseconds(const Row &row) {
    return percentile(row.latencies, 0.99) / 1000.0;
}

// The driver fills this in by position, so the order of the fields is part of its use: two
// neighbouring numbers swapped would still compile.
struct PellandraRun {
    std::string label;
    int channels = 1;
    int sendersPerChannel = 1;
    int messagesPerSender = 100;
    int payload = 32; // -1: the largest that fits the envelope limit
    bool logging = false;
};

// The largest Message that keeps the envelope within its limit.
int largestPayload(const std::string &channel) {
    // For a channel name of 11 characters this is 511 - 84 - 16 - 128 - 5 - 11 - 4 = 263 bytes. A
    // longer channel name leaves less for the Message.
    return envelopeLimit - envelopeFixed - timeValueRoom - hashValueLength -
           static_cast<int>(std::strlen(fromText) + channel.size() + std::strlen(plainInstruction));
}

int envelopeSize(const std::string &channel, int payload) {
    // A 32-byte Message to a channel with an 11-character name makes 84 + 8 + 128 + 5 + 11 + 4 +
    // 32 + 1 = 273 bytes. The raw rows push messages of this size, so that both paths carry the
    // same number of bytes.
    return envelopeFixed + currentTimeValueLength + hashValueLength +
           static_cast<int>(std::strlen(fromText) + channel.size() +
                            std::strlen(plainInstruction)) +
           payload + 1;
}

class Bench {
  public:
    std::string newChannel() {
        // The process number keeps two runs at the same time apart, and the serial keeps the rows
        // of one run apart, so no row meets the locks or the socket of another.
        return "e2e-" + std::to_string(getpid()) + "-" + std::to_string(++channelSerial_);
    }

    // Measures one row of the library's path: it starts the receivers, waits for their sockets,
    // starts the senders with a common start time, collects the senders and then the receivers,
    // and derives the figures from their result files and logs. Children that do not finish make
    // the row incomplete rather than ending the run.
    Row run(const PellandraRun &config) {
        Row row;
        row.label = config.label;
        // Members are destroyed in reverse order, so the receiver has ended before the endpoint
        // removes its socket file.
        struct Channel {
            std::string name;
            fs::path logDirectory;
            fs::path result;
            std::unique_ptr<EndpointFile> endpoint; // outlives the receiver
            std::unique_ptr<Process> receiver;
            fs::path counter;
        };
        std::vector<Channel> channels(static_cast<std::size_t>(config.channels));
        // All receivers are started before the first is waited for, so their start-ups overlap and
        // 64 channels do not take 64 start-ups in a row.
        for (Channel &channel : channels) {
            channel.name = newChannel();
            channel.endpoint = std::make_unique<EndpointFile>(channel.name);
            channel.logDirectory =
                config.logging ? workspace_.newLogDirectory() : workspace_.quietDirectory();
            channel.result = workspace_.newFile("receiver");
            channel.receiver = std::make_unique<Process>(
                std::vector<std::string>{"receive", "--channel", channel.name, "--result",
                                         channel.result.string()},
                channel.logDirectory, workspace_.secret());
        }
        // The receiver binds once it holds the exist lock, so its socket file
        // says that it exists; it takes the ready lock right after.
        for (Channel &channel : channels) {
            // A receiver that does not show up marks the row, but the senders still run, and their
            // failures then appear in the figures.
            if (!eventually([&] { return channel.endpoint->exists(); }, 10s)) {
                row.complete = false;
            }
        }
        // Leaves time for the step from the bound socket to the ready lock, which would otherwise
        // be counted as waiting in the first sends.
        sleepFor(50ms);

        struct Sender {
            fs::path logDirectory;
            fs::path result;
            std::unique_ptr<Process> process;
        };
        // Declared after `channels`, so an exception ends the senders first and the receivers
        // after them.
        std::vector<Sender> senders;
        const int processes = config.channels * config.sendersPerChannel;
        // The head start grows with the number of processes to be started: 105 ms for one sender,
        // 180 ms for 16 and 420 ms for 64. A sender that comes up later than this begins at once.
        const std::int64_t startAt =
            monotonicNanoseconds() + (100 + 5 * static_cast<std::int64_t>(processes)) * 1'000'000;
        int payload = config.payload;
        for (Channel &channel : channels) {
            if (config.payload < 0) {
                // Worked out per channel, because the length of the name takes part in the limit.
                payload = largestPayload(channel.name);
            }
            if (config.sendersPerChannel > 1) {
                channel.counter = workspace_.newFile("counter");
                std::ofstream counter(channel.counter, std::ios::binary);
                const int value = config.sendersPerChannel;
                // The raw bytes of one int, as lastToFinish maps them. The file has to be complete
                // before a sender can finish, so it is written and closed before the first one
                // starts.
                counter.write(reinterpret_cast<const char *>(&value), sizeof value);
            }
            for (int index = 0; index < config.sendersPerChannel; ++index) {
                Sender sender;
                sender.logDirectory =
                    config.logging ? workspace_.newLogDirectory() : workspace_.quietDirectory();
                sender.result = workspace_.newFile("sender");
                std::vector<std::string> arguments{"send", "--channel", channel.name};
                const std::pair<const char *, std::string> options[] = {
                    {"--count", std::to_string(config.messagesPerSender)},
                    {"--payload", std::to_string(payload)},
                    {"--tag", "s" + std::to_string(index)},
                    {"--start-at", std::to_string(startAt)},
                    {"--result", sender.result.string()},
                };
                for (const auto &[option, value] : options) {
                    arguments.insert(arguments.end(), {option, value});
                }
                if (config.sendersPerChannel > 1) {
                    arguments.insert(arguments.end(),
                                     {"--sleep-counter", channel.counter.string()});
                } else {
                    arguments.push_back("--sleep");
                }
                sender.process =
                    std::make_unique<Process>(arguments, sender.logDirectory, workspace_.secret());
                senders.push_back(std::move(sender));
            }
        }
        if (config.payload < 0) {
            row.label += " (" + std::to_string(payload) + " B)";
        }

        std::int64_t firstStart = INT64_MAX;
        long long accepted = 0;
        for (Sender &sender : senders) {
            // The status is not looked at: what counts is the result file. After 180 seconds the
            // sender is killed, and wait() collects it, so the file is not written to any more
            // when it is read.
            sender.process->wait(180s);
            const RoleResult result = readResult(sender.result);
            row.attempted += config.messagesPerSender;
            if (!result.present) {
                row.complete = false;
                row.failed += config.messagesPerSender;
                continue;
            }
            firstStart = std::min<std::int64_t>(firstStart, result.number("started"));
            accepted += result.number("accepted");
            row.stampingNanoseconds += result.number("stamping");
            // Takes in both refused sends and those that could not be stamped: 100 asked for and
            // 97 accepted make 3.
            row.failed += config.messagesPerSender - static_cast<int>(result.number("accepted"));
            row.latencies.insert(row.latencies.end(), result.latencies.begin(),
                                 result.latencies.end());
            // Peaks and thread counts are the highest of any one process, not sums, and stay at -1
            // when no process reported one.
            row.senderPeakKb =
                std::max(row.senderPeakKb, static_cast<long>(result.number("peak_kb", -1)));
            row.senderThreads =
                std::max(row.senderThreads, static_cast<long>(result.number("threads", -1)));
        }
        row.acceptedCount = accepted;
        std::int64_t lastReturn = 0;
        for (Channel &channel : channels) {
            // Waited for after the senders, because a receiver returns only on the sleep
            // instruction that the last sender sends.
            const std::optional<int> status = channel.receiver->wait(10s);
            const RoleResult result = readResult(channel.result);
            if (!status || !result.present) {
                row.complete = false;
                continue;
            }
            lastReturn = std::max<std::int64_t>(lastReturn, result.number("returned"));
            row.receiverPeakKb =
                std::max(row.receiverPeakKb, static_cast<long>(result.number("peak_kb", -1)));
            row.receiverThreads =
                std::max(row.receiverThreads, static_cast<long>(result.number("threads", -1)));
            // An unreadable figure arrives as -1 and is raised to 0, so that it does not lower the
            // sum of the other receivers.
            row.receiverTicks += std::max<long long>(result.number("ticks", 0), 0);
        }
        // The span runs from the first sender's start to the last receiver's return, so it
        // includes the stamping and the sleep instruction. 1000 accepted messages in 0.25 s give
        // 4000 per second. An incomplete row has no trustworthy end and keeps 0, which is printed
        // as a dash.
        if (row.complete && lastReturn > firstStart) {
            row.messagesPerSecond =
                static_cast<double>(accepted) * 1e9 / static_cast<double>(lastReturn - firstStart);
        }

        if (config.logging) {
            std::vector<fs::path> receiverLogs;
            for (const Channel &channel : channels) {
                receiverLogs.push_back(channel.logDirectory);
            }
            std::vector<fs::path> senderLogs;
            for (const Sender &sender : senders) {
                senderLogs.push_back(sender.logDirectory);
            }
            countFromLogs(row, receiverLogs, senderLogs, config.messagesPerSender, accepted);
        }
        // Only for a lone sender, since with several a long call may also be the wait for another
        // sender's turn.
        if (config.sendersPerChannel == 1) {
            // A send that found the receiver busy paid at least one 10 ms pause.
            const int slow = static_cast<int>(
                std::count_if(row.latencies.begin(), row.latencies.end(), [](std::int64_t latency) {
                    return latency >= notReadyPauseNanoseconds;
                }));
            // Without logging the timing is the only count. With logging the count from the log
            // stands, and the timing is noted only where the two differ.
            if (!row.waited) {
                row.waited = slow;
            } else if (*row.waited != slow) {
                row.waitedByTiming = slow;
            }
        }
        return row;
    }

    // Receipts from the receivers' "Receive message:" lines; waits and retries
    // from the senders' lines, one group of lines per send.
    static void countFromLogs(Row &row, const std::vector<fs::path> &receiverLogs,
                              const std::vector<fs::path> &senderLogs, int plainSends,
                              long long accepted) {
        const std::string receivedMark = "Receive message: ";
        long long distinct = 0;
        for (const fs::path &directory : receiverLogs) {
            // A set per receiver, because the senders of different channels use the same tags. One
            // set for all would take the s0:7 of a second channel for a duplicate.
            std::set<std::string> seen;
            for (const std::string &line : logLines(directory)) {
                const auto at = line.find(receivedMark);
                if (at == std::string::npos) {
                    continue;
                }
                const std::string message = line.substr(at + receivedMark.size());
                if (message.empty()) {
                    continue; // the sleep instruction
                }
                // insert reports false for a text already seen, so a message received three times
                // adds 2 duplicates and still counts once as received.
                if (!seen.insert(message).second) {
                    ++row.duplicates;
                }
            }
            distinct += static_cast<long long>(seen.size());
        }
        // 1000 accepted and 998 distinct texts received give 2 lost. Duplicates cannot hide a
        // loss, because only distinct texts are subtracted.
        row.lost = accepted - distinct;

        int waited = 0;
        for (const fs::path &directory : senderLogs) {
            std::vector<bool> sends; // whether each send waited, in order
            for (const std::string &line : logLines(directory)) {
                // This line opens the group of a send, and a wait line belongs to the send opened
                // last. A send that logs several wait lines still counts once.
                if (line.find("] IPC channel: ") != std::string::npos) {
                    sends.push_back(false);
                } else if (line.find("SendMessage wait receiver ready") != std::string::npos) {
                    if (!sends.empty()) {
                        sends.back() = true;
                    }
                } else if (line.find("Retry send ipc error reason") != std::string::npos) {
                    ++row.retries;
                }
            }
            // The plain sends come first; a sleep instruction may follow them.
            const auto plain =
                std::min<std::size_t>(sends.size(), static_cast<std::size_t>(plainSends));
            waited += static_cast<int>(std::count(
                sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(plain), true));
        }
        row.waited = waited;
    }

    // Measures the transport alone with one puller and one pusher, in the same frame as run():
    // socket file, common clock and result files. Its losses can be counted without logs, because
    // the puller counts what it receives.
    Row raw(const std::string &label, bool kept, int count, int size) {
        Row row;
        row.label = label;
        row.attempted = count;
        const std::string name =
            "e2e-raw-" + std::to_string(getpid()) + "-" + std::to_string(++channelSerial_);
        const std::string address = "ipc://" + endpointFile(name).string();
        // Declared before the two processes, so it is destroyed after them and removes the socket
        // file when neither uses it any more.
        const EndpointFile endpoint(name);
        const fs::path pullResult = workspace_.newFile("pull");
        const fs::path pushResult = workspace_.newFile("push");
        Process pull({"raw-pull", "--address", address, "--size", std::to_string(size), "--result",
                      pullResult.string()},
                     workspace_.quietDirectory(), workspace_.secret());
        if (!eventually([&] { return endpoint.exists(); }, 10s)) {
            row.complete = false;
        }
        // 100 ms for the pusher to start and, in kept mode, to connect before its first timed
        // push.
        const std::int64_t startAt = monotonicNanoseconds() + 100'000'000;
        Process push({"raw-push", "--address", address, "--count", std::to_string(count), "--size",
                      std::to_string(size), "--mode", kept ? "kept" : "fresh", "--start-at",
                      std::to_string(startAt), "--result", pushResult.string()},
                     workspace_.quietDirectory(), workspace_.secret());
        push.wait(120s);
        // Longer than the puller's own receive time-out, so a puller that missed the stop message
        // can still write its counts before it would be killed.
        pull.wait(std::chrono::milliseconds(pullTimeoutMilliseconds + 5000));
        const RoleResult pushed = readResult(pushResult);
        const RoleResult pulled = readResult(pullResult);
        row.latencies = pushed.latencies;
        const long long accepted = pushed.number("accepted");
        row.failed = count - static_cast<int>(accepted);
        row.senderPeakKb = pushed.number("peak_kb", -1);
        row.receiverPeakKb = pulled.number("peak_kb", -1);
        // Without the puller's file nothing is known about receipts, so lost stays empty and the
        // table prints n/c.
        if (pulled.present) {
            row.lost = accepted - pulled.number("received");
        }
        // -1 stands for a stop message that did not arrive, or for a missing result; either makes
        // the row incomplete.
        const std::int64_t stopped = pulled.number("stopped", -1);
        row.complete = row.complete && pushed.present && pulled.present && stopped > 0 &&
                       pulled.number("wrong_size") == 0;
        if (row.complete && stopped > pushed.number("started")) {
            // Divides the messages received, not those accepted, by the time from the pusher's
            // start to the arrival of the stop message.
            row.messagesPerSecond = static_cast<double>(pulled.number("received")) * 1e9 /
                                    static_cast<double>(stopped - pushed.number("started"));
        }
        return row;
    }

    // An idle receiver's processor time over `window`, in clock ticks.
    std::optional<long long> idleReceiverTicks(std::chrono::milliseconds window) {
        const std::string channel = newChannel();
        const EndpointFile endpoint(channel);
        const fs::path logDirectory = workspace_.newLogDirectory();
        const fs::path result = workspace_.newFile("idle");
        Process receiver({"receive", "--channel", channel, "--result", result.string()},
                         logDirectory, workspace_.secret());
        // This receiver logs, so the wait can look for the line about its lock instead of the
        // socket file.
        if (!eventually(
                [&] { return logged(logDirectory, "Enable receiver get exist mutex lock"); },
                10s)) {
            return std::nullopt;
        }
        // Past its start-up, into its receive call.
        sleepFor(300ms);
        const std::optional<long long> before = processorTicks(receiver.pid());
        sleepFor(window);
        const std::optional<long long> after = processorTicks(receiver.pid());

        const fs::path senderResult = workspace_.newFile("idle-sender");
        // A sender with no messages and a start time long past goes straight to the sleep
        // instruction, which lets the receiver return by itself. Both readings are already taken,
        // so this costs nothing in the figure.
        Process sleeper({"send", "--channel", channel, "--count", "0", "--payload", "0", "--tag",
                         "idle", "--start-at", "0", "--result", senderResult.string(), "--sleep"},
                        workspace_.quietDirectory(), workspace_.secret());
        sleeper.wait(30s);
        receiver.wait(10s);
        if (!before || !after) {
            return std::nullopt;
        }
        return *after - *before;
    }

  private:
    // Shared by all rows and removed with the Bench at the end of the driver, after the processes
    // of every row are gone.
    Workspace workspace_;
    int channelSerial_ = 0;
};

// ---------------------------------------------------------------------------
// Printing
// ---------------------------------------------------------------------------

void printHeader() {
    // The widths must match those in printRow, where the notes follow the last column without a
    // width of their own.
    std::printf("%-38s %6s %10s %10s %9s %7s %9s %5s %5s\n", "row", "msgs", "median us", "p99 us",
                "msgs/s", "waited", "ready@1st", "fail", "lost");
}

void printRow(const Row &row) {
    char waited[16] = "-";
    char ready[16] = "-";
    // Rows without a count or without any timed send keep the dashes, which also avoids a division
    // by zero. 3 waits in 200 sends print as 98.5% ready.
    if (row.waited && !row.latencies.empty()) {
        std::snprintf(waited, sizeof waited, "%d", *row.waited);
        std::snprintf(ready, sizeof ready, "%.1f%%",
                      100.0 * (1.0 - static_cast<double>(*row.waited) /
                                         static_cast<double>(row.latencies.size())));
    }
    char lost[16] = "n/c";
    if (row.lost) {
        std::snprintf(lost, sizeof lost, "%lld", *row.lost);
    }
    char throughput[16] = "-";
    if (row.messagesPerSecond > 0) {
        std::snprintf(throughput, sizeof throughput, "%.0f", row.messagesPerSecond);
    }
    std::string notes;
    if (!row.complete) {
        notes += " INCOMPLETE";
    }
    if (row.duplicates > 0) {
        notes += " duplicates=" + std::to_string(row.duplicates);
    }
    if (row.retries > 0) {
        notes += " retries=" + std::to_string(row.retries);
    }
    if (row.waitedByTiming) {
        notes += " waited-by-timing=" + std::to_string(*row.waitedByTiming);
    }
    std::printf("%-38s %6d %10.1f %10.1f %9s %7s %9s %5d %5s%s\n", row.label.c_str(), row.attempted,
                medianMicroseconds(row), p99Microseconds(row), throughput, waited, ready,
                row.failed, lost, notes.c_str());
    // Lets each row appear when it is done, also when the output goes to a file or a pipe.
    std::fflush(stdout);
}

// Returns 0 for a figure that was not measured, such as the throughput of an incomplete row,
// rather than dividing by it.
double ratio(double numerator, double denominator) {
    return denominator > 0 ? numerator / denominator : 0;
}

// Runs the rows one after another, so that they do not compete for the processors, and prints each
// as it is finished. The four rows at the top are kept for the ratios, the resource figures and
// the goals below; most of the later rows are only printed. It returns 2 for a bad argument and 0
// otherwise, whether the goals are met or not.
int driver(const Arguments &arguments) {
    const bool quick = arguments.has("quick");
    const int messages = static_cast<int>(arguments.number("messages", quick ? 200 : 1000));
    // Also catches text that is not a number and "--messages" without a value, as both are read as
    // 0.
    if (messages <= 0) {
        std::fprintf(stderr, "--messages wants a positive number\n");
        return 2;
    }
    const auto idleWindow = quick ? 1000ms : 5000ms;
    const std::int64_t runStarted = monotonicNanoseconds();
    const int defaultPayload = 32;

    Bench bench;
    std::printf("PellandraIPC end-to-end benchmark%s\n", quick ? " (quick)" : "");
    std::printf("machine: %d cores (nproc), load average %s at start; %d messages per row\n",
                onlineCores(), loadAverage().c_str(), messages);
    std::printf("A sends a %d-byte Message (envelope about %d bytes with its zero byte); B and C "
                "push the same size.\n\n",
                defaultPayload, envelopeSize(bench.newChannel(), defaultPayload));
    // The size printed above is an estimate because the channel number is part of the name: a row
    // whose number has two digits sends one byte more than one with a single digit.
    printHeader();

    const Row quiet =
        bench.run({"A  SendMessage, logging off", 1, 1, messages, defaultPayload, false});
    printRow(quiet);
    const Row logged =
        bench.run({"A  SendMessage, logging on", 1, 1, messages, defaultPayload, true});
    printRow(logged);
    // Taken from a fresh name of the same form as the names in row A, so rows B and C push as many
    // bytes as an envelope of row A has.
    const int rawSize = envelopeSize(bench.newChannel(), defaultPayload);
    const Row fresh = bench.raw("B  raw push, connection per message", false, messages, rawSize);
    printRow(fresh);
    const Row kept = bench.raw("C  raw push, one long-lived connection", true, messages, rawSize);
    printRow(kept);

    const double aMedian = medianMicroseconds(quiet);
    const double bMedian = medianMicroseconds(fresh);
    std::printf("\nratios (logging off):\n");
    std::printf("  A/B  median %.2fx, p99 %.2fx, throughput %.2fx\n", ratio(aMedian, bMedian),
                ratio(p99Microseconds(quiet), p99Microseconds(fresh)),
                ratio(quiet.messagesPerSecond, fresh.messagesPerSecond));
    std::printf("  A/C  median %.2fx, p99 %.2fx, throughput %.2fx\n",
                ratio(aMedian, medianMicroseconds(kept)),
                ratio(p99Microseconds(quiet), p99Microseconds(kept)),
                ratio(quiet.messagesPerSecond, kept.messagesPerSecond));
    std::printf("  logging on/off for A: median %.2fx, p99 %.2fx, throughput %.2fx\n",
                ratio(medianMicroseconds(logged), aMedian),
                ratio(p99Microseconds(logged), p99Microseconds(quiet)),
                ratio(logged.messagesPerSecond, quiet.messagesPerSecond));

    // The sum of all stamping time over the messages attempted. 30,000,000 ns over 1000 messages
    // print as 30.0 us; the lower bound of 1 keeps the divisor above zero.
    std::printf("  stamping by the host helpers (GetTimeValue + ComputeHashValue), outside the "
                "per-call latency\n  and inside msgs/s: %.1f us per message\n",
                static_cast<double>(quiet.stampingNanoseconds) / 1000.0 /
                    std::max<double>(static_cast<double>(quiet.attempted), 1.0));

    // Collects the rows whose receipts come from the receivers' logs. The goals at the end add up
    // their losses and retries, so a further logged row must be added here to be included.
    std::vector<Row> counted{logged};
    std::printf("\ncost growth, payload (logging off):\n");
    printHeader();
    // Half the messages per payload size, but at least 20, so that a small --messages still leaves
    // a usable median.
    const int payloadMessages = std::max(messages / 2, 20);
    // The -1 asks Bench::run for the largest payload that fits, which then adds the size it found
    // to the label.
    for (const int payload : {0, 64, 128, -1}) {
        const std::string label =
            payload < 0 ? "payload max" : "payload " + std::to_string(payload) + " B";
        printRow(bench.run({label, 1, 1, payloadMessages, payload, false}));
    }

    std::printf("\ncost growth, sender processes to one receiver (logging off, %d messages in "
                "all):\n",
                messages);
    printHeader();
    std::optional<Row> sixteenSenders;
    for (const int senders : {1, 2, 4, 8, 16}) {
        // The total stays about the same while the senders grow: 1000 messages make 62 for each of
        // 16 senders, 992 in all. With fewer messages than senders each still sends one.
        const Row row =
            bench.run({std::to_string(senders) + (senders == 1 ? " sender" : " senders"), 1,
                       senders, std::max(messages / senders, 1), defaultPayload, false});
        printRow(row);
        if (senders == 16) {
            // Kept for the receiver's processor time per message, which is printed further down
            // beside that of row A.
            sixteenSenders = row;
        }
    }
    const Row eightLogged =
        bench.run({"8 senders, logging on", 1, 8, std::max(messages / 8, 1), defaultPayload, true});
    printRow(eightLogged);
    counted.push_back(eightLogged);

    // Here the total grows with the channels: 1000 messages make 100 per channel, so 6400 for 64
    // channels. Each channel has one sender, so its waits can be counted by timing.
    const int perChannel = std::max(messages / 10, 10);
    std::printf("\ncost growth, channels with a receiver and a sender each (logging off, %d "
                "messages per channel):\n",
                perChannel);
    printHeader();
    for (const int channels : {1, 2, 4, 8, 16, 32, 64}) {
        printRow(bench.run({std::to_string(channels) + (channels == 1 ? " channel" : " channels"),
                            channels, 1, perChannel, defaultPayload, false}));
    }

    std::printf("\nidle receiver: ");
    // Clock ticks are coarse: at 100 ticks per second, 3 ticks mean 30 ms, and a receiver that
    // used less than one tick may show 0.
    const std::optional<long long> ticks = bench.idleReceiverTicks(idleWindow);
    if (ticks) {
        std::printf("%lld clock ticks (%.1f ms) of processor time over %.1f s (utime+stime from "
                    "/proc/<pid>/stat)\n",
                    *ticks, static_cast<double>(*ticks) * 1000.0 / sysconf(_SC_CLK_TCK),
                    idleWindow.count() / 1000.0);
    } else {
        std::printf("not measured (the receiver did not come up)\n");
    }
    std::printf("peak resident memory (VmHWM): sender %ld kB, receiver %ld kB (row A, logging "
                "off); with logging on %ld kB and %ld kB\n",
                quiet.senderPeakKb, quiet.receiverPeakKb, logged.senderPeakKb,
                logged.receiverPeakKb);
    std::printf("threads per process: sender %ld, receiver %ld (row A, logging off, as the last "
                "send and the receive returned)\n",
                quiet.senderThreads, quiet.receiverThreads);
    const auto receiverMicrosecondsPerMessage = [](const Row &row) {
        // Ticks to microseconds, shared out over the accepted messages: 12 ticks at 100 per second
        // are 120,000 us, or 120 us for each of 1000 messages. The ticks were read as the receiver
        // returned, so its start-up is included.
        return static_cast<double>(row.receiverTicks) * 1e6 / sysconf(_SC_CLK_TCK) /
               std::max<double>(static_cast<double>(row.acceptedCount), 1.0);
    };
    std::printf("receiver processor time per message (utime+stime): %.1f us in row A, logging "
                "off",
                receiverMicrosecondsPerMessage(quiet));
    if (sixteenSenders) {
        std::printf("; %.1f us with 16 senders", receiverMicrosecondsPerMessage(*sixteenSenders));
    }
    std::printf("\n");

    long long lost = 0;
    bool allCounted = true;
    for (const Row &row : counted) {
        // A row counts only when its receipts were counted and all its receivers returned.
        // Otherwise a sum of 0 could come from a row that nobody counted, and the goal would read
        // as met.
        allCounted = allCounted && row.lost.has_value() && row.complete;
        lost += row.lost.value_or(0);
    }
    std::printf("\ngoals:\n");
    std::printf("  median SendMessage %.1f us vs row B %.1f us: %.2fx (goal: within 2x) -> %s\n",
                aMedian, bMedian, ratio(aMedian, bMedian),
                ratio(aMedian, bMedian) <= 2.0 ? "met" : "NOT met");
    int retries = 0;
    for (const Row &row : counted) {
        retries += row.retries;
    }
    std::printf("  lost = %lld in the rows with counted receipts -> %s\n", lost,
                lost == 0 && allCounted ? "met" : "NOT met");
    std::printf("  \"Retry send ipc error reason\" lines in the logging runs: %d\n", retries);
    std::printf("\nwaited: sends that found the receiver not ready at the first probe, from the "
                "sender's log\n  (logging on) or by timing (a call of 10 ms or more, logging off); "
                "ready@1st is the rest.\nfail: sends that did not return 1. lost: accepted but not "
                "received, counted from the receiver's\n  \"Receive message:\" lines (logging on) "
                "or by the raw pull socket (B, C); n/c where a receiver logs\n  nothing: there "
                "every receiver returned on the sleep instruction sent last, unless marked "
                "INCOMPLETE.\n");
    std::printf("load average at the end: %s; the run took %.1f s\n", loadAverage().c_str(),
                static_cast<double>(monotonicNanoseconds() - runStarted) / 1e9);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // The first word picks a role, whose options start at index 2. Anything else goes to the
    // driver, whose options start at index 1.
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "send") {
        return sendRole(Arguments(argc, argv, 2));
    }
    if (role == "receive") {
        return receiveRole(Arguments(argc, argv, 2));
    }
    if (role == "raw-pull") {
        return rawPullRole(Arguments(argc, argv, 2));
    }
    if (role == "raw-push") {
        return rawPushRole(Arguments(argc, argv, 2));
    }
    if (role == "--help" || role == "-h") {
        std::printf("usage: end_to_end [--quick] [--messages N]\n"
                    "Runs the end-to-end rows (our path, the raw transport per message and over "
                    "one connection),\nthe cost growth and the resource figures, and prints the "
                    "table.\n");
        return 0;
    }
    // A write to a peer that has gone should return an error rather than end the driver. An
    // ignored signal stays ignored across the start of a child, so the roles inherit this; the two
    // handlers below do not carry over, and the roles stop on those signals by default.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    try {
        // Catching the exceptions here makes sure that the stack is unwound, so the children are
        // ended and the workspace and socket files removed before the program exits.
        return driver(Arguments(argc, argv, 1));
    } catch (const Interrupted &) {
        // 128 plus the number of SIGINT, 2, as shells report it. An end by SIGTERM returns the
        // same value, since the flag does not tell the two apart.
        return 130;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "end_to_end: %s\n", error.what());
        return 1;
    }
}
