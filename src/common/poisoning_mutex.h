// A mutex that remembers that its holder failed.
//
// If an internal fault unwinds through a thread while it holds the lock, the
// data behind the mutex may be half-updated; every later acquisition then
// reports the poisoned state, and the caller refuses to use the data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace rc {

class PoisoningMutex {
  public:
    class Lock {
      public:
        explicit Lock(PoisoningMutex& owner)
            : owner_(owner), guard_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}
        ~Lock() {
            // Unwinding past the lock holder (rather than a normal return)
            // means the holder did not finish what it started.
            if (std::uncaught_exceptions() > exceptions_at_entry_) owner_.poisoned_.store(true);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool poisoned() const { return owner_.poisoned_.load(); }

      private:
        PoisoningMutex& owner_;
        std::lock_guard<std::mutex> guard_;
        int exceptions_at_entry_;
    };

    Lock lock() { return Lock(*this); }
    bool poisoned() const { return poisoned_.load(); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

}  // namespace rc
