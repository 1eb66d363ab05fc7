# The kill-anywhere soak: its game and the harness that kills it. `./run soak` runs the long
# version; the test suite runs a short one that must lose no event whose logEvent returned
# and tear no file.
add_executable(trakelle-soak-driver ${CMAKE_CURRENT_SOURCE_DIR}/soak/SoakDriver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/HostileFiles.cpp)
target_include_directories(trakelle-soak-driver PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trakelle-soak-driver PRIVATE trakelle_internal)
if(TARGET trakelle_sandbox)
  add_executable(trakelle-soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/SoakHarness.cpp)
  target_link_libraries(trakelle-soak PRIVATE trakelle_sandbox)
  target_compile_definitions(trakelle-soak PRIVATE SOAK_DRIVER="$<TARGET_FILE:trakelle-soak-driver>")
  add_dependencies(trakelle-soak trakelle-soak-driver)
  set_target_properties(trakelle-soak trakelle-soak-driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # Sanitizer builds on a busy machine prepare events slower than a release build.
  add_test(NAME soak.short COMMAND trakelle-soak --kills 20 --rate 40 --max-run-ms 1500 --slack-ms 800)
  set_tests_properties(soak.short PROPERTIES TIMEOUT 280)
  # A container turned read-only: the game still delivers every event, from memory, says
  # why it cannot keep them, and changes no file.
  add_test(NAME soak.read_only_container COMMAND trakelle-soak --read-only-seconds 3 --rate 40)
  set_tests_properties(soak.read_only_container PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
