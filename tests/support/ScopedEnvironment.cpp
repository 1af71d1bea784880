/*
 * Changes environment variables of the whole process, keeping in saved_ what the destructor needs
 * to put them back.
 */
#include "support/ScopedEnvironment.h"

#include "support/TestSupport.h"

#include <cstdlib>

namespace pellandra::test {

void ScopedEnvironment::set(const char *name, const char *value) {
    // Only the first change is recorded: after A, B, C the variable returns to A. An empty
    // optional marks one that was unset.
    if (!saved_.contains(name)) {
        const char *current = std::getenv(name);
        saved_[name] = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    }
    setEnvironmentVariable(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto &[name, value] : saved_) {
        setEnvironmentVariable(name.c_str(), value ? value->c_str() : nullptr);
    }
}

} // namespace pellandra::test
