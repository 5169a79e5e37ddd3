# The CPU device behind the CUDA driver API, built as libcuda.so.1 so that
# the module's run-time load of the driver finds it beside the module (the
# module's run path is $ORIGIN). Its kernels are the kernels/ sources
# compiled as C++; contraction is off so that only the explicit fused
# multiply-adds fuse, and signed arithmetic wraps, as in the GPU build.
file(GLOB RC_CUDASIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(cudasim SHARED ${RC_CUDASIM_SOURCES})
target_include_directories(cudasim PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_include_directories(cudasim PRIVATE ${CMAKE_SOURCE_DIR}/kernels)
target_compile_options(cudasim PRIVATE -ffp-contract=off -fwrapv)
target_link_libraries(cudasim PRIVATE Threads::Threads)
set_target_properties(cudasim PROPERTIES OUTPUT_NAME cuda PREFIX lib SUFFIX .so.1 CXX_VISIBILITY_PRESET hidden
                                         NO_SONAME OFF)
