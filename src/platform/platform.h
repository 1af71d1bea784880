// The contract between the library and the operating system.
//
// Core code reaches the operating system only through this header. Each
// function states what it promises; the implementation for each operating
// system lives in a folder of its own and keeps these promises.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellandra::platform {

// ---------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------

// Converts UTF-8 bytes to UTF-16. Every invalid or truncated sequence becomes
// one U+FFFD, so the conversion never fails; an empty input gives an empty text.
std::u16string utf8ToUtf16(std::string_view utf8);

// Converts UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD (EF BF BD).
std::string utf16ToUtf8(std::u16string_view utf16);

// Whether the bytes are well-formed UTF-8: no stray continuation byte, no
// truncated or overlong sequence, no surrogate and nothing above U+10FFFF. A
// text is valid exactly when utf8ToUtf16 replaces nothing in it.
bool isValidUtf8(std::string_view text);

// Where the first unpaired surrogate of a UTF-16 text stands (a high one
// without a low one after it, or a low one without a high one before it), in
// units from the start; nothing when the text is well-formed UTF-16, which is
// exactly when utf16ToUtf8 replaces nothing in it.
std::optional<std::size_t> firstUnpairedSurrogate(std::u16string_view utf16);

// The path separator of the file system, as one character.
char pathSeparator();

// Whether a path text contains a separator of either kind (slash or backslash).
bool containsPathSeparator(std::string_view path);

// ---------------------------------------------------------------------------
// Process and system information
// ---------------------------------------------------------------------------

// Full path of the host program's main executable (not of this library), or
// nothing when the system cannot tell it.
std::optional<std::u16string> executablePath();

// The directory of the system's own configuration, where the log
// configuration may stand, as the system reports it (a stand-in chosen by the
// backend where the system names none). Never ends in a separator unless it
// is the root itself.
std::optional<std::u16string> systemConfigurationDirectory();

// The same directory as a narrow (UTF-8) text.
std::optional<std::string> systemConfigurationDirectoryNarrow();

// The directory where a program puts a file for which nothing names a place:
// one that every program on the system knows without being told. Ends in a
// separator, so that a file name can follow it at once.
const char *defaultFileDirectory();

// What a look at a path found.
enum class PathProbe {
    Found,    // it exists, or the look failed for another reason than absence
    NotFound, // nothing is there, or a directory on the way is missing
};

// Looks at a path without opening it. A directory counts as found, and so does
// a path that cannot be examined for a reason other than absence (no access).
PathProbe probePath(std::u16string_view path);

// What a look at a folder found, without making anything in it.
struct FolderLook {
    bool exists = false; // something is at the path
    bool isFolder = false;
    // Whether the current user may make files in it; nothing where the
    // system cannot tell without making one.
    std::optional<bool> takesNewFiles;
};

// Looks at the folder at the path (UTF-8).
FolderLook lookAtFolder(const std::string &path);

// Milliseconds since an arbitrary fixed moment, from a monotonic clock, kept in
// 32 bits: the value wraps after about 49.7 days.
std::uint32_t tickCount();

// Identifier of the calling process.
std::int32_t processId();

// What tells one process from every other, including those that had or will
// have its identifier: the identifier and a mark of when the process started.
struct ProcessIdentity {
    std::int32_t id = 0;
    std::uint64_t started = 0;
};

// The identity of the calling process.
ProcessIdentity currentProcessIdentity();

// Whether the process of the identity still runs: false once it has ended
// (one that has ended but that its parent has not yet collected counts as
// ended) or when another process now bears its identifier; true when the
// system cannot tell.
bool processStillRuns(const ProcessIdentity &process);

// A watch on one process that tells cheaply, again and again, whether it
// still runs, as processStillRuns does once. Move-only.
struct ProcessWatchState;
struct ProcessWatchCloser {
    void operator()(ProcessWatchState *state) const noexcept;
};
class ProcessWatch {
  public:
    // Starts watching the process of the identity; nothing when it runs no
    // more (or no memory is left).
    static std::optional<ProcessWatch> start(const ProcessIdentity &process);

