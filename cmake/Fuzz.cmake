# kiv_add_fuzzer(NAME source... LIBS lib... [SECONDS n] [MAX_LEN bytes])
# Builds a libFuzzer target (only when KIV_FUZZ is on) and registers a short
# run of it as a test; longer runs are made by hand:
#   build/fuzz/<dir>/<name> -max_total_time=600 [-max_len=65536 -len_control=0] build/fuzz/corpus/<name>
function(kiv_add_fuzzer name)
  if(NOT KIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  set(max_len)
  if(F_MAX_LEN)
    # At once, not grown slowly: a short run should reach the large inputs too.
    set(max_len -max_len=${F_MAX_LEN} -len_control=0)
  endif()
  # Coverage and sanitizers slow the loader's work budget ~20-fold: an input
  # that uses it all takes well under a second in a release build.
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=30 -rss_limit_mb=2048 ${max_len} ${corpus})
endfunction()
