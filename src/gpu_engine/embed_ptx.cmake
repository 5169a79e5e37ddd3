# Writes the PTX text into a C++ source file as a byte array (a string
# literal of this size is beyond MSVC's limit), one PTX line per line:
#   cmake -DPTX=kernels/tln_kernels.ptx -DOUTPUT=out.cpp -P embed_ptx.cmake
file(READ "${PTX}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPLACE "0x0a," "0x0a,\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from kernels/tln_kernels.ptx by src/gpu_engine/embed_ptx.cmake.
#include \"gpu_engine/runtime.h\"

namespace rc::gpu {

namespace {
const unsigned char kText[${size}] = {
${bytes}};
}  // namespace

std::string_view kernel_ptx_text() { return std::string_view(reinterpret_cast<const char*>(kText), sizeof kText); }

}  // namespace rc::gpu
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