    ProcessWatch(ProcessWatch &&other) noexcept = default;
    ProcessWatch &operator=(ProcessWatch &&other) noexcept = default;
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;
    ~ProcessWatch() = default;

    const ProcessIdentity &process() const noexcept;
    bool stillRuns() const noexcept;

  private:
    explicit ProcessWatch(ProcessWatchState *state) : state_(state) {}
    std::unique_ptr<ProcessWatchState, ProcessWatchCloser> state_;
};

// Identifier of the calling thread, unique among the live threads of the system.
std::int32_t threadId();

// Whether the calling thread is the process's initial thread, whose
// thread-local objects are destroyed only as the process ends.
bool isInitialThread();

// Blocks the calling thread for at least the given number of milliseconds.
void sleepMilliseconds(std::uint32_t milliseconds);

// How the calling thread takes requests to cancel it.
struct CancellationSetting {
    bool enabled = true;
    bool asynchronous = false;
};

// Holds off requests to cancel the calling thread for a call of the library,
// which releases locks, sockets and buffers on every way out that an end of
// the thread in the middle would skip: cancellation is disabled, and made
// deferred so that enabling it again cannot act. Gives the setting before.
CancellationSetting holdOffCancellation();

// Gives the thread back the setting that holdOffCancellation gave. A request
// made meanwhile acts here when the thread takes it asynchronously (the thread
// ends inside this call, by an unwind through its callers), and at the
// thread's next cancellation point when it takes it deferred. Call it last,
// once the call's result is recorded, from no destructor and from a frame that
// needs no cleanup: from here on an asynchronous request may act anywhere.
void resumeCancellation(CancellationSetting setting);

// For a thread that unwinds out of a call before resumeCancellation (its own
// exit from inside the call): gives back whether cancellation is enabled, and
// leaves the type deferred, so that nothing can act in the destructor. Does
// nothing once dismissed. Not copyable.
class CancellationUnwindGuard {
  public:
    explicit CancellationUnwindGuard(CancellationSetting setting) : setting_(setting) {}
    ~CancellationUnwindGuard();
    CancellationUnwindGuard(const CancellationUnwindGuard &) = delete;
    CancellationUnwindGuard &operator=(const CancellationUnwindGuard &) = delete;
    void dismiss() { dismissed_ = true; }

  private:
    CancellationSetting setting_;
    bool dismissed_ = false;
};

// A value of each thread with an action that runs on the thread as it ends.
//
// The action runs on the ending thread, after the thread's own code has
// returned, and only for a thread that ends while its process lives on: a
// thread that ends with its process (the process exits or is killed) leaves
// what its value holds to the system. The action must not wait for another
// thread, as the system may hold a lock of its own then. Named mutexes that
// the thread owns are still its own while the action runs, so it may release
// them. One object serves every thread; it is made once per process and
// lives until the process ends (its destructor does nothing).
class ThreadEndSlot {
  public:
    using Action = void (*)(void *value);

    explicit constexpr ThreadEndSlot(Action action) noexcept : action_(action) {}
    ThreadEndSlot(const ThreadEndSlot &) = delete;
    ThreadEndSlot &operator=(const ThreadEndSlot &) = delete;

    // The calling thread's value; null until set.
    void *get() noexcept;

    // Sets the calling thread's value; the action runs with it when the
    // thread ends, unless the value is null then. False when the system has
    // no room for it.
    bool set(void *value) noexcept;

    // What the backend calls when a thread with a value ends.
    Action action() const noexcept { return action_; }

  private:
    // The system's slot, made with the first set, plus one; 0 before that.
    std::uintptr_t systemSlot(bool make) noexcept;

    Action action_;
    std::atomic<std::uintptr_t> slotPlusOne_{0};
};

