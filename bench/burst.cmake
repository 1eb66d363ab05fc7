# The burst benchmark sends to the sandbox service run as a process of its own, so what
# the service keeps of every request is not counted as the client's memory.
add_dependencies(bench_${name} trakelle-sandbox)
target_compile_definitions(bench_${name} PRIVATE TRAKELLE_SANDBOX_EXECUTABLE="$<TARGET_FILE:trakelle-sandbox>")
