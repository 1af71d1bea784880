// The user database entry of an account, looked up in one place for the POSIX
// backend.
#pragma once

#include <string>
#include <sys/types.h>

namespace pellandra::platform::posix {

struct AccountEntry {
    enum class Outcome {
        Found,   // `name` and `home` as the database holds them (either may be empty)
        NoEntry, // the database has no entry for the uid
        Failed,  // the database cannot be read
    };
    Outcome outcome = Outcome::Failed;
    std::string name;
    std::string home;
};

// Looks the uid up in the user database. Throws std::bad_alloc when memory
// runs out.
AccountEntry lookUpAccount(uid_t uid);

} // namespace pellandra::platform::posix
