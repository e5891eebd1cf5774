# kiv_add_fuzzer(NAME source... LIBS lib... [SECONDS n])
# Builds a libFuzzer target (only when KIV_FUZZ is on) and registers a short
# run of it as a test; longer runs are made by hand: build/fuzz/<name> -max_total_time=600
function(kiv_add_fuzzer name)
  if(NOT KIV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 20)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_BINARY_DIR}/corpus/${name})
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus})
endfunction()