// The longest path that the transport's local endpoints ("ipc://" addresses)
// can bind or connect, in bytes without a terminator.
std::size_t maximumLocalEndpointPathLength();

// Keeps the library that holds this code loaded until the process ends, so
// that a host unloading it while the transport's threads or a receiver's kept
// socket still live cannot pull the code from under them. Later calls change
// nothing.
void pinLibrary();

// ---------------------------------------------------------------------------
// Transport endpoints
// ---------------------------------------------------------------------------

// What keeps every other user out of a local endpoint, for its listener to
// take before it starts. A system guards its endpoints in one of two ways, and
// the backend answers with the way of its own.
//
// The endpoint is a file: its permission bits, which let the owner alone
// connect, whatever the process's file mode mask.
struct EndpointFileMode {
    int permissions = 0;
};
// The endpoint is an object of the system: a security descriptor that lets
// the current user alone connect. It stays valid until the process ends, so
// a listener may keep a pointer to it rather than a copy.
struct EndpointSecurityDescriptor {
    void *descriptor = nullptr;
};
using CurrentUserEndpointAccess = std::variant<EndpointFileMode, EndpointSecurityDescriptor>;

// How a local endpoint is made the current user's alone. Nothing when the
// system cannot make it so (no memory, no account to name).
std::optional<CurrentUserEndpointAccess> currentUserEndpointAccess();

// What the transport tells of the process at the other end of a connection
// to a local endpoint: each item that the system reported for it.
struct LocalPeer {
    std::optional<std::uint64_t> userId;    // the account, as the system numbers accounts
    std::optional<std::uint64_t> processId; // the process
};

// Whether the peer runs as the current user, judged by what the system trusts
// of the items told. False also when they cannot tell it.
bool localPeerIsCurrentUser(const LocalPeer &peer);

// Whether the peer runs in the current login session, where the user's named
// mutexes and receipt boards live: a listener that a sender reaches must, or
// it is not the receiver that they told of but one of another login of the
// same user. True where a system keeps them for all of a user's logins at
// once; false when it cannot be told.
bool localPeerInCurrentSession(const LocalPeer &peer);

// What stands at the path of a local endpoint, as the file system tells one
// file from another.
struct LocalEndpointMark {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
};

// The mark of the endpoint that stands at the path now (one that this process
// bound a moment ago, or one that a sender is about to connect to), or nothing
// when nothing stands there. `path` is the endpoint address without its
// "ipc://" scheme.
std::optional<LocalEndpointMark> markLocalEndpoint(std::string_view path);

// Whether the path still leads to the endpoint of the mark: false once it was
// removed or replaced, so that no peer reaches the endpoint any more. Always
// true where endpoints are not files that others can remove.
bool localEndpointStillThere(std::string_view path, const LocalEndpointMark &mark);

// Whether an endpoint stands at the path now, where the system tells it
// without binding one: instances of a named pipe, which a system may let a
// second listener create beside the first. False where a bind tells it by
// itself.
bool localEndpointPresent(std::string_view path);

// Whether what keeps a new endpoint from binding the path is an endpoint of
// the current user's own in this login session (one whose process is closing
// it or ending), which will give the path up, or nothing any more, as its
// holder gave it up an instant ago: then binding again can succeed. False for
// anything else there, which waiting will not remove: a planted file or
// folder, another user's endpoint, a live endpoint of the user's other login
// session where a system keeps the named mutexes per session.
bool localEndpointHeldByCurrentUser(std::string_view path);

// Tells one name of a named mutex (or of another object) from every other by 16 bytes, which no two
// names share by chance: what a backend puts in place of a name that is too
// long for the system to hold whole. Every process that meets at an object
// must give the same bytes for its name, in every build. Throws
// std::bad_alloc when memory runs out.
using NameFingerprint = std::array<std::uint8_t, 16> (*)(std::u16string_view name);

