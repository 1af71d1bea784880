// PellandraIPC.dll as a Windows host loads it: from the host's own folder
// with LoadLibraryW, its functions found with GetProcAddress, and a record
// stamped through them.
#pragma once

#include "PellandraIPC.h"
#include "platform/win32/win32.h"
#include "support/StampedRecord.h"

#include <string>

namespace pellandra::test {

// The exported functions, as the import library would give them.
struct LoadedLibrary {
    HMODULE module = nullptr;
    decltype(&PellandraMessage_SendMessage) sendMessage = nullptr;
    decltype(&PellandraMessage_Receiver) receiver = nullptr;
    decltype(&PellandraMessage_GetTimeValue) getTimeValue = nullptr;
    decltype(&PellandraMessage_ComputeHashValue) computeHashValue = nullptr;
    decltype(&PellandraMessage_GetLastResult) getLastResult = nullptr;

    // Loads the DLL beside the program; false when it or a function is missing.
    bool load() {
        wchar_t path[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring folder(path, length);
        folder.resize(folder.find_last_of(L'\\') + 1);
        module = ::LoadLibraryW((folder + L"PellandraIPC.dll").c_str());
        return module != nullptr && find(sendMessage, "PellandraMessage_SendMessage") &&
               find(receiver, "PellandraMessage_Receiver") &&
               find(getTimeValue, "PellandraMessage_GetTimeValue") &&
               find(computeHashValue, "PellandraMessage_ComputeHashValue") &&
               find(getLastResult, "PellandraMessage_GetLastResult");
    }

    // Stamps the record with the library's time value and HashValue.
    bool stamp(StampedRecord &stamped) const {
        char timeValue[PELLANDRA_TIME_VALUE_BUFFER_SIZE] = {};
        if (getTimeValue(timeValue, sizeof timeValue) == 0) {
            return false;
        }
        stamped.timeValue = timeValue;
        stamped.pointRecord();
        return computeHashValue(&stamped.record, stamped.hash, sizeof stamped.hash) == 1;
    }

  private:
    template <typename Function> bool find(Function &function, const char *name) {
        function = reinterpret_cast<Function>(
            reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
        return function != nullptr;
    }
};

} // namespace pellandra::test
