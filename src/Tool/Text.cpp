/*
 * Copies text, converts it between UTF-8 and UTF-16, and lays it out in fixed widths. The narrow
 * results are zero-filled heap blocks one byte longer than their text, so the terminator is in
 * place before anything is copied. Absent input and exhausted memory come back as an empty result,
 * and whether a report is written as well differs from function to function.
 */
#include "Tool/Text.h"

#include "Tool/Log.h"
#include "platform/platform.h"

#include <cstring>
#include <new>

namespace pellandra {

namespace {
constexpr std::uint32_t largestBlock = 2147483647u;
constexpr std::size_t alignedColumns = 16;
} // namespace

OwnedText safeAlloc(std::uint32_t size) {
    // A refused size gives null without a report; only a failed calloc writes one.
    if (size == 0 || size > largestBlock) {
        return nullptr;
    }
    OwnedText block(static_cast<char *>(std::calloc(size, 1)));
    if (!block) {
        reportAllocationFailure();
    }
    return block;
}

OwnedText duplicateText(std::string_view text) {
    // Tested before the cast to 32 bits, which could otherwise wrap a huge length to a small
    // block. The terminator needs a byte too, so 2147483646 bytes is the longest text accepted.
    if (text.size() >= largestBlock) {
        reportAllocationFailure();
        return nullptr;
    }
    OwnedText copy = safeAlloc(static_cast<std::uint32_t>(text.size() + 1));
    if (!copy) {
        reportAllocationFailure();
        return nullptr;
    }
    std::memcpy(copy.get(), text.data(), text.size());
    return copy;
}

OwnedText duplicateText(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return duplicateText(std::string_view(text));
}

std::optional<WideText> duplicateWideText(const WideText *text) {
    if (text == nullptr) {
        reportNullParameter("input");
        return std::nullopt;
    }
    try {
        return WideText(*text);
    } catch (const std::bad_alloc &) {
        reportAllocationFailure();
        return std::nullopt;
    }
}

std::optional<WideText> utf8ToWide(const char *text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    try {
        return platform::utf8ToUtf16(text);
    } catch (const std::bad_alloc &) {
        // Silent, unlike duplicateWideText: the caller sees the same empty result as for a null
        // text.
        return std::nullopt;
    }
}

OwnedText wideToUtf8(const WideText *text) {
    if (text == nullptr || text->empty()) {
        // Empty and absent text both give null, so a caller cannot tell them apart.
        return nullptr;
    }
    std::string converted;
    try {
        converted = platform::utf16ToUtf8(*text);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    if (converted.empty()) {
        return nullptr;
    }
    // Allocated directly: a failure here gives nothing, without a report.
    OwnedText result(static_cast<char *>(std::calloc(converted.size() + 1, 1)));
    if (result) {
        std::memcpy(result.get(), converted.data(), converted.size());
    }
    return result;
}

OwnedText rightAlignText(const char *text) {
    if (text == nullptr) {
        reportNullParameter("MainText");
        return nullptr;
    }
    OwnedText aligned = safeAlloc(alignedColumns + 1);
    if (!aligned) {
        reportAllocationFailure();
        return nullptr;
    }
    std::memset(aligned.get(), ' ', alignedColumns);
    std::string_view source(text);
    // A longer text keeps its last columns: the low-order digits of a number.
    if (source.size() > alignedColumns) {
        source.remove_prefix(source.size() - alignedColumns);
    }
    // "42" lands at offset 14, after fourteen spaces; byte 16 stays zero as the terminator.
    std::memcpy(aligned.get() + alignedColumns - source.size(), source.data(), source.size());
    return aligned;
}

void copyBounded(char *buffer, std::size_t size, std::string_view text) {
    if (size == 0) {
        return;
    }
    // Size 0 has returned already, so size - 1 cannot wrap. A buffer of 8 takes at most 7 bytes.
    const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

} // namespace pellandra
