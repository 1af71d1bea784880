// The doctor subcommand: why nothing happened. It looks at what a host of the
// library depends on here (the log's configuration, the secret, the folders of
// the locks) by the library's own rules, and changes nothing: it starts no
// log, makes no folder and writes no file.
#include "Commands.h"
#include "JsonOutput.h"

#include "Message/Secret.h"
#include "Tool/LogStartup.h"
#include "Tool/Text.h"
#include "log/Configure.h"
#include "log/IniReader.h"
#include "platform/platform.h"

#include <PellandraIPC.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellandra::command {

namespace {

// Runs three checks in turn, on the log, the secret and the lock folders, which append their
// findings and their part of the JSON to one shared Diagnosis. The log check picks the first
// configuration file that exists, has the library's reader parse it, and scans the same file again
// for slips that the reader passes over in silence. At the end the findings are printed as lines
// or as one JSON object. Findings of severity Problem alone decide the exit status; Ok and Info
// just inform.
enum class Severity { Ok, Info, Problem };

// The word appears in the printed lines and in the JSON alike. The switch has no default, so a
// compiler can warn of an enumerator left out; the return after it answers for a value outside the
// enum.
const char *severityWord(Severity severity) {
    switch (severity) {
    case Severity::Ok:
        return "ok";
    case Severity::Info:
        return "info";
    case Severity::Problem:
        return "problem";
    }
    return "problem";
}

// Printed as severity, topic and text with colons between, then "; fix: " and the fix if there is
// one, as in "problem: log: ...; fix: set Log Level=5".
struct Finding {
    std::string topic; // "configuration", "log", "secret", "locks"
    Severity severity = Severity::Info;
    std::string text;
    std::string fix; // empty when nothing needs doing
};

// Utf16 stands for both byte orders, since the advice is the same for either.
enum class ByteOrderMark { None, Utf8, Utf16 };

const char *byteOrderMarkWord(ByteOrderMark mark) {
    switch (mark) {
    case ByteOrderMark::None:
        return "none";
    case ByteOrderMark::Utf8:
        return "utf-8";
    case ByteOrderMark::Utf16:
        return "utf-16";
    }
    return "none";
}

// What the bytes of the configuration file show that the reader takes
// otherwise than a person means: a byte order mark, and key lines with a
// blank before their "=", which name another key.
struct FileScan {
    // Stays false when the file cannot be opened or its first bytes cannot be read; the other
    // members then say nothing about the file.
    bool opened = false;
    ByteOrderMark mark = ByteOrderMark::None;
    struct BlankKey {
        // Counted from 1, as editors count.
        int line = 0;
        std::string key; // the key it was meant to be
    };
    std::vector<BlankKey> blankBeforeEquals;
};

// Folds the ASCII letters alone and so does not depend on the locale: "LOG level" equals "Log
// Level", while any other byte must match exactly.
bool sameKeyIgnoringCase(std::string_view text, std::string_view key) {
    if (text.size() != key.size()) {
        return false;
    }
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto lower = [](char byte) {
            return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : byte;
        };
        if (lower(text[at]) != lower(key[at])) {
            return false;
        }
    }
    return true;
}

// The key the line was meant to name when only blanks between it and its
// "=" keep the reader from taking it (matchIniKey finds no such key).
std::optional<std::string> keyWithBlankBeforeEquals(char *line) {
    // A line that the reader does take for one of the keys is no slip, so it is ruled out first.
    for (const char *key : {logFileKey, logLevelKey}) {
        if (matchIniKey(line, key) != nullptr) {
            return std::nullopt;
        }
    }
    const char *start = line;
    while (isIniSpace(*start)) {
        ++start;
    }
    const char *equals = std::strchr(start, '=');
    // Leaves out comment lines, lines without "=", lines that begin with "=", and lines with no
    // blank before it. The test for equals == start must come before equals[-1], which could
    // otherwise read ahead of the buffer.
    if (*start == ';' || equals == nullptr || equals == start || !isIniSpace(equals[-1])) {
        return std::nullopt;
    }
    const char *end = equals;
    // Steps back over the blanks before "=". From "  Log Level  =5" the name left is "Log Level";
    // blanks inside the name stay, so two blanks between the words match no key.
    while (end > start && isIniSpace(end[-1])) {
        --end;
    }
    const std::string_view named(start, static_cast<std::size_t>(end - start));
    for (const char *key : {logFileKey, logLevelKey}) {
        if (sameKeyIgnoringCase(named, key)) {
            // Returns the key in the library's spelling, not as typed, so that the advice shows
            // the right form.
            return std::string(key);
        }
    }
    return std::nullopt;
}

