// Reading a private file's content up to a limit, for the backends.
#pragma once

#include "platform/platform.h"

#include <cstring>
#include <optional>

namespace pellandra::platform {

// Reads until the end of an opened file, one byte beyond the limit at most,
// so that a file that grew since its size was taken shows. `readSome(buffer,
// size)` reads once: the count read, 0 at the end, nothing on an error. A
// buffer that must grow is wiped before it goes; on failure nothing is kept.
template <typename ReadSome>
PrivateFileError readUpToLimit(std::size_t expected, std::size_t maximumSize, std::string &content,
                               ReadSome readSome) {
    const std::size_t limit = maximumSize + 1 > maximumSize ? maximumSize + 1 : maximumSize;
    std::string bytes(expected + 1 < limit ? expected + 1 : limit, '\0');
    auto wipe = [](std::string &buffer) { wipeBuffer(buffer.data(), buffer.size()); };
    std::size_t filled = 0;
    while (filled < limit) {
        if (filled == bytes.size()) {
            std::string larger(bytes.size() * 2 < limit ? bytes.size() * 2 : limit, '\0');
            std::memcpy(larger.data(), bytes.data(), filled);
            wipe(bytes);
            bytes = std::move(larger);
        }
        const std::optional<std::size_t> got =
            readSome(bytes.data() + filled, bytes.size() - filled);
        if (!got) {
            wipe(bytes);
            return PrivateFileError::Unreadable;
        }
        if (*got == 0) {
            break;
        }
        filled += *got;
    }
    if (filled > maximumSize) {
        wipe(bytes);
        return PrivateFileError::TooLarge;
    }
    bytes.resize(filled);
    content = std::move(bytes);
    return PrivateFileError::None;
}

} // namespace pellandra::platform
