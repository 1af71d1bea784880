// Environment variables set for the life of an object, each restored to what
// it was before the first change when the object goes.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pellandra::test {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    // Sets (or, for a null value, unsets) one variable at once.
    ScopedEnvironment(const char *name, const char *value) { set(name, value); }
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment &) = delete;
    ScopedEnvironment &operator=(const ScopedEnvironment &) = delete;

    // Sets the variable, or unsets it for a null or absent value. The C library
    // reads TZ again each time, so that a changed zone counts at once.
    void set(const char *name, const char *value);
    void set(const char *name, const std::optional<std::string> &value) {
        set(name, value ? value->c_str() : nullptr);
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace pellandra::test