// Goes through the file in pieces and notes the byte order mark and the key lines with a blank
// before "=". It does not judge sections or values; diagnoseLog takes those from
// readLogConfiguration.
FileScan scanConfigurationFile(const std::string &path) {
    FileScan scan;
    std::optional<platform::TextFileReader> reader = platform::TextFileReader::open(path);
    if (!reader) {
        return scan;
    }
    // The UTF-8 mark is skipped as the reader of the configuration skips it.
    switch (reader->skipUtf8ByteOrderMark()) {
    // Returns before opened is set, so a path that opens but cannot be read is reported like one
    // that does not open.
    case platform::TextFileReader::ByteOrderMarkSkip::Unreadable:
        return scan;
    case platform::TextFileReader::ByteOrderMarkSkip::Skipped:
        scan.mark = ByteOrderMark::Utf8;
        break;
    case platform::TextFileReader::ByteOrderMarkSkip::Absent:
        break;
    }
    scan.opened = true;
    // A line longer than the buffer arrives in several pieces. The zeros let the mark test below
    // look at two bytes even when the file holds just one.
    char piece[iniSectionPieceSize] = {};
    int line = 1;
    // True while the next piece begins a line, which is so for the first piece and after a piece
    // that ended in a newline.
    bool lineStart = true;
    bool first = true;
    while (reader->readPiece(piece, sizeof piece)) {
        if (first) {
            const auto byte = [&](int at) { return static_cast<unsigned char>(piece[at]); };
            // FF FE and FE FF are the UTF-16 marks of the two byte orders. The test is limited to
            // the first piece, because the mark counts only at the start of the file.
            if (scan.mark == ByteOrderMark::None &&
                ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
                scan.mark = ByteOrderMark::Utf16;
            }
            first = false;
        }
        // The later pieces of a long line are not looked at, so text in its middle that resembles
        // a key is not reported.
        if (lineStart) {
            if (std::optional<std::string> key = keyWithBlankBeforeEquals(piece)) {
                scan.blankBeforeEquals.push_back({line, *key});
            }
        }
        const std::size_t length = std::strlen(piece);
        // The line number rises only with a newline: a line read in three pieces counts once, and
        // its key is reported under the right number.
        lineStart = length > 0 && piece[length - 1] == '\n';
        if (lineStart) {
            ++line;
        }
    }
    return scan;
}

// The folder part of a file name, or nothing when it names none (a name
// relative to the host's current folder).
std::optional<std::string> folderOf(const std::string &fileName) {
    // Where the path separator is not a slash, both the slash and the backslash end a folder name.
    const std::size_t separator = fileName.find_last_of(
        platform::pathSeparator() == '/' ? std::string("/") : std::string("/\\"));
    if (separator == std::string::npos) {
        return std::nullopt;
    }
    // A separator at the very start is the root and must be kept: "/x.log" gives "/" and not an
    // empty name, while "/var/log/x.log" gives "/var/log".
    return separator == 0 ? fileName.substr(0, 1) : fileName.substr(0, separator);
}

// Shared by the three checks. The findings keep the order in which they were added, which is the
// order they are printed in; json gathers one member or more from each check, and runDoctor adds
// the totals.
struct Diagnosis {
    std::vector<Finding> findings;
    JsonObject json;

