# The sandbox benchmark has the client make its requests against the in-process service,
# then sends them again to the trakelle-sandbox command, a process of its own.
target_link_libraries(bench_${name} PRIVATE trakelle_sandbox)
add_dependencies(bench_${name} trakelle-sandbox)
target_compile_definitions(bench_${name} PRIVATE TRAKELLE_SANDBOX_EXECUTABLE="$<TARGET_FILE:trakelle-sandbox>")
