# Instruction sets of the exact matcher's byte kernels: each file gets its
# own, and the dispatcher calls it only on CPUs that have it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
  if(MSVC)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "/arch:AVX2")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS "/arch:AVX512")
  else()
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/kernels_avx512.cpp
                                PROPERTIES COMPILE_OPTIONS "-mavx2;-mavx512f;-mavx512bw")
  endif()
endif()