    void add(const std::string &topic, Severity severity, std::string text, std::string fix = {}) {
        findings.push_back({topic, severity, std::move(text), std::move(fix)});
    }
};

// The configuration file, as the start-up looks for it and reads it, and the
// log that it gives.
void diagnoseLog(Diagnosis &diagnosis) {
    const std::string fileName = std::string(logConfigurationName) + ".ini";
    // The order of the candidates matters: the first one that exists is read, even if a later one
    // would be better.
    const std::vector<ConfigurationCandidate> candidates =
        configurationCandidates(platform::utf8ToUtf16(fileName));
    std::vector<std::string> placesJson;
    std::optional<std::string> read;
    std::vector<std::string> searched;
    for (const ConfigurationCandidate &candidate : candidates) {
        // A place may have no path here. It still appears in the JSON, but not in the list of
        // places searched.
        const std::optional<std::string> path =
            candidate.path ? std::optional<std::string>(platform::utf16ToUtf8(*candidate.path))
                           : std::nullopt;
        // The start-up's own test, which the places after the first found
        // never reach.
        const bool found = !read && candidate.path && isFileExist(&*candidate.path);
        if (found) {
            read = path;
        }
        if (path) {
            searched.push_back(*path);
        }
        placesJson.push_back(JsonObject()
                                 .text("place", candidate.place)
                                 .optionalText("path", path)
                                 .flag("found", found)
                                 .json());
    }

    std::string searchedWords;
    for (const std::string &path : searched) {
        searchedWords += (searchedWords.empty() ? "" : ", then ") + path;
    }
    // The start-up reads the bare name, in the system directory, when no
    // place has the file.
    const LogConfiguration configuration =
        readLogConfiguration(logConfigurationName, read ? read->c_str() : fileName.c_str());
    // The level alone switches the log on; without a Log File the default name is used.
    const bool enabled = configuration.levelResult == iniValueFound;
    const std::string section = std::string("[") + logConfigurationName + "]";

    // Stays at its defaults when no file was found, so the JSON below then shows no mark and no
    // blank keys.
    FileScan scan;
    if (!read) {
        diagnosis.add("configuration", Severity::Info,
                      "no " + fileName + " in any place searched (" + searchedWords +
                          "): the log is off",
                      "to switch it on, write the lines " + section + " and Log Level=5 into " +
                          (searched.empty() ? fileName : searched.front()));
    } else {
        diagnosis.add("configuration", Severity::Ok,
                      "read " + *read + " (searched in this order: " + searchedWords + ")");
        scan = scanConfigurationFile(*read);
        // Either reader failing is enough: the scan may not get the file open, or the library may
        // report it unreadable.
        if (!scan.opened || configuration.levelResult == iniFileUnreadable) {
            diagnosis.add("configuration", Severity::Problem,
                          *read + " cannot be read (a folder, or closed to you): the log is off, "
                                  "and the places after it are not looked at",
                          "remove it, or make it a file you may read");
        }
        if (scan.mark == ByteOrderMark::Utf16) {
            diagnosis.add("configuration", Severity::Problem,
                          *read + " is saved as UTF-16 (it opens with a UTF-16 byte order mark): "
                                  "the reader finds no section in it",
                          "save it as UTF-8 or plain ASCII text");
        } else if (scan.mark == ByteOrderMark::Utf8) {
            diagnosis.add("configuration", Severity::Info,
                          *read + " opens with a UTF-8 byte order mark, which the reader skips");
        }
        // One problem for each such line, so that the user can mend them all after one run.
        for (const FileScan::BlankKey &blank : scan.blankBeforeEquals) {
            diagnosis.add("configuration", Severity::Problem,
                          *read + " line " + std::to_string(blank.line) +
                              ": a blank before \"=\" "
                              "makes it another key than '" +
                              blank.key + "', which is not read",
                          "write '" + blank.key + "=' with nothing between the key and \"=\"");
        }
        // A UTF-16 file is left out because its own finding already explains the missing section,
        // and an unreadable one because nothing is known of its content. One cause thus counts as
        // one problem.
        if (scan.opened && configuration.levelResult == iniSectionMissing &&
            scan.mark != ByteOrderMark::Utf16) {
            diagnosis.add("configuration", Severity::Problem,
                          *read + " holds no " + section + " section header: the log is off",
                          "put the line " + section + " above its keys");
        }
        // Both results mean that the section itself was found; the JSON member "section" uses the
        // same condition.
        if (configuration.levelResult == iniValueFound ||
            configuration.levelResult == iniKeyMissing) {
            const auto keyWords = [](const char *key, int result, const char *value) {
                return result == iniValueFound ? std::string(key) + "=" + value
                                               : std::string("no ") + key;
            };
            diagnosis.add(
                "configuration", Severity::Ok,
                "the section " + section + " holds " +
                    keyWords(logFileKey, configuration.fileResult, configuration.fileText) +
                    " and " +
                    keyWords(logLevelKey, configuration.levelResult, configuration.levelText));
        }
        // If the only level line is "Log Level =5", this comes on top of the finding for that
        // line, so the one slip counts as two problems.
        if (configuration.levelResult == iniKeyMissing) {
            diagnosis.add("configuration", Severity::Problem,
                          "the section " + section + " of " + *read +
                              " has no Log Level: the log is off",
                          "add the line Log Level=5 below " + section);
        }
    }

    if (enabled) {
        diagnosis.add("log", Severity::Ok,
                      std::string("Log Level=") + configuration.levelText + " gives level " +
                          std::to_string(configuration.level));
        // The log counts as enabled at any level found, so a level such as 3 would look fine
        // without this finding.
        if (configuration.level < 5) {
            diagnosis.add("log", Severity::Problem,
                          "every line of the library has level 5, so with level " +
                              std::to_string(configuration.level) + " none is written",
                          "set Log Level=5");
        }
    }
    const std::string logFile = configuration.fileName;
    if (enabled) {
        diagnosis.add("log", Severity::Ok,
                      std::string("the log file is ") + logFile +
                          (configuration.fileResult == iniValueFound
                               ? " (Log File with the date of the day)"
                               : " (no Log File: the default name with the date of the day)"));
    }
    const std::optional<std::string> folder = folderOf(logFile);
    // Done even when the log is off, because the JSON tells of the folder either way; the findings
    // about it appear only when the log is on. A file name without a folder is judged by the
    // current folder of this process.
    const platform::FolderLook look = platform::lookAtFolder(folder.value_or("."));
    if (enabled) {
        const std::string where =
            folder ? "the log's folder " + *folder
                   : std::string("the host's current folder, where the log file goes,");
        if (!look.exists || !look.isFolder) {
            diagnosis.add("log", Severity::Problem,
                          where + (look.exists ? " is not a folder" : " does not exist") +
                              ": no line is written (the library makes no folder)",
                          "make the folder, or name a file in an existing one with Log File=");
        } else if (look.takesNewFiles == false) {
            // takesNewFiles may also hold nothing. Comparing it with false is true only for a
            // definite no, so an unknown answer is not reported as a problem.
            diagnosis.add("log", Severity::Problem,
                          where + " does not let you make files in it: no line is written",
                          "give yourself write access to it, or name another folder with "
                          "Log File=");
        } else {
            // Only a yes or no answer at all is left here, so testing whether the optional holds a
            // value is enough to tell the two apart.
            diagnosis.add("log", Severity::Ok,
                          where + " exists" +
                              (look.takesNewFiles ? " and takes new files"
                                                  : " (whether it takes new files the system "
                                                    "tells only by a try)"));
        }
    }

    // The numbers are handed on as ready JSON, like the objects in placesJson, and so stand in the
    // array without quotes.
    std::vector<std::string> blankLines;
    for (const FileScan::BlankKey &blank : scan.blankBeforeEquals) {
        blankLines.push_back(std::to_string(blank.line));
    }
    // Written on every path, also without a configuration file, so that a program reading the JSON
    // finds the member in each case.
    diagnosis.json.raw(
        "configuration",
        JsonObject()
            .text("file", fileName)
            .raw("places", jsonArray(placesJson))
            .optionalText("read", read)
            .text("byteOrderMark", byteOrderMarkWord(scan.mark))
            .flag("section", configuration.levelResult == iniValueFound ||
                                 configuration.levelResult == iniKeyMissing)
            .optionalText("logFileKey", configuration.fileResult == iniValueFound
                                            ? std::optional<std::string>(configuration.fileText)
                                            : std::nullopt)
            .optionalText("logLevelKey", enabled
                                             ? std::optional<std::string>(configuration.levelText)
                                             : std::nullopt)
            .raw("blankBeforeEquals", jsonArray(blankLines))
            .json());
    diagnosis.json.raw("log", JsonObject()
                                  .flag("enabled", enabled)
                                  .number("level", configuration.level)
                                  .text("file", logFile)
                                  .text("folder", folder.value_or("."))
                                  .flag("folderExists", look.exists && look.isFolder)
                                  .optionalFlag("folderWritable", look.takesNewFiles)
                                  .json());
}

