# Fuzz targets, one program per fuzz/*_fuzz.cpp, each for one kind of outside input. Built
# with TRAKELLE_FUZZ (clang) they are libFuzzer programs (`./run fuzz`); otherwise each runs
# its committed corpus once, as a regression test of the findings so far.
file(GLOB TRAKELLE_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${TRAKELLE_FUZZ_SOURCES})
  get_filename_component(file ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" target ${file})
  if(target MATCHES "^sandbox" AND NOT TARGET trakelle_sandbox)
    continue()
  endif()
  add_executable(fuzz_${target} ${source})
  target_link_libraries(fuzz_${target} PRIVATE trakelle_internal)
  target_include_directories(fuzz_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  if(target MATCHES "^sandbox")
    target_link_libraries(fuzz_${target} PRIVATE trakelle_sandbox)
  endif()
  if(TRAKELLE_FUZZ)
    target_link_options(fuzz_${target} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(fuzz_${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/FuzzMain.cpp)
    add_test(NAME fuzz_regression.${target}
             COMMAND fuzz_${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
  endif()
endforeach()
