/*
 * A minimal receiving host: makes this thread the receiver of a channel and
 * waits there until a sender tells it to sleep or to end.
 *
 *   receiver CHANNEL
 *
 * Build it against an installed PellandraIPC with the CMakeLists.txt or the
 * Makefile next to it. Senders and receivers must share one secret (see
 * PELLANDRA_SECRET_FILE in pellandra(1)).
 */
#include <PellandraIPC.h>

#include <stdio.h>

static const char *channel;

/* Called once for the suicide instruction; the receiver returns afterwards. */
static void PELLANDRA_IPC_CALL onSuicideInstruction(void) {
    printf("receiver: suicide instruction received on %s\n", channel);
    fflush(stdout);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CHANNEL\n", argv[0]);
        return 2;
    }
    channel = argv[1];

    /* Blocks until the sleep or the suicide instruction arrives, or until the
     * receiver cannot be set up; the last result tells which. */
    PellandraMessage_Receiver(channel, onSuicideInstruction);

    printf("receiver: stopped receiving on %s: %s\n", channel,
           PellandraMessage_GetResultText(PellandraMessage_GetLastResult()));
    return 0;
}
