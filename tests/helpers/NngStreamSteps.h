// What the hosts that drive nng's stream listeners and dialers directly do
// alike: a step that goes wrong ends the process with status 1 and the step
// on standard error, and an aio is waited on by the caller.
#pragma once

#include <nng/nng.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pellandra::test {

[[noreturn]] inline void fail(const std::string &step, int result) {
    std::fprintf(stderr, "%s: %s (%d)\n", step.c_str(), nng_strerror(result), result);
    std::fflush(stderr);
    std::exit(1);
}

inline void require(bool holds, const std::string &step) {
    if (!holds) {
        std::fprintf(stderr, "%s\n", step.c_str());
        std::fflush(stderr);
        std::exit(1);
    }
}

// An aio, with a callback or none. A failing step exits before any aio goes,
// so none is freed while it still waits.
class Aio {
  public:
    explicit Aio(void (*callback)(void *) = nullptr, void *argument = nullptr) {
        if (const int result = nng_aio_alloc(&aio_, callback, argument); result != 0) {
            fail("nng_aio_alloc", result);
        }
    }
    ~Aio() { nng_aio_free(aio_); }
    Aio(const Aio &) = delete;
    Aio &operator=(const Aio &) = delete;

    nng_aio *get() const { return aio_; }
    // Waits until the operation, and its callback, have ended; its result.
    int result() const {
        nng_aio_wait(aio_);
        return nng_aio_result(aio_);
    }
    nng_stream *stream() const { return static_cast<nng_stream *>(nng_aio_get_output(aio_, 0)); }

  private:
    nng_aio *aio_ = nullptr;
};

inline void expectResult(const Aio &aio, int expected, const std::string &step) {
    if (const int result = aio.result(); result != expected) {
        fail(step + ": ended with another result than " + nng_strerror(expected), result);
    }
}

} // namespace pellandra::test
