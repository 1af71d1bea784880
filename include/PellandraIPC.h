/*
 * PellandraIPC: send one signed control instruction from a process of a desktop
 * user to a receiving thread in another process of the same user.
 *
 * The C ABI of the library. It compiles as C and as C++.
 */
#ifndef PELLANDRA_IPC_H
#define PELLANDRA_IPC_H

#if defined(_WIN32)
#if defined(PELLANDRA_IPC_BUILDING)
#define PELLANDRA_IPC_API __declspec(dllexport)
#else
#define PELLANDRA_IPC_API __declspec(dllimport)
#endif
#else
#define PELLANDRA_IPC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One message. Every member is a NUL-terminated UTF-8 text owned by whoever
 * filled the record; the library only reads a record that a host passes in.
 *
 * TimeValue1..TimeValue4 hold the hexadecimal time value in pieces (the
 * library reads up to 3, 4, 4 and 5 characters back); a host may split its
 * text anywhere, since only the concatenation is used. HashValue is the
 * 128-character digest text that PellandraMessage_ComputeHashValue writes.
 */
typedef struct PellandraMessage {
    char *From;
    char *To;
    char *Instruction;
    char *Message;
    char *TimeValue1;
    char *TimeValue2;
    char *TimeValue3;
    char *TimeValue4;
    char *HashValue;
} PellandraMessage;

/* The two instructions a receiver acts on; every other one is logged and dropped. */
#define PELLANDRA_INSTRUCTION_SUICIDE "PellandraInstruction_Suicide"
#define PELLANDRA_INSTRUCTION_SLEEP "PellandraInstruction_Sleep"

/* Length of a HashValue text, without its terminator. */
#define PELLANDRA_HASH_VALUE_LENGTH 128

/*
 * Delivers one message to the receiver of the channel named by message->To.
 * Blocks the calling thread until the envelope was handed to the transport or
 * the attempt failed. Returns 1 when the transport accepted the whole
 * envelope, 0 otherwise (details go to the diagnostic log).
 */
PELLANDRA_IPC_API unsigned char PellandraMessage_SendMessage(const PellandraMessage *message);

/*
 * Makes the calling thread the receiver of the channel and blocks it. Returns
 * on the sleep instruction, after finalFunction has run for the suicide
 * instruction, or when setting up fails. Without a finalFunction the suicide
 * instruction ends the process with status 0.
 */
PELLANDRA_IPC_API void PellandraMessage_Receiver(const char *channelName,
                                                 void (*finalFunction)(void));

/*
 * Writes the current time value as lower-case hexadecimal text with its
 * terminator. Returns the number of characters written (without the
 * terminator), or 0 when buffer is null or too small.
 */
PELLANDRA_IPC_API unsigned PellandraMessage_GetTimeValue(char *buffer, unsigned size);

/*
 * Writes the 128-character HashValue of the record (its From, To, the four
 * TimeValue pieces, Instruction and Message, with the installation's secret)
 * and a terminator. Returns 1, or 0 when the record or one of those texts is
 * absent, no secret is available, or size is below 129.
 */
PELLANDRA_IPC_API int PellandraMessage_ComputeHashValue(const PellandraMessage *record,
                                                        char *buffer, unsigned size);

/*
 * Why the calling thread's last call of PellandraMessage_SendMessage,
 * PellandraMessage_Receiver, PellandraMessage_GetTimeValue or
 * PellandraMessage_ComputeHashValue ended: see PellandraMessage_GetLastResult.
 */
/* Any of the four calls. */
#define PELLANDRA_RESULT_SUCCESS 0
#define PELLANDRA_RESULT_OUT_OF_MEMORY 1
#define PELLANDRA_RESULT_INTERNAL_ERROR 2
#define PELLANDRA_RESULT_FORKED_CHILD 3
/* The channel name (the send's To text, the receiver's argument). */
#define PELLANDRA_RESULT_CHANNEL_ABSENT 4
#define PELLANDRA_RESULT_CHANNEL_HAS_SEPARATOR 5
#define PELLANDRA_RESULT_CHANNEL_TOO_LONG 6
#define PELLANDRA_RESULT_CHANNEL_NOT_UTF8 7
#define PELLANDRA_RESULT_LOCK_UNAVAILABLE 8
/* PellandraMessage_SendMessage. */
#define PELLANDRA_RESULT_DELIVERED 10
#define PELLANDRA_RESULT_NO_RECORD 11
#define PELLANDRA_RESULT_TEXT_ABSENT 12
#define PELLANDRA_RESULT_TIME_VALUE_TOO_LONG 13
#define PELLANDRA_RESULT_NO_RECEIVER 14
#define PELLANDRA_RESULT_RECEIVER_NOT_READY 15
#define PELLANDRA_RESULT_ENVELOPE_TOO_LARGE 16
#define PELLANDRA_RESULT_ENVELOPE_STALE 17
#define PELLANDRA_RESULT_TRANSPORT_FAILED 18
/* PellandraMessage_Receiver. */
#define PELLANDRA_RESULT_RETURNED_ON_SLEEP 30
#define PELLANDRA_RESULT_FINAL_FUNCTION_RAN 31
#define PELLANDRA_RESULT_EXIT_MODE 32
#define PELLANDRA_RESULT_CHANNEL_WAIT_EXPIRED 33
#define PELLANDRA_RESULT_SOCKET_FAILED 34
#define PELLANDRA_RESULT_BIND_FAILED 35
/* PellandraMessage_GetTimeValue and PellandraMessage_ComputeHashValue. */
#define PELLANDRA_RESULT_BUFFER_TOO_SMALL 40
#define PELLANDRA_RESULT_SECRET_MISSING 41
#define PELLANDRA_RESULT_SECRET_NOT_REGULAR 42
#define PELLANDRA_RESULT_SECRET_WRONG_OWNER 43
#define PELLANDRA_RESULT_SECRET_OPEN_TO_OTHERS 44
#define PELLANDRA_RESULT_SECRET_UNREADABLE 45
#define PELLANDRA_RESULT_SECRET_MALFORMED 46

/*
 * The result of the calling thread's last call of one of the four calls
 * above (PELLANDRA_RESULT_SUCCESS before the first); the query functions
 * leave it alone.
 */
PELLANDRA_IPC_API int PellandraMessage_GetLastResult(void);

/* A short English text for a result; "unknown result" for a number that is none. Never NULL. */
PELLANDRA_IPC_API const char *PellandraMessage_GetResultText(int result);

#ifdef __cplusplus
}
#endif

#endif /* PELLANDRA_IPC_H */
