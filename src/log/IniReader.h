// The reader of the log configuration file: section headers in brackets and
// lines of a key, an equals sign and a value, read in pieces of bounded size.
#pragma once

namespace pellandra {

// Results of readIniString.
inline constexpr int iniValueFound = 0;
inline constexpr int iniFileUnreadable = 101;
inline constexpr int iniSectionMissing = 102;
inline constexpr int iniKeyMissing = 103;

// Size of the pieces the section search reads: 255 bytes and a terminator.
inline constexpr int iniSectionPieceSize = 256;

// Copies the value of `key` in the first section named `section` of the file at
// `path` into `destination` (at most destinationSize - 1 bytes and a
// terminator). The key search reads pieces of destinationSize - 1 bytes, so a
// value never exceeds what fits beside its key in one such piece. One UTF-8
// byte order mark at the very start of the file is skipped; anywhere else
// its bytes are text like any other.
// Returns iniValueFound, iniFileUnreadable, iniSectionMissing or iniKeyMissing
// (the destination is then empty).
int readIniString(const char *section, const char *key, char *destination, int destinationSize,
                  const char *path);

// Whether a piece is a section header; with a name, whether it is the header
// of that section (ASCII case ignored, white space inside the brackets
// trimmed). A header with nothing but white space between its brackets has no name.
bool isIniSection(const char *piece, const char *name = nullptr);

// Whether the piece is a line of `key` (leading white space skipped, ASCII case
// ignored, "=" directly after the key, not a ";" comment). Gives the start of
// the value right after the "=", or nullptr.
char *matchIniKey(char *piece, const char *key);

// Cleans a value in place: drops trailing carriage returns and line feeds, and
// when the value (after leading white space) opens with a double or single
// quote that occurs again later, keeps only the text between the two.
void trimIniValue(char *value);

// Whether the reader counts the byte as white space: blank, tab, line feed,
// vertical tab, form feed, carriage return. Bytes above 127 never are.
bool isIniSpace(char byte);

} // namespace pellandra
