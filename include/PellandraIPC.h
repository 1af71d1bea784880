/*
 * PellandraIPC: send one signed control instruction from a process of a desktop
 * user to a receiving thread in another process of the same user.
 *
 * The C ABI of the library. The header compiles as C89 and later and as C++.
 *
 * How a message travels: the sending host fills a PellandraMessage record,
 * stamps it with PellandraMessage_GetTimeValue and
 * PellandraMessage_ComputeHashValue, and passes it to
 * PellandraMessage_SendMessage. A thread of the receiving host sits in
 * PellandraMessage_Receiver on the channel named by the record's To text; it
 * checks the time value and the digest of every message and acts on the two
 * instructions below. The receiver answers with a receipt beside the
 * channel's locks, and the send returns once it has the verdict (see
 * PellandraMessage_SendMessage); nothing travels back on the socket.
 *
 * Why a call ended: every call of these four functions and of
 * PellandraMessage_WaitUntilReceiverGone leaves a result on
 * the calling thread (PELLANDRA_RESULT_...), which
 * PellandraMessage_GetLastResult tells and PellandraMessage_GetResultText puts
 * in words. The diagnostic log, switched on by a ZOVPellandra.ini file, tells
 * the details.
 *
 * Where the diagnostic log's configuration is looked for: the first call of
 * one of the five calls in a process looks for ZOVPellandra.ini, in this order,
 * and reads the first place that exists (a folder of that name, or a place
 * that cannot be examined, counts as found, and leaves logging off):
 *   on Linux:   the folder of the host's executable (/proc/self/exe), then
 *               $WINDIR when it holds an absolute path, else /etc, then the
 *               Temp folder inside that one (by default /etc/Temp);
 *   on Windows: the folder of the host's executable, then the Windows
 *               directory (GetWindowsDirectoryW), then its Temp folder.
 * It is read once per process: a file made or changed later counts from the
 * next process on. Its section [ZOVPellandra] needs "Log Level=5" (or more)
 * for the library's lines; "Log File" names the log, in which the date is put
 * before the last full stop (by default /tmp/DWLog_DATE.log on Linux,
 * C:\DWLog_DATE.log on Windows). Logging off changes nothing else.
 *
 * Thread cancellation (POSIX threads): each of the five calls holds off a
 * request to cancel the calling thread for the whole call, whether the thread
 * takes cancellation deferred or asynchronously. A request made during a call
 * takes effect when the call returns, after its last result is recorded: at
 * once for an asynchronous thread (the call does not come back to its caller;
 * the thread's cleanup handlers run, where PellandraMessage_GetLastResult
 * tells how the call ended), at the thread's next cancellation point for a
 * deferred one. Cancellation never shortens a call and never makes one end
 * the process. For each blocking call that means:
 *   PellandraMessage_SendMessage: the send goes on to its own end (the wait
 *     for another sender, for the receiver to be ready, for the receipt) and
 *     gives the sender lock back; the thread ends after it.
 *   PellandraMessage_Receiver: the receiver goes on receiving until an
 *     instruction ends the call or setting up fails; finalFunction runs with
 *     cancellation still held off. The thread then ends and its claim of the
 *     channel ends with it. In the exit mode the process ends as always.
 *   PellandraMessage_WaitUntilReceiverGone: the wait goes on until the
 *     receiver is gone or the time is up.
 *   PellandraMessage_GetTimeValue and PellandraMessage_ComputeHashValue do not
 *     block (the digest's first call reads the secret file); the thread ends
 *     after them in the same way.
 * A call that returns leaves the thread's cancellation state and type as it
 * found them. Windows has no such cancellation.
 *
 * Building against the library: link libPellandraIPC (the CMake package
 * PellandraIPC, or the pkg-config file pellandraipc). Define
 * PELLANDRA_IPC_STATIC before including this header when linking a static
 * build of the library.
 */
#ifndef PELLANDRA_IPC_H
#define PELLANDRA_IPC_H

#include "PellandraIPCVersion.h"

/*
 * PELLANDRA_IPC_API marks the exported functions. PELLANDRA_IPC_BUILDING is
 * defined only while the library itself is compiled; a host never defines it.
 */
