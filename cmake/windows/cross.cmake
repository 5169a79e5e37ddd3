# The Windows targets of a mingw-w64 cross build (toolchain
# cmake/mingw-w64-x86_64.cmake), included by the top CMakeLists.txt in place
# of its host module section:
#   _rust_core.pyd  the extension module, from the same sources as the host
#                   build, against the real mingw Windows headers
#   rc_wine_tests   tests/windows/*.cpp linked to rc_native, run under Wine
#
# There is no Windows CPython to find here. The module is built against the
# stable ABI, whose headers are the same on every platform except for
# pyconfig.h, so the host interpreter's header tree is copied into the build
# directory with pyconfig.h replaced by ours (cmake/windows/pyconfig.h), and
# python3.dll is linked through an import library made from python3.def.

if(NOT Python_EXECUTABLE)
  find_program(Python_EXECUTABLE NAMES python3 python NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import sysconfig; print(sysconfig.get_paths()['include'])"
  OUTPUT_VARIABLE RC_HOST_PYTHON_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc_status)
if(NOT rc_status EQUAL 0 OR NOT EXISTS "${RC_HOST_PYTHON_INCLUDE}/Python.h")
  message(FATAL_ERROR "no Python headers found through ${Python_EXECUTABLE} (got '${RC_HOST_PYTHON_INCLUDE}')")
endif()

set(RC_WINDOWS_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(RC_WINDOWS_PYTHON_INCLUDE "${CMAKE_BINARY_DIR}/python-include")
add_custom_command(
  OUTPUT "${RC_WINDOWS_PYTHON_INCLUDE}/pyconfig.h"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${RC_WINDOWS_PYTHON_INCLUDE}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${RC_HOST_PYTHON_INCLUDE}" "${RC_WINDOWS_PYTHON_INCLUDE}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${RC_WINDOWS_DIR}/pyconfig.h" "${RC_WINDOWS_PYTHON_INCLUDE}/pyconfig.h"
  DEPENDS "${RC_WINDOWS_DIR}/pyconfig.h"
  COMMENT "Python headers for Windows from ${RC_HOST_PYTHON_INCLUDE}"
  VERBATIM)
add_custom_target(rc_windows_python_headers DEPENDS "${RC_WINDOWS_PYTHON_INCLUDE}/pyconfig.h")

set(RC_PYTHON3_IMPLIB "${CMAKE_BINARY_DIR}/libpython3.dll.a")
add_custom_command(
  OUTPUT "${RC_PYTHON3_IMPLIB}"
  COMMAND "${RC_MINGW_DLLTOOL}" --input-def "${RC_WINDOWS_DIR}/python3.def" --dllname python3.dll
          --output-lib "${RC_PYTHON3_IMPLIB}"
  DEPENDS "${RC_WINDOWS_DIR}/python3.def"
  COMMENT "Import library for python3.dll"
  VERBATIM)
add_custom_target(rc_python3_implib DEPENDS "${RC_PYTHON3_IMPLIB}")

# Py_LIMITED_API as a hex version: 3.10 -> 0x030A0000.
string(REPLACE "." ";" rc_limited_parts "${RC_LIMITED_API_VERSION}")
list(GET rc_limited_parts 0 rc_major)
list(GET rc_limited_parts 1 rc_minor)
math(EXPR RC_LIMITED_API_HEX "(${rc_major} << 24) | (${rc_minor} << 16)" OUTPUT_FORMAT HEXADECIMAL)

if(RC_BUILD_MODULE)
  add_library(_rust_core MODULE ${RC_PYTHON_SOURCES})
  add_dependencies(_rust_core rc_windows_python_headers rc_python3_implib)
  set_target_properties(_rust_core PROPERTIES PREFIX "" SUFFIX ".pyd")
  target_compile_definitions(_rust_core PRIVATE Py_LIMITED_API=${RC_LIMITED_API_HEX})
  target_include_directories(_rust_core PRIVATE "${RC_WINDOWS_PYTHON_INCLUDE}")
  # Only PyInit__rust_core (declared dllexport by PyMODINIT_FUNC) is exported;
  # nothing else of ours or of the static runtime.
  target_link_options(_rust_core PRIVATE -Wl,--exclude-all-symbols)
  target_link_libraries(_rust_core PRIVATE rc_native "${RC_PYTHON3_IMPLIB}")
  # What the Windows wheel holds besides the stubs (scripts/windows/make_wheel.py
  # installs these into its staging folder).
  install(TARGETS _rust_core LIBRARY DESTINATION .)
endif()

file(GLOB RC_WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/windows/*.cpp")
if(RC_WINDOWS_TEST_SOURCES)
  add_executable(rc_wine_tests ${RC_WINDOWS_TEST_SOURCES})
  target_include_directories(rc_wine_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/windows" "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(rc_wine_tests PRIVATE rc_native)
endif()
