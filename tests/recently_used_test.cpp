// The cache that the kept connections, receipt boards and lock objects share:
// which value leaves when, what each call answers, and that every value that
// leaves is destroyed after the cache's mutex, never under it.
#include "Tool/RecentlyUsed.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Whether the cache's mutex is held now; the cases that read it run on one thread.
bool mutexHeld = false;
// Whether a value was ever destroyed while it was.
bool destroyedUnderMutex = false;

struct WatchedMutex {
    void lock() {
        mutex.lock();
        mutexHeld = true;
    }
    void unlock() {
        mutexHeld = false;
        mutex.unlock();
    }
    std::mutex mutex;
};

// A kept value by its label; a moved-from one is empty.
struct Labelled {
    explicit Labelled(std::string text) : label(std::move(text)) {}
    Labelled(const Labelled &) = default;
    Labelled(Labelled &&other) noexcept : label(std::exchange(other.label, {})) {}
    Labelled &operator=(const Labelled &) = default;
    Labelled &operator=(Labelled &&other) noexcept {
        label = std::exchange(other.label, {});
        return *this;
    }
    ~Labelled() {
        if (!label.empty() && mutexHeld) {
            destroyedUnderMutex = true;
        }
    }
    std::string label;
};

using Cache = pellandra::RecentlyUsed<std::string, Labelled, WatchedMutex>;

std::string labelOf(const std::optional<Labelled> &value) {
    return value ? value->label : "-";
}

// Runs the steps, one a line of words: "keep KEY LABEL", "use KEY",
// "read KEY", "take KEY", "takeIf LABEL", "unless KEY LABEL" (keepUnlessKept,
// stale: a label that starts with '!'). Each step's answer goes to `answers`
// ("-" for none), each label that leaves to `leaving`.
void run(Cache &cache, const std::string &steps, std::string &answers, std::string &leaving) {
    auto note = [](std::string &into, const std::string &word) {
        into += into.empty() ? word : " " + word;
    };
    std::istringstream lines(steps);
    std::string step;
    while (std::getline(lines, step, ';')) {
        std::istringstream words(step);
        std::string op, key, label;
        words >> op >> key >> label;
        if (op == "keep") {
            if (std::optional<Labelled> left = cache.keep(key, Labelled(label))) {
                note(leaving, left->label);
            }
        } else if (op == "use") {
            note(answers, labelOf(cache.use(key)));
        } else if (op == "read") {
            note(answers,
                 cache.read(key, [](const Labelled &kept) { return kept.label; }).value_or("-"));
        } else if (op == "take") {
            note(answers, labelOf(cache.take(key)));
        } else if (op == "takeIf") {
            note(answers,
                 labelOf(cache.takeIf([&](const Labelled &kept) { return kept.label == key; })));
        } else if (op == "unless") {
            std::vector<Labelled> left;
            const Labelled kept = cache.keepUnlessKept(
                key, Labelled(label),
                [](const Labelled &value) { return value.label.starts_with('!'); }, left);
            note(answers, kept.label);
            for (const Labelled &value : left) {
                note(leaving, value.label);
            }
        } else {
            FAIL() << "no such step: " << step;
        }
    }
}

// The kept labels, the least recently used first, as fresh keys push them out.
std::string order(Cache &cache, std::size_t limit) {
    std::string kept;
    for (std::size_t index = 0; index < limit; ++index) {
        if (std::optional<Labelled> left =
                cache.keep("fresh" + std::to_string(index), Labelled("fresh"))) {
            if (left->label != "fresh") {
                kept += kept.empty() ? left->label : " " + left->label;
            }
        }
    }
    return kept;
}

struct Case {
    const char *what;
    std::size_t limit;
    const char *steps;
    const char *answers;
    const char *leaving;
    const char *order; // what stays, the least recently used first
};