#if defined(PELLANDRA_IPC_STATIC)
#define PELLANDRA_IPC_API
#elif defined(_WIN32)
#if defined(PELLANDRA_IPC_BUILDING)
#define PELLANDRA_IPC_API __declspec(dllexport)
#else
#define PELLANDRA_IPC_API __declspec(dllimport)
#endif
#elif defined(PELLANDRA_IPC_BUILDING) && (defined(__GNUC__) || defined(__clang__))
#define PELLANDRA_IPC_API __attribute__((visibility("default")))
#else
#define PELLANDRA_IPC_API
#endif

/* The calling convention of every function of the library and of the final function. */
#if defined(_WIN32)
#define PELLANDRA_IPC_CALL __cdecl
#else
#define PELLANDRA_IPC_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One message. Every member is a NUL-terminated UTF-8 text owned by whoever
 * filled the record; the library only reads a record that a host passes in,
 * never keeps a pointer to it after the call and never frees it.
 *
 * From        the sender's name, logged by the receiver.
 * To          the channel name (see Limits below).
 * Instruction PELLANDRA_INSTRUCTION_SUICIDE, PELLANDRA_INSTRUCTION_SLEEP, or any
 *             other text, which the receiver logs and drops.
 * Message     any text; the receiver only logs it.
 * TimeValue1..TimeValue4
 *             the text that PellandraMessage_GetTimeValue writes, in pieces (the
 *             receiver reads up to 3, 4, 4 and 5 characters back); a host may
 *             split the text anywhere, since only the concatenation is used.
 * HashValue   the 128-character text that PellandraMessage_ComputeHashValue
 *             writes for this record, computed after every other member is set.
 *
 * Values are sent as they stand: nothing is escaped. A double quote inside a
 * value is written as a backslash and a quote, which the receiver reads back
 * as the quote alone; it keeps every other escape as written (a backslash
 * followed by n stays two characters), and a backslash must begin one of
 * \" \\ \/ \b \f \n \r \t or be followed by u and four hexadecimal digits.
 * PellandraMessage_ComputeHashValue signs the texts as the receiver reads them
 * back, and the send refuses a record that the receiver would read back
 * otherwise (PELLANDRA_RESULT_ENVELOPE_UNREADABLE): a bare quote, a backslash
 * before a value's end, an escape it does not know.
 */
typedef struct PellandraMessage {
    const char *From;
    const char *To;
    const char *Instruction;
    const char *Message;
    const char *TimeValue1;
    const char *TimeValue2;
    const char *TimeValue3;
    const char *TimeValue4;
    const char *HashValue;
} PellandraMessage;

/*
 * The function a receiver calls on the suicide instruction: on the receiving
 * thread, once, with no arguments, inside PellandraMessage_Receiver. By then
 * the receiver has stopped receiving and the sender has its verdict
 * (PELLANDRA_RESULT_ACTED_ON); the endpoint stays bound and the channel stays
 * claimed by the thread, for the thread's next call (a sender meanwhile finds
 * the receiver not ready). Cancellation of the thread stays held off while it
 * runs. The receiver returns when it returns.
 */
typedef void(PELLANDRA_IPC_CALL *PellandraFinalFunction)(void);

/* The two instructions a receiver acts on; every other one is logged and dropped. */
#define PELLANDRA_INSTRUCTION_SUICIDE "PellandraInstruction_Suicide"
#define PELLANDRA_INSTRUCTION_SLEEP "PellandraInstruction_Sleep"

/* Length of a HashValue text, without its terminator. */
#define PELLANDRA_HASH_VALUE_LENGTH 128
/* A buffer that holds every HashValue text with its terminator. */
#define PELLANDRA_HASH_VALUE_BUFFER_SIZE (PELLANDRA_HASH_VALUE_LENGTH + 1)
/* A buffer that holds every time value text (16 hexadecimal digits at most) with its terminator. */
#define PELLANDRA_TIME_VALUE_BUFFER_SIZE 17