// The path of the current user's private local endpoint of a channel (the
// address without its "ipc://"): one that only the user's own processes can
// reach and that no other account can take, in the user's own place, which is
// made or checked as the named mutexes' place is. `channelKey` names the
// channel: 32 lowercase hexadecimal digits, the same in every build;
// `fingerprint` stands for a part of the name that the system cannot hold
// whole. Nothing when the place cannot be had or the path would not fit a
// local endpoint: `why` then says why in a few words.
std::optional<std::string> privateLocalEndpointPath(std::string_view channelKey,
                                                    NameFingerprint fingerprint, std::string &why);

// What a look at a local endpoint found, without binding one and without
// sending anything: for a person who asks why a send finds no receiver.
struct LocalEndpointLook {
    bool present = false;    // something stands at the path (a file, a pipe's instances)
    bool isEndpoint = false; // what stands there is an endpoint (a socket file, a pipe)
    std::optional<std::uint64_t> ownerId; // its owner's account number, where a file tells it
    // Its owner's account name, where the system has one: a pipe's is its
    // server's user.
    std::string ownerName;
    bool answers = false; // a connection to it was accepted (and closed at once, unused)
};

// Looks at the local endpoint at the path: what stands there, whose it is,
// and whether a listener takes a connection (one that sends nothing).
LocalEndpointLook lookAtLocalEndpoint(std::string_view path);

// What ended a wait of a receiver.
enum class ReceiveWait {
    Receivable,      // the transport's descriptor is readable: a receive may not block
    EndpointChanged, // the watched endpoint file changed
    TimedOut,
    Failed, // the wait could not be made
};

// A watch on the file of a local endpoint that this process bound: it tells a
// waiting receiver that the file was removed, replaced or moved away, and
// nothing of the other files beside it. Move-only.
struct LocalEndpointWatchState;
struct LocalEndpointWatchCloser {
    void operator()(LocalEndpointWatchState *state) const noexcept;
};
class LocalEndpointWatch {
  public:
    // Whether endpoints here are files that others can remove or replace
    // under their listener, so that a receiver must watch its own: false
    // where localEndpointStillThere is always true.
    static bool needed() noexcept;

    // Starts watching what stands at the path now (the endpoint's file, just
    // bound), never a link's target. Nothing when the system cannot watch it
    // (its limits are reached, its file system does not tell): `why` then
    // says why in a few words.
    static std::optional<LocalEndpointWatch> start(std::string_view path, std::string &why);

    LocalEndpointWatch(LocalEndpointWatch &&other) noexcept = default;
    LocalEndpointWatch &operator=(LocalEndpointWatch &&other) noexcept = default;
    LocalEndpointWatch(const LocalEndpointWatch &) = delete;
    LocalEndpointWatch &operator=(const LocalEndpointWatch &) = delete;
    ~LocalEndpointWatch() = default;

    // Watches one more endpoint file with the same watch, as start does:
    // a change of either wakes the wait. False, with `why`, when it cannot.
    bool add(std::string_view path, std::string &why);

    // Forgets the changes seen so far: a wait then blocks until the next.
    void forgetChanges() noexcept;

  private:
    friend ReceiveWait waitUntilReceivable(int, const LocalEndpointWatch *, int);
    explicit LocalEndpointWatch(LocalEndpointWatchState *state) : state_(state) {}
    std::unique_ptr<LocalEndpointWatchState, LocalEndpointWatchCloser> state_;
};

// Waits until the transport's receive descriptor (one that polls readable
// while a receive would not block) is readable, the watch, when given, saw its
// file change, or the time-out (negative: none) runs out. Receivable comes
// first when both happened: a message that waits is taken before the endpoint
// is bound again. Receivable may be told when a receive then finds nothing
// (the message's connection closed meanwhile).
ReceiveWait waitUntilReceivable(int receiveDescriptor, const LocalEndpointWatch *watch,
                                int timeoutMilliseconds);

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// A local calendar date and time of day.
struct CalendarTime {
    int year = 0;   // in full, e.g. 2019
    int month = 0;  // 1 to 12
    int day = 0;    // day of the month, 1 to 31
    int hour = 0;   // 0 to 23
    int minute = 0; // 0 to 59
    int second = 0; // 0 to 60
};

