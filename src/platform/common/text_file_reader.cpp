// Reading an opened text file piece by piece, the same on every system; each
// backend opens the file (TextFileReader::open) and hands over a C stream.
#include "platform/platform.h"

#include <cstdio>

namespace pellandra::platform {

TextFileReader::TextFileReader(TextFileReader &&other) noexcept : stream_(other.stream_) {
    other.stream_ = nullptr;
}

TextFileReader &TextFileReader::operator=(TextFileReader &&other) noexcept {
    if (this != &other) {
        if (stream_ != nullptr) {
            std::fclose(static_cast<FILE *>(stream_));
        }
        stream_ = other.stream_;
        other.stream_ = nullptr;
    }
    return *this;
}

TextFileReader::~TextFileReader() {
    if (stream_ != nullptr) {
        std::fclose(static_cast<FILE *>(stream_));
    }
}

bool TextFileReader::readPiece(char *buffer, int size) {
    // With room for the terminator only, nothing could ever be read; saying
    // so keeps a caller's read loop from running forever.
    if (stream_ == nullptr || buffer == nullptr || size < 2) {
        return false;
    }
    FILE *stream = static_cast<FILE *>(stream_);
    const int limit = size - 1;
    int count = 0;
    while (count < limit) {
        int byte = std::getc(stream);
        if (byte == EOF) {
            break;
        }
        if (byte == '\r') {
            // Text mode: a carriage return directly before a line feed goes.
            const int next = std::getc(stream);
            if (next == '\n') {
                byte = '\n';
            } else if (next != EOF) {
                std::ungetc(next, stream);
            }
        }
        buffer[count++] = static_cast<char>(byte);
        if (byte == '\n') {
            break;
        }
    }
    buffer[count] = '\0';
    return count > 0;
}

} // namespace pellandra::platform
