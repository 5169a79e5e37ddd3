#include <new>
#include <stdexcept>

#include "tinylocate/model_file.h"

namespace rc::tln {

bool resize_file_buffer(std::vector<uint8_t>& bytes, size_t size) {
    try {
        bytes.resize(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

}  // namespace rc::tln
