/*
 * A minimal sending host: stamps one message with the library's host helpers
 * and sends it to the receiver of a channel.
 *
 *   sender CHANNEL INSTRUCTION [MESSAGE]
 *
 * INSTRUCTION is PellandraInstruction_Suicide, PellandraInstruction_Sleep or
 * any other text (which the receiver logs and drops). Exits with 0 when the
 * message was delivered, 1 when not, 2 for a usage error.
 */
#include <PellandraIPC.h>

#include <stdio.h>
#include <string.h>

/* The record carries the time value in four pieces of up to 3, 4, 4 and 5
 * characters; together they hold any 64-bit value in hexadecimal. */
static const unsigned pieceLengths[4] = {3, 4, 4, 5};

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s CHANNEL INSTRUCTION [MESSAGE]\n", argv[0]);
        return 2;
    }
    char timeValue[PELLANDRA_TIME_VALUE_BUFFER_SIZE];
    const unsigned length = PellandraMessage_GetTimeValue(timeValue, sizeof timeValue);
    if (length == 0) {
        fprintf(stderr, "sender: no time value from the library: %s\n",
                PellandraMessage_GetResultText(PellandraMessage_GetLastResult()));
        return 1;
    }
    char pieces[4][6];
    unsigned offset = 0;
    for (int index = 0; index < 4; ++index) {
        unsigned take = length - offset;
        if (take > pieceLengths[index]) {
            take = pieceLengths[index];
        }
        memcpy(pieces[index], timeValue + offset, take);
        pieces[index][take] = '\0';
        offset += take;
    }

    char hashValue[PELLANDRA_HASH_VALUE_BUFFER_SIZE] = "";
    PellandraMessage message = {
        .From = "sender example",
        .To = argv[1],
        .Instruction = argv[2],
        .Message = argc == 4 ? argv[3] : "",
        .TimeValue1 = pieces[0],
        .TimeValue2 = pieces[1],
        .TimeValue3 = pieces[2],
        .TimeValue4 = pieces[3],
        .HashValue = hashValue,
    };
    /* Signs the record with the secret that the receiver checks it against. */
    if (PellandraMessage_ComputeHashValue(&message, hashValue, sizeof hashValue) != 1) {
        fprintf(stderr, "sender: cannot sign the message: %s (see 'pellandra secret check')\n",
                PellandraMessage_GetResultText(PellandraMessage_GetLastResult()));
        return 1;
    }

    if (PellandraMessage_SendMessage(&message) != 1) {
        fprintf(stderr, "sender: the message was not delivered to %s: %s\n", argv[1],
                PellandraMessage_GetResultText(PellandraMessage_GetLastResult()));
        return 1;
    }
    printf("sender: delivered %s to %s\n", argv[2], argv[1]);
    return 0;
}
