# Batch-normalisation folding and the decoding of detections are defined as
# separately rounded binary32 operations: the compiler must not contract a
# product and a sum into one fused multiply-add (GCC does so by default
# wherever the target has FMA; MSVC under /fp:contract).
set(rc_exact_float_sources ${CMAKE_CURRENT_LIST_DIR}/batch_norm.cpp ${CMAKE_CURRENT_LIST_DIR}/decode.cpp)
if(MSVC)
  set_source_files_properties(${rc_exact_float_sources} PROPERTIES COMPILE_OPTIONS "/fp:precise")
else()
  set_source_files_properties(${rc_exact_float_sources} PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
endif()
