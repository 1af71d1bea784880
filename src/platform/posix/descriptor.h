// The owner of one file descriptor, for every file the POSIX backend opens.
#pragma once

#include <unistd.h>
#include <utility>

namespace pellandra::platform::posix {

// Owns one file descriptor and closes it when it goes. Move-only.
class Descriptor {
  public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    Descriptor(Descriptor &&other) noexcept : descriptor_(other.release()) {}
    Descriptor &operator=(Descriptor &&other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives the descriptor up to the caller, who closes it.
    int release() noexcept { return std::exchange(descriptor_, -1); }

    // Closes the descriptor held, if any, and holds the one given.
    void reset(int descriptor = -1) noexcept {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = descriptor;
    }

    // Closes now and tells whether the close succeeded (a late write error
    // shows here on some file systems).
    bool close() noexcept {
        const int descriptor = release();
        return descriptor < 0 || ::close(descriptor) == 0;
    }

  private:
    int descriptor_ = -1;
};

} // namespace pellandra::platform::posix
