/*
 * Looks up one value in a file of bracketed sections by a single forward pass. readIniString opens
 * the file, steps over a byte order mark, lets findSection advance to the wanted header and lets
 * readIniKey go on from there. The reader's position is what links these steps, so their order
 * matters. Nothing is kept between calls.
 */
#include "log/IniReader.h"

#include "Tool/Characters.h"

#include "Tool/Text.h"
#include "platform/platform.h"

#include <cstring>
#include <new>
#include <string_view>

namespace pellandra {

namespace {

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view name) {
    if (text.size() != name.size()) {
        return false;
    }
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (toLowerAscii(text[index]) != toLowerAscii(name[index])) {
            return false;
        }
    }
    return true;
}

// Ends at the terminator at the latest, since NUL is not white space. The template serves both
// constant and writable texts.
template <typename Byte> Byte *skipIniSpace(Byte *text) {
    while (isIniSpace(*text)) {
        ++text;
    }
    return text;
}

// Leaves the reader just behind the first matching header. The key search stops at the next
// header, so a second section of the same name is never consulted.
bool findSection(platform::TextFileReader &file, const char *section) {
    char piece[iniSectionPieceSize] = {};
    while (file.readPiece(piece, iniSectionPieceSize)) {
        if (isIniSection(piece, section)) {
            return true;
        }
    }
    return false;
}

// Searches the rest of the current section for the key.
int readIniKey(platform::TextFileReader &file, const char *key, char *destination,
               int destinationSize) {
    if (destination == nullptr || destinationSize < 1) {
        return iniKeyMissing;
    }
    destination[0] = '\0';
    // As large as the destination, so a value, being part of a piece, always fits there. Running
    // out of memory is answered like a missing key.
    OwnedText piece = safeAlloc(static_cast<std::uint32_t>(destinationSize));
    if (!piece) {
        return iniKeyMissing;
    }
    while (file.readPiece(piece.get(), destinationSize)) {
        if (isIniSection(piece.get())) {
            return iniKeyMissing;
        }
        // Points into the piece, which is trimmed in place and must therefore outlive the copy
        // below.
        char *value = matchIniKey(piece.get(), key);
        if (value != nullptr) {
            trimIniValue(value);
            copyBounded(destination, static_cast<std::size_t>(destinationSize), value);
            return iniValueFound;
        }
    }
    return iniKeyMissing;
}

} // namespace

bool isIniSpace(char byte) {
    return isAsciiSpace(byte);
}

bool isIniSection(const char *piece, const char *name) {
    if (piece == nullptr) {
        return false;
    }
    const char *opening = skipIniSpace(piece);
    if (*opening != '[') {
        return false;
    }
    // The text holds at least the bracket, so this never points before it. Stepping back over
    // white space drops the line end.
    const char *closing = opening + std::strlen(opening) - 1;
    while (closing > opening && isIniSpace(*closing)) {
        --closing;
    }
    if (closing == opening || *closing != ']') {
        return false;
    }
    if (name == nullptr) {
        return true;
    }
    const char *nameBegin = skipIniSpace(opening + 1);
    const char *nameEnd = closing;
    while (nameEnd > nameBegin && isIniSpace(nameEnd[-1])) {
        --nameEnd;
    }
    // In "[ ]" the forward skip stops at the closing bracket, so both ends meet and no name
    // matches, not even an empty one.
    if (nameBegin >= nameEnd) {
        return false;
    }
    return equalsIgnoringAsciiCase(
        std::string_view(nameBegin, static_cast<std::size_t>(nameEnd - nameBegin)), name);
}

char *matchIniKey(char *piece, const char *key) {
    if (piece == nullptr || key == nullptr) {
        return nullptr;
    }
    char *keyBegin = skipIniSpace(piece);
    if (*keyBegin == ';') {
        return nullptr;
    }
    // The first equals sign divides the line, so "Log File=a=b.log" gives "a=b.log". A blank
    // before the sign counts as part of the key and prevents a match.
    char *equals = std::strchr(keyBegin, '=');
    if (equals == nullptr) {
        return nullptr;
    }
    const std::string_view candidate(keyBegin, static_cast<std::size_t>(equals - keyBegin));
    return equalsIgnoringAsciiCase(candidate, key) ? equals + 1 : nullptr;
}

void trimIniValue(char *value) {
    if (value == nullptr) {
        return;
    }
    std::size_t length = std::strlen(value);
    while (length > 0 && (value[length - 1] == '\r' || value[length - 1] == '\n')) {
        value[--length] = '\0';
    }
    // Only finds out whether a quote opens the value: an unquoted value keeps its leading blanks.
    const char *opening = skipIniSpace(value);
    if (*opening != '"' && *opening != '\'') {
        return;
    }
    // Searching from the end keeps inner quotes and drops what follows the last one: "a" "b" x
    // becomes a" "b. A lone quote finds itself, and the value stays as it is.
    const char *closing = std::strrchr(opening, *opening);
    if (closing <= opening) {
        return;
    }
    const auto quotedLength = static_cast<std::size_t>(closing - opening - 1);
    // Source and destination overlap within the same buffer, which memcpy does not allow.
    std::memmove(value, opening + 1, quotedLength);
    value[quotedLength] = '\0';
}

int readIniString(const char *section, const char *key, char *destination, int destinationSize,
                  const char *path) {
    if (destination != nullptr && destinationSize > 0) {
        destination[0] = '\0';
    }
    if (path == nullptr) {
        return iniFileUnreadable;
    }
    std::optional<platform::TextFileReader> file;
    try {
        file = platform::TextFileReader::open(path);
    } catch (const std::bad_alloc &) {
        return iniFileUnreadable;
    }
    // Editors of Windows put a UTF-8 byte order mark before the first header;
    // the file's text begins after it.
    if (!file ||
        file->skipUtf8ByteOrderMark() == platform::TextFileReader::ByteOrderMarkSkip::Unreadable) {
        return iniFileUnreadable;
    }
    // A null section must stop here, because isIniSection takes a null name to mean that any
    // header will do.
    if (section == nullptr || !findSection(*file, section)) {
        return iniSectionMissing;
    }
    if (key == nullptr) {
        return iniKeyMissing;
    }
    return readIniKey(*file, key, destination, destinationSize);
}

} // namespace pellandra
