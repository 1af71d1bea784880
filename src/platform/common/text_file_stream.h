// The open file of a TextFileReader: a C stream that each backend opens and
// the common reader reads piece by piece.
#pragma once

#include "platform/platform.h"

#include <cstdio>

namespace pellandra::platform {

struct TextFileStream {
    std::FILE *file = nullptr;
};

// Hands an open C stream over to a reader's stream. When memory runs out, the
// file is closed and nothing is given.
TextFileStream *adoptTextFile(std::FILE *file) noexcept;

} // namespace pellandra::platform
