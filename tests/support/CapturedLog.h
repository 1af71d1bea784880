// The log of the test process switched on into a file of a temporary folder,
// and the lines written there read back.
#pragma once

#include "support/TestSupport.h"

#include <filesystem>
#include <string>
#include <vector>

namespace pellandra::test {

// Whether a line read back keeps the module tag "[PellandraIPC]" or starts
// right after it.
enum class ModuleTag { Kept, Cut };

// The lines of a log text, each without its CR and without what the writer put
// before the module tag (time stamp, level, ids). A line without the tag stays whole.
std::vector<std::string> taggedLines(const std::string &logText, ModuleTag tag = ModuleTag::Kept);

// Points the writer at a file of its own and switches the front end on at
// level 5, as a successful start-up would; the start-up counts as done, so no
// later initLog replaces this configuration. Switches the front end off again
// when it goes.
class CapturedLog {
  public:
    // The lines read back keep the module tag or start after it.
    explicit CapturedLog(ModuleTag tag = ModuleTag::Kept);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    const std::filesystem::path &file() const { return file_; }

    // The lines written so far (none while the file does not exist).
    std::vector<std::string> lines() const;
    // The same, and the file removed, so that the next call sees only later lines.
    std::vector<std::string> takeLines();

  private:
    ModuleTag tag_;
    TemporaryDirectory directory_;
    std::filesystem::path file_;
};

} // namespace pellandra::test
