#include "tln/model_cache.h"

#include <utility>

namespace rc::tln {

TlnModelCache::TlnModelCache()
    : TlnModelCache(Parser([](const CanonicalFile& file) { return load_tln_model(file); })) {}

TlnModelCache::TlnModelCache(Parser parser) : parser_(std::move(parser)) {}

Result<SharedModel> TlnModelCache::load(const std::string& path) {
    // The file-system calls run before the lock, so a slow disk does not
    // hold up callers whose model is already cached.
    auto file = canonical_file(path);
    if (!file) return value_error(std::move(file).failure().message);
    auto modified = file_time_to_unix(file->metadata.last_write);
    if (!modified) return value_error(std::move(modified).failure().message);

    auto lock = mutex_.lock();
    if (lock.poisoned()) return value_error("TLN model cache is poisoned");
    if (entry_ && entry_->key == file->path && entry_->native == file->native && entry_->modified == *modified &&
        entry_->size == file->metadata.size)
        return entry_->model;

    // Parsed from the file the canonicalisation opened, not from its path.
    auto parsed = parser_(*file);
    if (!parsed) return value_error(std::move(parsed).failure().message);
    auto model = std::make_shared<const TlnModel>(std::move(parsed).value());
    entry_ = Entry{std::move(file->path), std::move(file->native), *modified, file->metadata.size, model};
    return model;
}

TlnModelCache& model_cache() {
    static TlnModelCache* cache = new TlnModelCache();
    return *cache;
}

Result<SharedModel> load_cached_model(const std::string& path) { return model_cache().load(path); }

}  // namespace rc::tln