/*
 * Limits.
 *
 * Channel name: a UTF-8 text without a path separator ('/' or '\') whose
 * endpoint "/tmp/NAME.ipc" fits the local endpoint's path limit of the
 * platform: at most 98 bytes on Linux (a Unix-domain socket path holds 107),
 * at most 118 bytes on Windows (the named pipe \\.\pipe\/tmp/NAME.ipc, whose
 * path after the pipe prefix the transport keeps within 127 bytes).
 * The send and the receiver refuse a name that is absent, holds a separator,
 * is too long or is not UTF-8.
 *
 * Envelope: the message travels as the JSON text
 *   {"From":"..", "To":"..", "Instruction":"..", "Message":"..",
 *    "TimeValue":"..", "HashValue":".."}
 * (one line), which is PELLANDRA_ENVELOPE_FIXED_LENGTH bytes plus the lengths of the six
 * values (TimeValue being the four pieces joined). A host keeps it within
 * PELLANDRA_ENVELOPE_MAX_LENGTH bytes, the longest that the log lines of both
 * sides hold whole: with a 16-character time value and the 128-character
 * HashValue, From, To, Instruction and Message share 283 bytes. A receiver
 * refuses any message of 4096 bytes or more, and the send refuses such an
 * envelope before connecting (PELLANDRA_RESULT_ENVELOPE_TOO_LARGE).
 */
#define PELLANDRA_ENVELOPE_FIXED_LENGTH 84
#define PELLANDRA_ENVELOPE_MAX_LENGTH 511

/*
 * Delivers one message to the receiver of the channel named by message->To.
 *
 * What a 1 means. A receiver of this library announces with its claim that it
 * writes receipts: for each envelope it takes from its socket and judges, it
 * writes the verdict beside the channel's locks, where only the user's own
 * processes reach it. Against such a receiver the call returns 1 only once the
 * receiver has taken and judged the envelope, and the last result is the
 * verdict:
 *   PELLANDRA_RESULT_ACTED_ON            sleep or suicide: the receiver acts on it
 *                                        (before finalFunction runs, exit is
 *                                        called or its call returns);
 *   PELLANDRA_RESULT_RECEIVED_NOT_ACTED  valid, with another instruction: logged
 *                                        and dropped;
 *   PELLANDRA_RESULT_REFUSED_STALE       its time value was not within 2 seconds
 *                                        before the receiver's clock;
 *   PELLANDRA_RESULT_REFUSED_DIGEST      its HashValue did not match: the texts
 *                                        or the secrets of the two sides differ;
 *   PELLANDRA_RESULT_REFUSED_UNREADABLE  the receiver could not read it.
 * It returns 0 with PELLANDRA_RESULT_NOT_RECEIVED when the envelope can no
 * longer be acted on: the receiver's claim ended or its process died before it
 * took the envelope, or the envelope went stale (its time value more than 2
 * seconds behind) without being taken. A receiver never acts on an envelope
 * after such a 0, so the host may stamp the record again and send again.
 *
 * Against a receiver that writes no receipts (an older build, or any nanomsg
 * PULL peer), the call returns 1 as soon as the transport accepted the whole
 * envelope, with PELLANDRA_RESULT_DELIVERED: the receiving process has the
 * bytes, and checks them afterwards. A host whose environment sets
 * PELLANDRA_IGNORE_RECEIPTS to 1 gets that answer from every receiver. Every
 * other 0 comes before the envelope was sent, or when the transport refused
 * it; the last result tells why.
 *
 * Who listens: the send hands the envelope only to a listener that runs as
 * the calling user (on Linux, the credentials of the connected socket's peer
 * against the effective uid; on Windows, the user of the pipe server's
 * process). A connection to a listener of another user, such as one that took
 * the endpoint while the receiver was away, or to a listener in another login
 * session of the same user on Windows (not the receiver that this session's
 * locks tell of), is closed before anything of the envelope goes out, and the
 * call returns 0 with PELLANDRA_RESULT_LISTENER_NOT_OURS as soon as that is
 * seen.
 *
 * Blocks the calling thread, in these steps, each of which can end the call:
 *   1. the record and its To text are checked (NO_RECORD, CHANNEL_...), and a
 *      forked child is refused (FORKED_CHILD);
 *   2. without a receiver on the channel it returns at once (NO_RECEIVER);
 *   3. while another sender of the same channel delivers, it waits for that
 *      sender, in attempts of 2 seconds, without limit (a sender lock that
 *      cannot be had at all: LOCK_UNAVAILABLE after about 2.56 seconds);
 *   4. it waits for the receiver to be ready: 256 probes 10 ms apart, a
 *      little over 2.56 seconds at most (RECEIVER_NOT_READY);
 *   5. it judges the envelope as a receiver would (TEXT_ABSENT,
 *      TIME_VALUE_TOO_LONG, ENVELOPE_UNREADABLE, ENVELOPE_TOO_LARGE,
 *      ENVELOPE_STALE): nothing is connected for a refused one;
 *   6. it connects and hands the envelope over, trying for about 1 second
 *      (TRANSPORT_FAILED, LISTENER_NOT_OURS);
 *   7. it waits for the receipt for as long as the envelope stays fresh
 *      (about 3 seconds at most, 3.5 seconds by the monotonic clock should
 *      the system's clock be set back; far less in the common case): a
 *      receiver's claim that ends is seen at once, a receiver's process that
 *      dies within about 50 ms (NOT_RECEIVED).
 * A request to cancel the thread meanwhile takes effect when the call returns
 * (see thread cancellation above).
 *
 * Thread safety: any number of threads and processes may send at once;
 * concurrent sends to one channel are serialised by the channel's sender lock,
 * held until the receipt came or the wait ended, and sends to different
 * channels do not wait for each other. The record is only read. A time value
 * that went stale while the send waited for its turn gives
 * PELLANDRA_RESULT_ENVELOPE_STALE: stamp the record again and send again.
 */
