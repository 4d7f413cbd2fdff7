# libFuzzer targets for the support library's readers: the JSON parser, the update
# manifest and the update cache file. include() this from a CMake project configured with
# clang (CMAKE_CXX_COMPILER=clang++-14); scripts/fuzz-support.sh builds and runs them
# without CMake. The readers are compiled into each target with the fuzzer's
# instrumentation rather than linked from the ordinary `vtl` library. Where the whole
# project is already built instrumented, each is simply its source linked with `vtl`.
set(VT_SUPPORT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(VT_SUPPORT_FUZZ_ROOT ${VT_SUPPORT_FUZZ_DIR}/.. ABSOLUTE)
set(VT_SUPPORT_FUZZ_SOURCES
    ${VT_SUPPORT_FUZZ_ROOT}/support/json.cpp
    ${VT_SUPPORT_FUZZ_ROOT}/support/version.cpp
    ${VT_SUPPORT_FUZZ_ROOT}/support/update_records.cpp)

foreach(_source support_json_fuzz update_manifest_fuzz update_cache_fuzz)
  string(REGEX REPLACE "_fuzz$" "" _name "fuzz_${_source}")  # fuzz_support_json, …
  add_executable(${_name} ${VT_SUPPORT_FUZZ_DIR}/${_source}.cpp ${VT_SUPPORT_FUZZ_SOURCES})
  target_include_directories(${_name} PRIVATE ${VT_SUPPORT_FUZZ_ROOT} ${VT_SUPPORT_FUZZ_DIR})
  target_compile_features(${_name} PRIVATE cxx_std_20)
  target_compile_options(${_name} PRIVATE -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