// Seconds since 1970-01-01 00:00:00 UTC, from the system's real-time clock.
std::int64_t currentUnixTime();

// Converts an instant to local calendar time, with the time zone and daylight
// saving of the environment (TZ). Nothing when the conversion fails.
std::optional<CalendarTime> toLocalTime(std::int64_t unixTime);

// The current local calendar time, or nothing when it cannot be determined.
std::optional<CalendarTime> currentLocalTime();

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// Appends bytes to a file as one write, so that lines appended at once by
// several threads or processes never interleave. Creates the file with
// permissions for its owner only. Refuses a symbolic link at the last
// component, anything that is not a regular file, and a file that another
// user owns (one planted in a shared directory to collect the lines). Returns
// false when the file cannot be opened or written; nothing is written when it
// cannot be opened.
bool appendToFile(const std::string &path, std::string_view bytes);

// The open file of a TextFileReader, as the backend keeps it.
struct TextFileStream;
// Closes the file and lets the stream go.
struct TextFileStreamCloser {
    void operator()(TextFileStream *stream) const noexcept;
};

// A file opened for reading as text, one piece at a time. Move-only; the file
// is closed when the object goes.
class TextFileReader {
  public:
    // Opens a regular file for reading. Nothing when it cannot be opened or
    // is not a regular file (a directory, for instance).
    static std::optional<TextFileReader> open(const std::string &path);

    TextFileReader(TextFileReader &&other) noexcept = default;
    TextFileReader &operator=(TextFileReader &&other) noexcept = default;
    TextFileReader(const TextFileReader &) = delete;
    TextFileReader &operator=(const TextFileReader &) = delete;
    ~TextFileReader() = default;

    // Reads like the C library's fgets: at most size - 1 bytes, stopping after
    // a line feed, and terminates them. A carriage return directly before a
    // line feed is dropped (text mode). Returns false at the end of the file
    // or on a read error, with nothing read.
    bool readPiece(char *buffer, int size);

    // What skipUtf8ByteOrderMark found at the start of the file.
    enum class ByteOrderMarkSkip {
        Skipped,    // a mark stood there; the text begins after it
        Absent,     // none: the text begins at the first byte
        Unreadable, // the start could not be read: nothing can be read from the file
    };

    // Skips a UTF-8 byte order mark (EF BB BF) that stands at the very start
    // of the file, as some editors write one before the text; call it before
    // the first readPiece. A file without one reads from its first byte, as
    // it would without the call.
    ByteOrderMarkSkip skipUtf8ByteOrderMark();

  private:
    explicit TextFileReader(TextFileStream *stream) : stream_(stream) {}
    std::unique_ptr<TextFileStream, TextFileStreamCloser> stream_;
};

// Why a private file was refused.
enum class PrivateFileError {
    None,
    Missing,      // nothing at the path
    NotRegular,   // a directory, a link, a device, ...
    WrongOwner,   // not owned by the effective user
    OpenToOthers, // grants any permission to group or others
    Unreadable,   // cannot be opened or read
    TooLarge,     // longer than the caller's limit
};

// Reads a small file that only its owner may see: a regular file, not a
// symbolic link, owned by the effective user, with no permission for group or
// others. The checks are made on the opened file. On success the content is in
// `content` and None is returned; on failure `content` is left empty.
PrivateFileError readPrivateFile(const std::string &path, std::size_t maximumSize,
                                 std::string &content);

// Why a private file was not written.
enum class PrivateFileWriteError {
    None,
    Exists,      // something stands at the path, and it was not to be replaced
    Link,        // a symbolic link (or another kind of link) stands at the path
    NotRegular,  // a directory, a device, a pipe, ... stands at the path
    WrongOwner,  // the file at the path belongs to another user
    NoDirectory, // a directory on the way cannot be made; `why` names it and tells why
    Unwritable,  // the file cannot be made, written or put in place; `why` tells why
};

