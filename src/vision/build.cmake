# The native timer of bench/bench_locate.py; built only on request
# (ninja locate_timer). The kernels' instruction sets are set in exact/ and
# scaled/.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../bench/locate_timer.cpp)
  add_executable(locate_timer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/../../bench/locate_timer.cpp)
  target_link_libraries(locate_timer PRIVATE rc_native)
endif()
