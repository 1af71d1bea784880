// What the command writes for people, in UTF-8 on every system: the platform
// layer hands a console the characters and a file or pipe the bytes.
#include "Commands.h"

#include "platform/platform.h"

namespace pellandra::command {

void sayOut(const std::string &line) {
    platform::writeStandardText(platform::StandardStream::Output, "pellandra: " + line + "\n");
}

void sayError(const std::string &line) {
    platform::writeStandardText(platform::StandardStream::Error, "pellandra: " + line + "\n");
}

} // namespace pellandra::command