// Writes a small file that only its owner may open, creating the missing
// directories leading to it for the owner alone. The content goes into a new
// file beside it, made durable, which then takes the path in one step: a
// reader finds the old file, the new one or none, never a part, and a failure
// leaves what stood at the path as it was and nothing of the new file. What
// stands at the path already is refused when it is a link (never followed,
// never replaced, whatever `replace` says), unless `replace` is true, when it
// is not a regular file and when another user owns it. `why` is set for
// NoDirectory and Unwritable, in the system's words.
PrivateFileWriteError writePrivateFile(const std::string &path, std::string_view content,
                                       bool replace, std::string &why);

// The current user's configuration directory, where the user's own settings
// of every program stand (the backend names the system's usual place).
// Nothing when it cannot be found.
std::optional<std::string> userConfigDirectory();

// The environment variables that userConfigDirectory looks at, in its order.
std::vector<const char *> userConfigDirectoryVariables();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environmentVariable(const char *name);

// Sets an environment variable of the process, where the system and every
// library in the process read it. False when the system refuses it.
bool setEnvironmentVariable(const char *name, const std::string &value);

// Fills the buffer from the system's cryptographically secure random source.
bool secureRandomBytes(std::span<std::uint8_t> buffer);

// Wipes a buffer so that no copy of a secret stays behind in freed memory,
// in the system's form that the compiler cannot drop as dead stores.
void wipeBuffer(void *buffer, std::size_t size) noexcept;

// ---------------------------------------------------------------------------
// Command lines for the user
// ---------------------------------------------------------------------------

// A text as one word of a command line of the system's usual shell, quoted
// where it must be: for a line that the user can paste.
std::string commandLineWord(std::string_view text);

// The command line of the system's usual shell that lets the owner of a file
// alone in, for the file that `fileWord` (a commandLineWord) names.
std::string ownerOnlyCommandLine(std::string_view fileWord);

// An environment variable's value as the system's usual shell writes it:
// for help texts that tell where something is looked for.
std::string environmentVariableWord(std::string_view name);

// The places that userConfigDirectory tries, in its order, as the user
// writes them (environmentVariableWord for a variable).
std::vector<std::string> userConfigDirectoryWords();

// The place of systemConfigurationDirectory, as the user knows it.
std::string systemConfigurationDirectoryWords();

// How a file that only its owner may open (writePrivateFile, readPrivateFile)
// is kept so, in the system's terms: a few words for help texts.
std::string ownerOnlyFileWords();

// What makes a file open to others (PrivateFileError::OpenToOthers), in the
// system's terms, to follow "the file ...".
std::string openToOthersWords();

// ---------------------------------------------------------------------------
// The process's command line and its standard streams
// ---------------------------------------------------------------------------

// The words of the command line that started the process, as UTF-8 texts,
// the program's name first. Where the system hands a program its words as
// bytes they are argv as it is: the caller judges their encoding. Where it
// keeps the command line in UTF-16, argv (in a narrow code page that cannot
// hold most characters) is not used: the words are split from the UTF-16
// command line by the system's rule and each is converted. A word after the
// program's name that is not well-formed UTF-16 has no UTF-8 form: then
// nothing is given and `problem` says which word it is and why.
std::optional<std::vector<std::string>> commandLineArguments(int argc, char **argv,
                                                             std::string &problem);

// The two streams that a program writes its words to.
enum class StandardStream { Output, Error };

// Writes UTF-8 text to the stream at once, nothing of it kept in a buffer.
// A console of the system shows the characters the text stands for,
// whatever narrow code page it is set to; a file or pipe gets the bytes as
// they are, with the line ends of the C library's text mode of the system.
// False when not all of it could be written.
bool writeStandardText(StandardStream stream, std::string_view utf8);

// ---------------------------------------------------------------------------
// Users
// ---------------------------------------------------------------------------

