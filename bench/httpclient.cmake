# Measured against the sandbox service, in process over loopback HTTPS.
target_link_libraries(bench_${name} PRIVATE trakelle_sandbox)
