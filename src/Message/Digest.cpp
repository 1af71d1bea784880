#include "Message/Digest.h"

#include "Message/Secret.h"

#include <mbedtls/sha512.h>
#include <mbedtls/version.h>

#include <array>

namespace pellandra {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// mbed TLS 3 gave the functions of version 2 that end in "_ret" the plain names.
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
constexpr auto sha512Starts = mbedtls_sha512_starts;
constexpr auto sha512Update = mbedtls_sha512_update;
constexpr auto sha512Finish = mbedtls_sha512_finish;
#else
constexpr auto sha512Starts = mbedtls_sha512_starts_ret;
constexpr auto sha512Update = mbedtls_sha512_update_ret;
constexpr auto sha512Finish = mbedtls_sha512_finish_ret;
#endif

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
    bool digest(std::string_view bytes, std::array<unsigned char, digestSize> &out) {
        return sha512Starts(&context_, 0) == 0 &&
               sha512Update(&context_, reinterpret_cast<const unsigned char *>(bytes.data()),
                            bytes.size()) == 0 &&
               sha512Finish(&context_, out.data()) == 0;
    }

  private:
    mbedtls_sha512_context context_;
};

} // namespace

std::optional<std::array<unsigned char, digestSize>> digestBytes(std::string_view bytes) {
    std::array<unsigned char, digestSize> digest{};
    Sha512 sha;
    if (!sha.digest(bytes, digest)) {
        return std::nullopt;
    }
    return digest;
}

OwnedText digestText(std::string_view bytes) {
    const std::optional<std::array<unsigned char, digestSize>> digest = digestBytes(bytes);
    if (!digest) {
        return nullptr;
    }
    std::array<char, digestTextLength> text{};
    for (std::size_t index = 0; index < digestSize; ++index) {
        text[2 * index] = hexDigits[(*digest)[index] >> 4];
        text[2 * index + 1] = hexDigits[(*digest)[index] & 0x0F];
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
