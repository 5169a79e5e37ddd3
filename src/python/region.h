// The optional region argument shared by capture and the locate functions:
// None, or a tuple (left, top, width, height) of signed 32-bit integers.
#pragma once

#include "python/binding.h"

namespace rc::py {

using RegionKind = Optional<Tuple<I32, I32, I32, I32>>;

}  // namespace rc::py
