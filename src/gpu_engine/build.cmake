# The kernels' PTX text is embedded in the module at build time, from the
# committed kernels/tln_kernels.ptx: no CUDA toolkit is needed to build.
set(RC_KERNEL_PTX "${CMAKE_SOURCE_DIR}/kernels/tln_kernels.ptx")
set(RC_KERNEL_PTX_SOURCE "${CMAKE_BINARY_DIR}/generated/kernel_ptx_text.cpp")
add_custom_command(
  OUTPUT "${RC_KERNEL_PTX_SOURCE}"
  COMMAND "${CMAKE_COMMAND}" -DPTX=${RC_KERNEL_PTX} -DOUTPUT=${RC_KERNEL_PTX_SOURCE}
          -P "${CMAKE_CURRENT_LIST_DIR}/embed_ptx.cmake"
  DEPENDS "${RC_KERNEL_PTX}" "${CMAKE_CURRENT_LIST_DIR}/embed_ptx.cmake"
  COMMENT "Embedding the kernels' PTX text"
  VERBATIM)
target_sources(rc_native PRIVATE "${RC_KERNEL_PTX_SOURCE}")

# The CPU device the driver load finds on hosts without Windows.
if(NOT WIN32)
  include(${CMAKE_SOURCE_DIR}/standin/cuda/build.cmake)
endif()
