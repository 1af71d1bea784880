// Reading an opened text file piece by piece, the same on every system; each
// backend opens the file (TextFileReader::open) and hands over a C stream.
#include "platform/common/text_file_stream.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace pellandra::platform {

TextFileStream *adoptTextFile(std::FILE *file) noexcept {
    auto *stream = new (std::nothrow) TextFileStream{file};
    if (stream == nullptr) {
        std::fclose(file);
    }
    return stream;
}

void TextFileStreamCloser::operator()(TextFileStream *stream) const noexcept {
    std::fclose(stream->file);
    delete stream;
}

bool TextFileReader::readPiece(char *buffer, int size) {
    // With room for the terminator only, nothing could ever be read; saying
    // so keeps a caller's read loop from running forever.
    if (!stream_ || buffer == nullptr || size < 2) {
        return false;
    }
    std::FILE *stream = stream_->file;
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

TextFileReader::ByteOrderMarkSkip TextFileReader::skipUtf8ByteOrderMark() {
    if (!stream_) {
        return ByteOrderMarkSkip::Unreadable;
    }
    std::FILE *stream = stream_->file;
    constexpr unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    unsigned char start[sizeof byteOrderMark] = {};
    const std::size_t got = std::fread(start, 1, sizeof start, stream);
    if (got == sizeof start && std::memcmp(start, byteOrderMark, sizeof start) == 0) {
        return ByteOrderMarkSkip::Skipped;
    }
    // Anything else is text: back to the first byte (the file is a regular
    // one, which can be set back).
    if (std::ferror(stream) == 0 && std::fseek(stream, 0, SEEK_SET) == 0) {
        return ByteOrderMarkSkip::Absent;
    }
    stream_.reset();
    return ByteOrderMarkSkip::Unreadable;
}

} // namespace pellandra::platform
