# The sandbox's tests drive it in process and run its command.
target_link_libraries(test_${name} PRIVATE trakelle_sandbox)
add_dependencies(test_${name} trakelle-sandbox)
target_compile_definitions(test_${name} PRIVATE SANDBOX_COMMAND="$<TARGET_FILE:trakelle-sandbox>")
