#include "common/fault.h"
#include "gpu_engine/runtime.h"

namespace rc::gpu {

namespace {

// Borrow guard: readers or one writer. The engine uses a cache from one
// thread, one operation at a time, so a conflict means a broken invariant.
class Borrow {
  public:
    Borrow(int& borrows, bool write) : borrows_(borrows), write_(write) {
        if (write ? borrows != 0 : borrows < 0) internal_fault("the weight cache is already borrowed");
        borrows = write ? -1 : borrows + 1;
    }
    ~Borrow() { borrows_ = write_ ? 0 : borrows_ - 1; }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

  private:
    int& borrows_;
    bool write_;
};

}  // namespace

const WeightEntry* WeightCache::find(const std::string& key) const {
    Borrow borrow(borrows_, false);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.get();
}

const WeightEntry& WeightCache::insert(std::string key, DeviceBuffer weights, DeviceBuffer bias) {
    Borrow borrow(borrows_, true);
    auto entry = std::make_unique<WeightEntry>(WeightEntry{std::move(weights), std::move(bias)});
    auto [position, inserted] = entries_.emplace(std::move(key), std::move(entry));
    if (!inserted) internal_fault("a weight cache entry was added twice");
    return *position->second;
}

size_t WeightCache::size() const {
    Borrow borrow(borrows_, false);
    return entries_.size();
}

}  // namespace rc::gpu