const Case cases[] = {
    {"the least recently kept leaves first once the limit is passed", 2,
     "keep a a1; keep b b1; keep c c1", "", "a1", "b1 c1"},
    {"a use makes the value the most recently used", 2, "keep a a1; keep b b1; use a; keep c c1",
     "a1", "b1", "a1 c1"},
    {"a read leaves the order as it was", 2, "keep a a1; keep b b1; read a; keep c c1", "a1", "a1",
     "b1 c1"},
    {"nothing kept for a key: use, read and take answer nothing", 2,
     "keep a a1; use b; read b; take b", "- - -", "", "a1"},
    {"keeping a key again lets its value go, not another key's", 2,
     "keep a a1; keep b b1; keep a a2; use a", "a2", "a1", "b1 a2"},
    {"a value taken out is not met again until it is kept again", 3,
     "keep a a1; keep b b1; take a; take a; use a; keep a a2", "a1 - -", "", "b1 a2"},
    {"takeIf takes the first match and nothing when none matches", 3,
     "keep a a1; keep b b1; keep c c1; takeIf b1; takeIf b1", "b1 -", "", "a1 c1"},
    {"a limit of 0 keeps one value all the same", 0, "keep a a1; keep b b1", "", "a1", "b1"},
    {"keepUnlessKept answers the value kept before, and the new one leaves", 3,
     "keep a a1; keep b b1; unless a a2; keep c c1; keep d d1", "a1", "a2 b1", "a1 c1 d1"},
    {"keepUnlessKept keeps a new key's value and lets the oldest beyond the limit go", 2,
     "keep a a1; keep b b1; unless c c1", "c1", "a1", "b1 c1"},
    {"keepUnlessKept lets every stale value go first, then counts the limit", 3,
     "keep a !a1; keep b b1; keep c !c1; unless d d1", "d1", "!a1 !c1", "b1 d1"},
    {"keepUnlessKept lets a stale value of the same key go and keeps the new one", 2,
     "keep a !a1; unless a a2", "a2", "!a1", "a2"},
};

TEST(RecentlyUsed, AnswersAndLetsGoAsTheStepsDemand) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        destroyedUnderMutex = false;
        Cache cache(c.limit);
        std::string answers, leaving;
        run(cache, c.steps, answers, leaving);
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(leaving, c.leaving);
        EXPECT_EQ(order(cache, c.limit == 0 ? 1 : c.limit), c.order);
        EXPECT_FALSE(destroyedUnderMutex) << "a value was destroyed under the cache's mutex";
    }
}

// Threads that keep, use and take values of shared keys at once, as the
// senders of a process do: every value that leaves or is taken goes exactly
// once, and once the cache lets its last ones go, none is left alive.
TEST(RecentlyUsed, ThreadsShareOneCacheAndEveryValueGoes) {
    constexpr std::size_t limit = 4;
    pellandra::RecentlyUsed<std::string, std::shared_ptr<int>> cache(limit);
    constexpr int threads = 4;
    constexpr int rounds = 2000;
    std::vector<std::vector<std::weak_ptr<int>>> made(threads);
    std::vector<std::thread> running;
    for (int thread = 0; thread < threads; ++thread) {
        running.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                const std::string key = "key" + std::to_string((thread + round) % (limit + 2));
                auto value = std::make_shared<int>(round);
                made[thread].push_back(value);
                switch (round % 4) {
                case 0:
                    cache.keep(key, std::move(value));
                    break;
                case 1: {
                    std::vector<std::shared_ptr<int>> left;
                    cache.keepUnlessKept(
                        key, std::move(value), [](const std::shared_ptr<int> &) { return false; },
                        left);
                    break;
                }
                case 2:
                    cache.use(key);
                    break;
                default:
                    cache.take(key);
                    break;
                }
            }
        });
    }
    for (std::thread &thread : running) {
        thread.join();
    }
    for (std::size_t index = 0; index <= limit + 2; ++index) {
        cache.take("key" + std::to_string(index));
    }
    for (const auto &values : made) {
        for (const std::weak_ptr<int> &value : values) {
            ASSERT_TRUE(value.expired()) << "a value outlived the cache's hold on it";
        }
    }
}

} // namespace