PELLANDRA_IPC_API unsigned char PELLANDRA_IPC_CALL
PellandraMessage_SendMessage(const PellandraMessage *message);

/*
 * Makes the calling thread the receiver of the channel and blocks it until an
 * instruction ends the call:
 *   - the sleep instruction: the call returns (PELLANDRA_RESULT_RETURNED_ON_SLEEP);
 *   - the suicide instruction with a finalFunction: finalFunction runs on this
 *     thread, then the call returns (PELLANDRA_RESULT_FINAL_FUNCTION_RAN);
 *   - the suicide instruction without one (finalFunction NULL, the exit mode):
 *     the library ends the WHOLE PROCESS with exit(0). Every thread of the host
 *     ends, the atexit handlers and static destructors run (on this thread,
 *     where the last result reads PELLANDRA_RESULT_EXIT_MODE), and the call
 *     never returns.
 * Every other message is logged and dropped, and the receiver waits again; a
 * message whose time value is stale or whose HashValue does not match is
 * dropped the same way, and so is one whose sender gave up waiting for its
 * receipt (its send returned 0). For each message it takes, the receiver
 * writes a receipt for the sender (see PellandraMessage_SendMessage) before it
 * acts. The call also returns when setting up fails: the
 * channel name is refused, the socket cannot be made or bound, or the channel's
 * locks cannot be had; the last result tells which.
 *
 * Blocks without limit while it waits for messages. Setting up waits up to
 * about 21 minutes for another receiver of the same channel and user to end
 * (PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED), and about 2.56 seconds for a lock
 * that cannot be had at all (PELLANDRA_RESULT_LOCK_UNAVAILABLE).
 * A request to cancel the thread meanwhile takes effect when the call returns
 * (see thread cancellation above): the thread ends after the instruction that
 * ends the call, with its claim released, and never inside the call.
 *
 * Thread safety: one receiver per channel and user at a time; a second one
 * waits for the first as above. Several threads of one process may each run a
 * receiver on a different channel. The first call on a thread claims the
 * channel for that thread until the thread ends: the endpoint stays bound
 * between calls, so a message that arrives after the call returned is taken by
 * the next call on the same thread (a sender finds the receiver not ready
 * meanwhile), and a receiver on another thread or process waits for the thread
 * to end. A thread that ends with its process (the end of main, exit, the exit
 * mode) holds the channel until the process is gone, however long its exit
 * handlers take; a receiver that waits meanwhile takes the channel then. In a
 * child forked without exec from a process that used the
 * transport, the call refuses to run (PELLANDRA_RESULT_FORKED_CHILD).
 *
 * The channel name is only read, and only during the call. The last result is
 * set after finalFunction returns, so a send made inside finalFunction does not
 * leave its result behind.
 */