// The secret, by the rule `secret check` applies.
void diagnoseSecret(Diagnosis &diagnosis) {
    // The verdict comes from the result; the path is just for display and may be absent.
    const int result = secretFileResult();
    const std::optional<std::string> path = envelopeSecretPath();
    if (result == PELLANDRA_RESULT_SUCCESS) {
        diagnosis.add("secret", Severity::Ok,
                      "the secret file " + path.value_or("") + " is usable");
    } else {
        // The line of `secret check`: what is wrong, then after "; " its way out.
        const std::string line = secretProblemLine(result);
        // Splits the shared line into a finding and its fix: "A; B" gives the text "A" and the fix
        // "B", the 2 stepping over the separator. The wording of secretProblemLine must keep "; "
        // between the two.
        const std::size_t split = line.find("; ");
        if (split == std::string::npos) {
            // With no separator the whole line serves as both, so the problem is still printed
            // with a fix.
            diagnosis.add("secret", Severity::Problem, line, line);
        } else {
            diagnosis.add("secret", Severity::Problem, line.substr(0, split),
                          line.substr(split + 2));
        }
    }
    diagnosis.json.raw("secret", JsonObject()
                                     .optionalText("path", path)
                                     .flag("usable", result == PELLANDRA_RESULT_SUCCESS)
                                     .number("result", result)
                                     .json());
}