// The name of the account the calling thread runs as, or nothing when the
// system cannot tell it. An account that the system knows by its number alone
// is named by the number in decimal. Throws std::bad_alloc when memory runs
// out.
std::optional<std::u16string> currentUserName();

// ---------------------------------------------------------------------------
// Named mutexes
// ---------------------------------------------------------------------------

// How a wait on a named mutex ended.
enum class WaitResult {
    Taken,     // the calling thread owns the mutex now
    TimedOut,  // another thread owns it still
    Abandoned, // its owner ended while holding it; the caller owns it now
    Failed,    // the wait could not be made
};

// A folder where the current user's named objects may live, as a look finds
// it without making or changing anything.
struct ObjectFolderLook {
    enum class State {
        Usable,   // the user's own, as the objects need it
        Missing,  // not there; the first object makes it in this place
        Refused,  // something that is not the user's own stands there: no object can be had
        Unusable, // this place cannot hold it (no such place, closed to the user): the next may
    };
    std::string path;
    State state = State::Missing;
    std::string refusal; // for Refused, after the path: "is owned by uid 1234", ...
};

// The folders for the current user's named objects, in the order in which
// the objects look for them, each as a look finds it, without making any.
// Empty where the objects live in no folder but in the system's own names.
std::vector<ObjectFolderLook> lookAtObjectFolders();

// Why a named mutex could not be had.
struct NamedMutexFailure {
    // A few words for a log line: "no space", "no descriptor", "name refused", ...
    std::string reason;
    // The folder where the user's objects belong, when it is refused as not
    // the user's own (another user's, a link, open to others): nothing can be
    // had until it is removed. Empty otherwise.
    std::string refusedFolder;
};

// One open handle, as the backend keeps it.
struct NamedMutexState;
// Closes the handle (without releasing the mutex) and lets the state go.
struct NamedMutexCloser {
    void operator()(NamedMutexState *state) const noexcept;
};

// A handle to a mutex that threads of all processes of one user find by name.
//
// - Created or opened by name, not owned at first; opening an existing object
//   is the normal case.
// - Ownership belongs to a thread; the owner may take it again, and each take
//   needs its own release. Only the owner can release it.
// - When the owning thread ends, or its process is killed, while it holds the
//   mutex, the next wait answers Abandoned and makes the waiter its owner.
// - The object exists while any handle to it is open in any process (those of
//   a killed process count as closed). When the last handle closes, the name
//   disappears, even while a thread owns the object, and the next create makes
//   a fresh, free one.
// - The objects of one user are out of reach of every other user: they can
//   neither open, create nor change them.
// - Handles are not inherited: in a child process the copies of its parent's
//   handles are closed, and the child owns none of the parent's mutexes.
//
// Move-only; the destructor closes the handle without releasing the mutex.
class NamedMutex {
  public:
    // Creates the object or opens the existing one; `fingerprint` stands for
    // the name where the system cannot hold it whole. Nothing when the system
    // refuses the name (one holding a backslash, for instance), has no room,
    // or the user's place for objects is not the user's own; then `failure`,
    // when given, tells why. Never waits for another user.
    static std::optional<NamedMutex> createOrOpen(std::u16string_view name,
                                                  NameFingerprint fingerprint,
                                                  NamedMutexFailure *failure = nullptr);

    NamedMutex(NamedMutex &&other) noexcept = default;
    NamedMutex &operator=(NamedMutex &&other) noexcept = default;
    NamedMutex(const NamedMutex &) = delete;
    NamedMutex &operator=(const NamedMutex &) = delete;
    ~NamedMutex() = default;

    // Waits until the calling thread owns the mutex or the time-out runs out.
    // A time-out of 0 tests once without waiting. The waiter sleeps in the
    // kernel and wakes as soon as the owner releases.
    WaitResult wait(std::uint32_t timeoutMilliseconds);

    // Gives back one take of the mutex. Returns false when the calling thread
    // does not own it.
    bool release();