PELLANDRA_IPC_API void PELLANDRA_IPC_CALL
PellandraMessage_Receiver(const char *channelName, PellandraFinalFunction finalFunction);

/*
 * Waits until no receiver holds the channel: its claim ended (its thread ended
 * while its process lives on) or its process is gone. Returns 1 then
 * (PELLANDRA_RESULT_RECEIVER_GONE), at once when no receiver holds it, and 0
 * when the time ran out first (PELLANDRA_RESULT_RECEIVER_STILL_THERE), when
 * the receiver is the calling thread itself, whose claim cannot end during the
 * call (PELLANDRA_RESULT_RECEIVER_IS_CALLER), or when the channel name is
 * refused or its lock cannot be had.
 *
 * It only looks: it takes the channel's exist lock for an instant once it is
 * free, like a sender's probe, and claims nothing. Blocks at most about
 * `milliseconds`; the wait wakes as soon as the receiver is gone.
 *
 * An updater that replaces the program of a receiver sends the suicide
 * instruction, which answers 1 with PELLANDRA_RESULT_ACTED_ON from a receiver
 * of this library, then calls this function on the channel: once it returns 1,
 * the old receiver's process no longer holds the channel (in the exit mode, the
 * process has ended), and the new program can be put in place and started.
 */
PELLANDRA_IPC_API unsigned char PELLANDRA_IPC_CALL
PellandraMessage_WaitUntilReceiverGone(const char *channelName, unsigned int milliseconds);

/*
 * Writes the current time value, the one a receiver compares with its own
 * clock, as lower-case hexadecimal text with its terminator into buffer.
 * Returns the number of characters written (without the terminator), or 0 when
 * buffer is null or too small (PELLANDRA_RESULT_BUFFER_TOO_SMALL). A buffer of
 * PELLANDRA_TIME_VALUE_BUFFER_SIZE bytes always suffices. Does not block; safe
 * from any thread.
 */
PELLANDRA_IPC_API unsigned PELLANDRA_IPC_CALL PellandraMessage_GetTimeValue(char *buffer,
                                                                            unsigned size);

/*
 * Writes the 128-character HashValue of the record (its From, To, the four
 * TimeValue pieces, Instruction and Message, with the installation's secret)
 * and a terminator into buffer. The texts are taken as the receiver reads
 * them back: each backslash and quote pair counts as the quote alone. Returns 1, or 0 with the
 * reason as the last result: the record or one of those texts is absent, size is below
 * PELLANDRA_HASH_VALUE_BUFFER_SIZE, or no usable secret is available (missing,
 * not a regular file, another owner, open to others, unreadable, badly formed).
 *
 * The secret is read once per process, on first use, from the file that
 * PELLANDRA_SECRET_FILE names, else
 *   on Linux:   $XDG_CONFIG_HOME/pellandra/envelope-secret (when that holds an
 *               absolute path), else
 *               ~/.config/pellandra/envelope-secret;
 *   on Windows: %APPDATA%\pellandra\envelope-secret.
 * Only its owner may open it: on Linux no permission for group or others
 * (mode 0600), on Windows an access list that grants nobody but its owner,
 * SYSTEM and Administrators. `pellandra secret generate` makes one. Reads
 * only that file; safe from any thread. The record is only read.
 */
PELLANDRA_IPC_API int PELLANDRA_IPC_CALL
PellandraMessage_ComputeHashValue(const PellandraMessage *record, char *buffer, unsigned size);

/*
 * Results: why the calling thread's last call of PellandraMessage_SendMessage,
 * PellandraMessage_Receiver, PellandraMessage_GetTimeValue,
 * PellandraMessage_ComputeHashValue or PellandraMessage_WaitUntilReceiverGone
 * ended.
 */
