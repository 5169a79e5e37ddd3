#include "tln/model_file.h"

namespace rc::tln {

Result<UnixTime> file_time_to_unix(FileTime time) {
    if (time < kUnixEpochAsFileTime) return value_error("second time provided was later than self");
    const uint64_t intervals = time - kUnixEpochAsFileTime;
    return UnixTime{intervals / 10000000u, static_cast<uint32_t>(intervals % 10000000u) * 100u};
}

}  // namespace rc::tln