    // Closes the handle now (what the destructor does).
    void close() noexcept;

    // Whether this object holds an open handle.
    bool isOpen() const noexcept;

    // Whether both handles are open on one and the same object.
    bool sharesObjectWith(const NamedMutex &other) const noexcept;

    // Whether the handle's name still leads to its object: false once the
    // object was removed or replaced under the handle (where names are files
    // that the user may remove), so that those who open the name now no
    // longer meet this handle's object. Cheap enough for every use of a kept
    // handle; false for a closed one.
    bool stillNamed() const noexcept;

  private:
    explicit NamedMutex(NamedMutexState *state) : state_(state) {}
    std::unique_ptr<NamedMutexState, NamedMutexCloser> state_;
};

// ---------------------------------------------------------------------------
// Shared boards
// ---------------------------------------------------------------------------

// One open handle of a shared board, as the backend keeps it.
struct SharedBoardState;
// Unmaps the board, closes the handle and lets the state go.
struct SharedBoardCloser {
    void operator()(SharedBoardState *state) const noexcept;
};

// A few bytes of memory that the threads of all processes of one user find by
// name, in the user's private place of the named mutexes, with a wake-up for
// those who wait on a 32-bit word of it.
//
// - Created or opened by name. The bytes are zero when the handle is the only
//   one open on the object, in any process (the object may have been left by
//   processes that ended): a board holds nothing that outlives every handle.
// - The object exists while any handle to it is open in any process, like a
//   named mutex; the name of a board and that of a mutex never meet.
// - The boards of one user are out of reach of every other user: they can
//   neither open, create, read nor change them.
//
// Move-only; the destructor closes the handle.
class SharedBoard {
  public:
    // The largest board, in bytes.
    static constexpr std::size_t maximumSize = 4096;

    // Creates the object or opens the existing one, of `size` bytes (at most
    // maximumSize); `fingerprint` stands for the name where the system cannot
    // hold it whole. Nothing when the system refuses the name or has no room,
    // when the user's place is not the user's own, or when an object of the
    // name has another size; then `failure`, when given, tells why.
    static std::optional<SharedBoard> createOrOpen(std::u16string_view name,
                                                   NameFingerprint fingerprint, std::size_t size,
                                                   NamedMutexFailure *failure = nullptr);

    SharedBoard(SharedBoard &&other) noexcept = default;
    SharedBoard &operator=(SharedBoard &&other) noexcept = default;
    SharedBoard(const SharedBoard &) = delete;
    SharedBoard &operator=(const SharedBoard &) = delete;
    ~SharedBoard() = default;

    // The board's bytes, aligned for 8-byte words; every process sees the
    // same memory. Valid while the handle is open.
    void *bytes() const noexcept;

    // Waits while the 32-bit word at `word` (a word of this board) holds
    // `expected`: returns when the word differs, when a wake came, or at the
    // latest once the time-out ran out. It may also return early, and a wake
    // given just before the wait began may be missed, so a caller looks at
    // the word again and keeps its time-outs short.
    void waitWhile(const std::atomic<std::uint32_t> &word, std::uint32_t expected,
                   std::uint32_t timeoutMilliseconds) const noexcept;

    // Wakes every thread, of any process, that waits on a word of the board.
    // Never blocks; safe where waiting for another thread is not.
    void wakeAll(const std::atomic<std::uint32_t> &word) const noexcept;

    // Whether the board's name still leads to this object: false once it was
    // removed or replaced under the handle (where names are files that the
    // user may remove), so that others no longer meet this handle's bytes.
    bool stillNamed() const noexcept;

    // Closes the handle now (what the destructor does).
    void close() noexcept;

    bool isOpen() const noexcept;

  private:
    explicit SharedBoard(SharedBoardState *state) : state_(state) {}
    std::unique_ptr<SharedBoardState, SharedBoardCloser> state_;
};

} // namespace pellandra::platform