/* Any of the five calls. */
/* GetTimeValue or ComputeHashValue wrote its text; also before a thread's first call. */
#define PELLANDRA_RESULT_SUCCESS 0
/* Any of the five: memory ran out; the call gave up, holding nothing. */
#define PELLANDRA_RESULT_OUT_OF_MEMORY 1
/* Any of the five: an unexpected fault stopped the call at the library's edge. */
#define PELLANDRA_RESULT_INTERNAL_ERROR 2
/* Send or Receiver in a child forked without exec from a process that used the transport. */
#define PELLANDRA_RESULT_FORKED_CHILD 3
/* The channel name (the send's To text, the receiver's and the wait's argument). */
/* Send, Receiver, WaitUntilReceiverGone: the name is NULL. */
#define PELLANDRA_RESULT_CHANNEL_ABSENT 4
/* Send, Receiver, WaitUntilReceiverGone: the name holds '/' or '\'. */
#define PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR 5
/* Send, Receiver, WaitUntilReceiverGone: over 98 bytes on Linux, 118 on Windows. */
#define PELLANDRA_RESULT_CHANNEL_TOO_LONG 6
/* Send, Receiver, WaitUntilReceiverGone: the name is not valid UTF-8. */
#define PELLANDRA_RESULT_CHANNEL_NOT_UTF8 7
/* Send (sender lock), Receiver (exist or ready lock), WaitUntilReceiverGone (exist
 * lock): the lock object cannot be had at all (no space or descriptor, a lock
 * folder that is not the user's) for about 2.56 seconds. */
#define PELLANDRA_RESULT_LOCK_UNAVAILABLE 8
/* PellandraMessage_SendMessage. */
/* Send returned 1: a receiver without receipts (or PELLANDRA_IGNORE_RECEIPTS=1) has the bytes. */
#define PELLANDRA_RESULT_DELIVERED 10
/* Send or ComputeHashValue: the record pointer is NULL. */
#define PELLANDRA_RESULT_NO_RECORD 11
/* Send: a text of the record is NULL (To: CHANNEL_ABSENT); ComputeHashValue: a text it digests. */
#define PELLANDRA_RESULT_TEXT_ABSENT 12
/* Send, before connecting: TimeValue1..4 joined are longer than 511 characters. */
#define PELLANDRA_RESULT_TIME_VALUE_TOO_LONG 13
/* Send, at once: no receiver holds the channel (start it first, or send again). */
#define PELLANDRA_RESULT_NO_RECEIVER 14
/* Send: a receiver holds the channel but was not waiting for 256 probes (about 2.56 s). */
#define PELLANDRA_RESULT_RECEIVER_NOT_READY 15
/* Send, before connecting: the envelope is 4096 bytes or more. */
#define PELLANDRA_RESULT_ENVELOPE_TOO_LARGE 16
/* Send, before connecting: the time value is not within 2 seconds before now. */
#define PELLANDRA_RESULT_ENVELOPE_STALE 17
/* Send: no socket, no connection, a refused send for about 1 s, or the envelope cut. */
#define PELLANDRA_RESULT_TRANSPORT_FAILED 18
/* PellandraMessage_SendMessage: the verdict of a receiver that writes receipts. */
/* Send returned 1: sleep or suicide, taken; the receiver acts on it. */
#define PELLANDRA_RESULT_ACTED_ON 19
/* Send returned 1: valid, with another instruction: logged and dropped. */
#define PELLANDRA_RESULT_RECEIVED_NOT_ACTED 20
/* Send returned 1: the receiver found the time value stale (the two clocks?). */
#define PELLANDRA_RESULT_REFUSED_STALE 21
/* Send returned 1: the HashValue did not match (the texts or the two secrets differ). */
#define PELLANDRA_RESULT_REFUSED_DIGEST 22
/* Send returned 1: the receiver could not read the envelope. */
#define PELLANDRA_RESULT_REFUSED_UNREADABLE 23
/* Send returned 0: the receiver's claim or process ended, or the envelope went
 * stale, before it was taken; it will never be acted on. */
