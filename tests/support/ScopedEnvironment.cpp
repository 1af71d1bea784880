#include "support/ScopedEnvironment.h"

#include <cstdlib>
#include <ctime>

namespace pellandra::test {

namespace {
void assign(const char *name, const char *value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
    ::tzset();
}
} // namespace

void ScopedEnvironment::set(const char *name, const char *value) {
    if (!saved_.contains(name)) {
        const char *current = std::getenv(name);
        saved_[name] = current != nullptr ? std::optional<std::string>(current) : std::nullopt;
    }
    assign(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
    for (const auto &[name, value] : saved_) {
        assign(name.c_str(), value ? value->c_str() : nullptr);
    }
}

} // namespace pellandra::test
