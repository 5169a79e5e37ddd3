# The F16C widening body needs the instruction set enabled for its one file;
# half.cpp checks the CPU before calling it. MSVC accepts the intrinsics
# without a flag.
if(NOT MSVC AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/half_f16c.cpp PROPERTIES COMPILE_OPTIONS "-mf16c;-mavx")
endif()