#define PELLANDRA_RESULT_NOT_RECEIVED 24
/* Send returned 0: the endpoint's listener runs as another user, or in another
 * login session of the user; nothing was sent to it. */
#define PELLANDRA_RESULT_LISTENER_NOT_OURS 25
/* Send, before connecting: a receiver would read a text back otherwise (a bare
 * quote, a backslash before a value's end or before no known escape, a
 * TimeValue of more than 16 characters). */
#define PELLANDRA_RESULT_ENVELOPE_UNREADABLE 26
/* PellandraMessage_Receiver. */
/* Receiver: returned on the sleep instruction. */
#define PELLANDRA_RESULT_RETURNED_ON_SLEEP 30
/* Receiver: returned after finalFunction ran for the suicide instruction. */
#define PELLANDRA_RESULT_FINAL_FUNCTION_RAN 31
/* Receiver without finalFunction: set before exit(0), for atexit handlers to read. */
#define PELLANDRA_RESULT_EXIT_MODE 32
/* Receiver: another receiver of the channel and user kept its lock for about 21 minutes. */
#define PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED 33
/* Receiver: the transport's socket could not be made. */
#define PELLANDRA_RESULT_SOCKET_FAILED 34
/* Receiver: the endpoint could not be bound (a folder or another user's file in its way). */
#define PELLANDRA_RESULT_BIND_FAILED 35
/* PellandraMessage_GetTimeValue and PellandraMessage_ComputeHashValue (NO_RECORD
 * and TEXT_ABSENT above serve the digest too). */
/* GetTimeValue or ComputeHashValue: the buffer is NULL or too small. */
#define PELLANDRA_RESULT_BUFFER_TOO_SMALL 40
/* ComputeHashValue: no secret file at its place (or no place to look). */
#define PELLANDRA_RESULT_SECRET_MISSING 41
/* ComputeHashValue: the secret's path names a symbolic link, a folder, ... */
#define PELLANDRA_RESULT_SECRET_NOT_REGULAR 42
/* ComputeHashValue: the secret file belongs to another user. */
#define PELLANDRA_RESULT_SECRET_WRONG_OWNER 43
/* ComputeHashValue: others may open the secret file (chmod 600 it). */
#define PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS 44
/* ComputeHashValue: the secret file cannot be read. */
#define PELLANDRA_RESULT_SECRET_UNREADABLE 45
/* ComputeHashValue: not 142 hexadecimal digits, a zero byte, or over 4096 bytes. */
#define PELLANDRA_RESULT_SECRET_MALFORMED 46
/* PellandraMessage_WaitUntilReceiverGone. */
/* WaitUntilReceiverGone returned 1: no receiver holds the channel (any more). */
#define PELLANDRA_RESULT_RECEIVER_GONE 50
/* WaitUntilReceiverGone: the time ran out with the receiver still there. */
#define PELLANDRA_RESULT_RECEIVER_STILL_THERE 51
/* WaitUntilReceiverGone: the calling thread is itself the channel's receiver. */
#define PELLANDRA_RESULT_RECEIVER_IS_CALLER 52

/*
 * The result of the calling thread's last call of one of the five calls above
 * (PELLANDRA_RESULT_SUCCESS before the first). Each thread has its own; the
 * query functions leave it alone. Does not block.
 */
PELLANDRA_IPC_API int PELLANDRA_IPC_CALL PellandraMessage_GetLastResult(void);

/*
 * A short English text for a result; "unknown result" for a number that is
 * none. Static and never NULL: the caller neither frees nor changes it.
 */
PELLANDRA_IPC_API const char *PELLANDRA_IPC_CALL PellandraMessage_GetResultText(int result);

/*
 * The library's version, "MAJOR.MINOR.PATCH": the version of the library that
 * is loaded, which may be newer than PELLANDRA_IPC_VERSION_... of the header a
 * host was built with. Static and never NULL.
 */
PELLANDRA_IPC_API const char *PELLANDRA_IPC_CALL PellandraMessage_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* PELLANDRA_IPC_H */