// These words go into the JSON alone; the printed findings describe the state in sentences.
const char *folderStateWord(platform::ObjectFolderLook::State state) {
    switch (state) {
    case platform::ObjectFolderLook::State::Usable:
        return "usable";
    case platform::ObjectFolderLook::State::Missing:
        return "missing";
    case platform::ObjectFolderLook::State::Refused:
        return "refused";
    case platform::ObjectFolderLook::State::Unusable:
        return "unusable";
    }
    return "unusable";
}

// The folders of the locks, judged as the locks judge them when they open one.
void diagnoseLocks(Diagnosis &diagnosis) {
    // An empty list means that the locks need no folders on this system, which is handled after
    // the loop and is no problem.
    const std::vector<platform::ObjectFolderLook> looks = platform::lookAtObjectFolders();
    std::vector<std::string> foldersJson;
    // Becomes true once a place settles where the lock folder is or will be. Two unusable places
    // give two Info findings and one problem at the end; an unusable place followed by a missing
    // folder gives no problem.
    bool placed = false;
    for (const platform::ObjectFolderLook &look : looks) {
        using State = platform::ObjectFolderLook::State;
        switch (look.state) {
        case State::Usable:
            placed = true;
            diagnosis.add("locks", Severity::Ok,
                          "the lock folder " + look.path + " is yours, mode 0700");
            break;
        case State::Missing:
            placed = true;
            diagnosis.add("locks", Severity::Info,
                          "the lock folder " + look.path +
                              " does not exist yet: the first receiver or sender makes it, mode "
                              "0700");
            break;
        case State::Refused:
            // Set although no lock can be had: the refusal is reported as a problem of its own,
            // and the finding after the loop would count it again.
            placed = true;
            diagnosis.add("locks", Severity::Problem,
                          "the lock folder " + look.path + " " + look.refusal +
                              ": no lock can be had, so no receiver or sender of yours works",
                          "have it removed (by its owner, or the administrator when it is not "
                          "yours); the next receiver or sender makes it anew");
            break;
        case State::Unusable:
            // Just Info, because a later place may still do; whether none did is decided after the
            // loop.
            diagnosis.add("locks", Severity::Info,
                          "the lock folder " + look.path +
                              " cannot be made there (no such place, or closed to you): the next "
                              "place is tried");
            break;
        }
        foldersJson.push_back(
            JsonObject()
                .text("path", look.path)
                .text("state", folderStateWord(look.state))
                .optionalText("refusal", look.state == platform::ObjectFolderLook::State::Refused
                                             ? std::optional<std::string>(look.refusal)
                                             : std::nullopt)
                .json());
    }
    if (looks.empty()) {
        diagnosis.add("locks", Severity::Ok,
                      "the locks are the system's named objects of this session: no folder");
    } else if (!placed) {
        // Reached only when all the places were unusable, so the findings above have named them
        // and the fix can refer to them.
        diagnosis.add("locks", Severity::Problem,
                      "no place can hold the lock folder: no lock can be had",
                      "let yourself make folders in one of the places named above");
    }
    diagnosis.json.raw("lockFolders", jsonArray(foldersJson));
}

} // namespace

