// What only the test suite has of TestSupport.h: the helper programs it
// builds, and files written with the library's own private-file writer. The
// rest is the PellandraIPC_test_support library, which hosts of the shared
// library (the end-to-end benchmark) link as well.
#include "support/TestSupport.h"

#include "platform/platform.h"

#include <stdexcept>

namespace pellandra::test {

void writePrivateTestFile(const std::filesystem::path &path, const std::string &content) {
    std::string why;
    const platform::PrivateFileWriteError error =
        platform::writePrivateFile(path.string(), content, true, why);
    if (error != platform::PrivateFileWriteError::None) {
        throw std::runtime_error("cannot write " + path.string() + " (refusal " +
                                 std::to_string(static_cast<int>(error)) + "): " + why);
    }
}

std::filesystem::path helperPath(const std::string &name) {
    return std::filesystem::path(PELLANDRA_TEST_HELPER_DIR) / (name + PELLANDRA_EXECUTABLE_SUFFIX);
}

} // namespace pellandra::test
