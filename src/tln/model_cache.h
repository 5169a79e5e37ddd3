// The process-wide model cache: one entry, keyed by the file's canonical
// path, last-write time and size, so that inference calls naming the same
// unchanged file share one parsed model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/poisoning_mutex.h"
#include "common/result.h"
#include "tln/model_file.h"
#include "tln/tln_model.h"

namespace rc::tln {

using SharedModel = std::shared_ptr<const TlnModel>;

class TlnModelCache {
  public:
    // How a file is parsed; load_tln_model unless a test substitutes it.
    using Parser = std::function<Result<TlnModel>(const CanonicalFile& file)>;

    TlnModelCache();
    explicit TlnModelCache(Parser parser);

    // The model of the file at `path`. A hit costs a canonicalisation and a
    // metadata query and reads nothing; a miss parses under the lock, so
    // concurrent callers for an unchanged file parse it once. A failure
    // leaves the previous entry in place. Every failure is a ValueError kind.
    Result<SharedModel> load(const std::string& path);

  private:
    struct Entry {
        std::string key;
        // The path as the file system spells it: two names that differ only
        // in what the key shows as U+FFFD (bytes that are not UTF-8 on POSIX,
        // unpaired surrogates on Windows) are still different files.
        NativePath native;
        UnixTime modified;
        uint64_t size = 0;
        SharedModel model;
    };

    Parser parser_;
    PoisoningMutex mutex_;
    std::optional<Entry> entry_;  // guarded by mutex_
};

// The process-wide cache; created on first use and never destroyed, so that
// callers on other threads at process exit never meet a destroyed mutex.
TlnModelCache& model_cache();

Result<SharedModel> load_cached_model(const std::string& path);

}  // namespace rc::tln
