# The HTTP client's tests talk to the sandbox service in process, over loopback HTTPS.
target_link_libraries(test_${name} PRIVATE trakelle_sandbox)
