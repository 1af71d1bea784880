// The private endpoint on Windows: a pipe named after the user's SID and the
// login session, where the user's locks and receipt boards live, made with
// the user-only DACL of every endpoint of ours. nng's listener creates its
// first instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so a pipe of that name
// that stands already is never joined.
#include "platform/win32/private_endpoint.h"

#include "platform/common/private_endpoint_key.h"
#include "platform/win32/security.h"
#include "platform/win32/win32.h"

#include <sddl.h>

namespace pellandra::platform {

namespace win32 {

namespace {

constexpr std::string_view pipePrefix = "pellandra-private-";

std::string hexadecimal(const std::array<std::uint8_t, 16> &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

std::optional<std::string> sidText(const Sid &sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(const_cast<std::uint8_t *>(sid.data()), &text)) {
        return std::nullopt;
    }
    std::string copy(text);
    ::LocalFree(text);
    return copy;
}

} // namespace

std::string privatePipeName(std::string_view sidText, std::uint32_t session,
                            std::string_view channelKey, NameFingerprint fingerprint) {
    const std::string tail = "-" + std::to_string(session) + "-" + std::string(channelKey);
    if (pipePrefix.size() + sidText.size() + tail.size() <= maximumLocalEndpointPathLength()) {
        return std::string(pipePrefix) + std::string(sidText) + tail;
    }
    // SID texts are ASCII: each character is one UTF-16 unit.
    const std::u16string wide(sidText.begin(), sidText.end());
    return std::string(pipePrefix) + "x" + hexadecimal(fingerprint(wide)) + tail;
}

} // namespace win32

std::optional<std::string> privateLocalEndpointPath(std::string_view channelKey,
                                                    NameFingerprint fingerprint, std::string &why) {
    if (!isPrivateEndpointKey(channelKey)) {
        why = "the channel's key is not 32 lowercase hexadecimal digits";
        return std::nullopt;
    }
    const std::optional<win32::Sid> user = win32::currentUserSid();
    const std::optional<std::string> text = user ? win32::sidText(*user) : std::nullopt;
    if (!text) {
        why = "the user's SID cannot be read";
        return std::nullopt;
    }
    const std::optional<DWORD> session = win32::currentSession();
    if (!session) {
        why = "the login session cannot be told";
        return std::nullopt;
    }
    try {
        return win32::privatePipeName(*text, *session, channelKey, fingerprint);
    } catch (const std::bad_alloc &) {
        why = "no memory";
        return std::nullopt;
    }
}

} // namespace pellandra::platform
