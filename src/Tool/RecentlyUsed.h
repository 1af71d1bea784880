// A few values that a process keeps by key from one call to the next, the
// least recently used leaving first once more than the limit are kept: the
// kept connections, receipt boards and lock objects.
//
// One mutex guards the entries. What leaves is handed back to the caller
// instead of being destroyed here, so that it goes after the mutex is
// released: closing a kept value may ask the system or wait for a thread
// that itself calls in here. The mutex is held only for the entries' own
// short steps. A cache that threads may still call while the process ends
// is made once and never destroyed by its owner.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pellandra {

template <typename Key, typename Value, typename Mutex = std::mutex> class RecentlyUsed {
  public:
    explicit RecentlyUsed(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}
    RecentlyUsed(const RecentlyUsed &) = delete;
    RecentlyUsed &operator=(const RecentlyUsed &) = delete;

    // Takes the value kept for the key out: nobody meets it here until it is
    // kept again. Nothing when none is kept.
    template <typename Lookup> std::optional<Value> take(const Lookup &key) {
        const std::lock_guard guard(mutex_);
        return takeAt(find(key));
    }

    // Takes out the first value that `matches` answers true for.
    template <typename Matches> std::optional<Value> takeIf(Matches matches) {
        const std::lock_guard guard(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (matches(std::as_const(entry->value))) {
                return takeAt(entry);
            }
        }
        return std::nullopt;
    }

    // A copy of the value kept for the key, which is now the most recently
    // used. Nothing when none is kept.
    template <typename Lookup> std::optional<Value> use(const Lookup &key) {
        const std::lock_guard guard(mutex_);
        const auto entry = find(key);
        if (entry == entries_.end()) {
            return std::nullopt;
        }
        return touch(entry).value;
    }

    // What `reader` answers of the value kept for the key, which stays as
    // recently used as it was. Nothing when none is kept.
    template <typename Lookup, typename Reader>
    auto read(const Lookup &key, Reader reader)
        -> std::optional<decltype(reader(std::declval<const Value &>()))> {
        const std::lock_guard guard(mutex_);
        const auto entry = find(key);
        if (entry == entries_.end()) {
            return std::nullopt;
        }
        return reader(std::as_const(entry->value));
    }

    // Keeps the value for the key as the most recently used. What leaves is
    // returned: a value kept for the key before, or else the least recently
    // used one beyond the limit. Throws std::bad_alloc before anything
    // changes when there is no room.
    std::optional<Value> keep(Key key, Value value) {
        std::optional<Value> leaving;
        const std::lock_guard guard(mutex_);
        // Room first: nothing that may fail comes after a value has moved.
        entries_.reserve(limit_);
        if (auto entry = find(key); entry != entries_.end()) {
            leaving = takeAt(entry);
        } else if (entries_.size() >= limit_) {
            leaving = takeAt(entries_.begin());
        }
        entries_.push_back(Entry{std::move(key), std::move(value)});
        return leaving;
    }

    // Keeps the value for the key as the most recently used, unless one is
    // kept for the key already: that one is then the most recently used and
    // `value` leaves. First every kept value that `stale` answers true for
    // leaves, then the least recently used beyond the limit. Returns the
    // value now kept for the key; what leaves is put into `leaving`. Throws
    // std::bad_alloc before anything changes when there is no room.
    template <typename Stale>
    Value keepUnlessKept(Key key, Value value, Stale stale, std::vector<Value> &leaving) {
        const std::lock_guard guard(mutex_);
        entries_.reserve(limit_ + 1);
        leaving.reserve(leaving.size() + entries_.size() + 1);
        for (auto entry = entries_.begin(); entry != entries_.end();) {
            if (stale(std::as_const(entry->value))) {
                leaving.push_back(std::move(entry->value));
                entry = entries_.erase(entry);
            } else {
                ++entry;
            }
        }
        if (auto entry = find(key); entry != entries_.end()) {
            leaving.push_back(std::move(value));
            return touch(entry).value;
        }
        entries_.push_back(Entry{std::move(key), std::move(value)});
        Value kept = entries_.back().value;
        while (entries_.size() > limit_) {
            leaving.push_back(std::move(entries_.front().value));
            entries_.erase(entries_.begin());
        }
        return kept;
    }

  private:
    struct Entry {
        Key key;
        Value value;
    };
    using Entries = std::vector<Entry>;

    template <typename Lookup> typename Entries::iterator find(const Lookup &key) {
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
            if (entry->key == key) {
                return entry;
            }
        }
        return entries_.end();
    }

    std::optional<Value> takeAt(typename Entries::iterator entry) {
        if (entry == entries_.end()) {
            return std::nullopt;
        }
        std::optional<Value> taken(std::move(entry->value));
        entries_.erase(entry);
        return taken;
    }

    // Moves the entry to the end, where the most recently used stands.
    Entry &touch(typename Entries::iterator entry) {
        std::rotate(entry, entry + 1, entries_.end());
        return entries_.back();
    }

    const std::size_t limit_;
    Mutex mutex_;
    // The least recently used first.
    Entries entries_;
};

} // namespace pellandra
