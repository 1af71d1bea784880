// A host that stamps one complete record with the secret its environment
// names, through the public header only, and prints on one line what the
// call returned, the thread's last result and its text:
//
//   RETURN RESULT TEXT
#include "PellandraIPC.h"

#include <cstdio>

int main() {
    char hash[PELLANDRA_HASH_VALUE_BUFFER_SIZE] = {};
    const PellandraMessage record = {
        "host", "demo", PELLANDRA_INSTRUCTION_SLEEP, "hi", "797", "ba97", "", "", hash};
    const int returned = PellandraMessage_ComputeHashValue(&record, hash, sizeof hash);
    const int result = PellandraMessage_GetLastResult();
    std::printf("%d %d %s\n", returned, result, PellandraMessage_GetResultText(result));
    return 0;
}
