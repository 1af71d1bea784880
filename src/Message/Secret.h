// The installation's envelope secret: 71 bytes, none of them zero, that take
// part in every digest input. All senders and receivers of an installation read
// the same value from a private file; it is never a constant of the code and
// never reaches a log line.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pellandra {

inline constexpr std::size_t envelopeSecretSize = 71;
// The file holds the bytes as hexadecimal digits, white space around them allowed.
inline constexpr std::size_t envelopeSecretDigits = 2 * envelopeSecretSize;
// A secret file larger than this is refused without being looked at further.
inline constexpr std::size_t envelopeSecretFileLimit = 4096;

inline constexpr const char *envelopeSecretVariable = "PELLANDRA_SECRET_FILE";
// The secret's default place: this folder and file in the user's configuration directory.
inline constexpr const char *envelopeSecretFolder = "pellandra";
inline constexpr const char *envelopeSecretFileName = "envelope-secret";

// Why no secret could be had.
enum class SecretProblem {
    None,
    NoLocation,     // no variable, no configuration or home directory
    Missing,        // nothing at the path
    NotRegular,     // a directory, a symbolic link, a device...
    WrongOwner,     // not owned by the effective user
    OpenToOthers,   // grants a permission to group or others
    Unreadable,     // cannot be opened or read
    TooLarge,       // larger than envelopeSecretFileLimit
    NotHexadecimal, // not exactly 142 hexadecimal digits inside the white space
    ZeroByte,       // decodes to a zero byte
};

class EnvelopeSecret;
SecretProblem decodeEnvelopeSecret(std::string_view text, EnvelopeSecret &secret);

// One copy of the secret. It can be neither copied nor moved, so no stray copy
// is left behind, and it is wiped when it goes.
class EnvelopeSecret {
  public:
    EnvelopeSecret() = default;
    ~EnvelopeSecret();
    EnvelopeSecret(const EnvelopeSecret &) = delete;
    EnvelopeSecret &operator=(const EnvelopeSecret &) = delete;

    // The 71 bytes; all zero until a decode succeeded.
    std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }

    // Overwrites the bytes with zeros.
    void wipe() noexcept;

  private:
    friend SecretProblem decodeEnvelopeSecret(std::string_view text, EnvelopeSecret &secret);
    std::array<char, envelopeSecretSize> bytes_{};
};

// Overwrites a block with zeros in a way the compiler cannot drop, for every
// buffer that held the secret.
void wipeMemory(void *block, std::size_t size) noexcept;

// The library's result for the problem: PELLANDRA_RESULT_SUCCESS for None,
// a PELLANDRA_RESULT_SECRET_... result otherwise.
int secretProblemResult(SecretProblem problem);

// A short reason for the log; it never holds any part of the secret.
const char *describeSecretProblem(SecretProblem problem);

// Decodes the file content into `secret`: 142 hexadecimal digits of either
// case, white space around them ignored, no zero byte among the 71 bytes. On a
// failure `secret` is left wiped.
SecretProblem decodeEnvelopeSecret(std::string_view text, EnvelopeSecret &secret);

// Reads and decodes the secret file at `path`. The file must be a regular file
// (not a symbolic link) of the effective user with no permission for group or
// others. Every copy of the content made here is wiped.
SecretProblem loadEnvelopeSecret(const std::string &path, EnvelopeSecret &secret);

// Where the secret file is looked for: the file named by PELLANDRA_SECRET_FILE
// when it is set and not empty, else pellandra/envelope-secret in the user's
// configuration directory ($XDG_CONFIG_HOME, else ~/.config). Nothing when
// neither can be found.
std::optional<std::string> envelopeSecretPath();

// The secret of this process: read on first use, once, whatever the number of
// threads asking. Null when no usable secret could be had; the reason was then
// written once as a [Warning] line.
const EnvelopeSecret *envelopeSecret();

// Why envelopeSecret() has no secret: None when it has one. Reads the secret
// on first use, as envelopeSecret() does.
SecretProblem envelopeSecretProblem();

} // namespace pellandra
