# Instruction sets of the correlation kernels: each file gets its own, and
# the dispatcher calls it only on CPUs that have it.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
  if(MSVC)
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ncc_kernels_avx2.cpp PROPERTIES COMPILE_OPTIONS "/arch:AVX2;/fp:contract")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ncc_kernels_avx512.cpp PROPERTIES COMPILE_OPTIONS "/arch:AVX512;/fp:contract")
  else()
    # The vector builds fuse multiply and add where FMA is there; the plain
    # build has none to fuse.
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ncc_kernels_avx2.cpp
                                PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-ffp-contract=fast;-fno-math-errno;-fno-trapping-math")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ncc_kernels_avx512.cpp
                                PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mavx512f;-mavx512bw;-ffp-contract=fast;-fno-math-errno;-fno-trapping-math")
    set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/ncc_kernels.cpp PROPERTIES COMPILE_OPTIONS "-fno-math-errno;-fno-trapping-math")
  endif()
endif()
