// A C++ host's use of the public header, compiled with every warning an error
// (tests/CMakeLists.txt): a record filled from string literals, a final
// function of the library's type. Nothing here runs.
#include "PellandraIPC.h"

#include <array>

namespace {

void PELLANDRA_IPC_CALL finalFunction() {}

} // namespace

int headerUse() {
    std::array<char, PELLANDRA_HASH_VALUE_BUFFER_SIZE> hashValue{};
    const PellandraMessage record = {"host", "demo", PELLANDRA_INSTRUCTION_SUICIDE,
                                     "bye",  "797",  "ba97",
                                     "",     "",     hashValue.data()};
    if (PellandraMessage_ComputeHashValue(&record, hashValue.data(), hashValue.size()) != 1) {
        return PellandraMessage_GetLastResult();
    }
    const PellandraFinalFunction final = &finalFunction;
    if (PellandraMessage_SendMessage(&record) != 1) {
        PellandraMessage_Receiver("demo", final);
    }
    return PELLANDRA_IPC_VERSION_MAJOR;
}