// The order of the three calls is the order of the findings and of the JSON members. They do not
// depend on each other, and a problem in one does not keep the next from running.
int runDoctor(const DoctorRequest &request) {
    Diagnosis diagnosis;
    diagnoseLog(diagnosis);
    diagnoseSecret(diagnosis);
    diagnoseLocks(diagnosis);

    int problems = 0;
    std::vector<std::string> findingsJson;
    for (const Finding &finding : diagnosis.findings) {
        // The count feeds the last line, the JSON members and the exit status, so the three cannot
        // disagree.
        problems += finding.severity == Severity::Problem ? 1 : 0;
        findingsJson.push_back(
            JsonObject()
                .text("topic", finding.topic)
                .text("severity", severityWord(finding.severity))
                .text("text", finding.text)
                .optionalText("fix", finding.fix.empty() ? std::nullopt
                                                         : std::optional<std::string>(finding.fix))
                .json());
    }
    // The totals join the members that the checks have already written, and the object goes out in
    // one write with no other text on standard output, so a program can parse it whole.
    if (request.json) {
        diagnosis.json.flag("usable", problems == 0)
            .number("problems", problems)
            .raw("findings", jsonArray(findingsJson));
        platform::writeStandardText(platform::StandardStream::Output, diagnosis.json.json() + "\n");
    } else {
        for (const Finding &finding : diagnosis.findings) {
            sayOut(std::string(severityWord(finding.severity)) + ": " + finding.topic + ": " +
                   finding.text + (finding.fix.empty() ? "" : "; fix: " + finding.fix));
        }
        sayOut(problems == 0 ? std::string("everything is usable")
                             : std::to_string(problems) +
                                   (problems == 1 ? " problem" : " problems") + " found");
    }
    // The same in both output forms: one problem is enough for exitFailure, while Info findings,
    // such as a log that is switched off for want of a file, leave it at exitSuccess.
    return problems == 0 ? exitSuccess : exitFailure;
}

} // namespace pellandra::command
