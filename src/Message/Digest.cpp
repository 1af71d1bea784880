#include "Message/Digest.h"

#include "Message/Secret.h"

#include <mbedtls/sha512.h>

#include <array>

namespace pellandra {

namespace {

constexpr std::size_t sha512Size = 64;
constexpr char hexDigits[] = "0123456789ABCDEF";

// The SHA-512 state of one digest; the input may hold the secret, so the state
// is wiped on every path.
class Sha512 {
  public:
    Sha512() { mbedtls_sha512_init(&context_); }
    ~Sha512() {
        mbedtls_sha512_free(&context_);
        wipeMemory(&context_, sizeof context_);
    }
    Sha512(const Sha512 &) = delete;
    Sha512 &operator=(const Sha512 &) = delete;

    // SHA-512 proper: the second argument 0 selects it rather than SHA-384.
    bool digest(std::string_view bytes, std::array<unsigned char, sha512Size> &out) {
        return mbedtls_sha512_starts_ret(&context_, 0) == 0 &&
               mbedtls_sha512_update_ret(&context_,
                                         reinterpret_cast<const unsigned char *>(bytes.data()),
                                         bytes.size()) == 0 &&
               mbedtls_sha512_finish_ret(&context_, out.data()) == 0;
    }

  private:
    mbedtls_sha512_context context_;
};

} // namespace

OwnedText digestText(std::string_view bytes) {
    std::array<unsigned char, sha512Size> digest{};
    {
        Sha512 sha;
        if (!sha.digest(bytes, digest)) {
            return nullptr;
        }
    }
    std::array<char, digestTextLength> text{};
    for (std::size_t index = 0; index < sha512Size; ++index) {
        text[2 * index] = hexDigits[digest[index] >> 4];
        text[2 * index + 1] = hexDigits[digest[index] & 0x0F];
    }
    return duplicateText(std::string_view(text.data(), text.size()));
}

OwnedText digestText(const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    return digestText(std::string_view(text));
}

} // namespace pellandra
