# The end-to-end tests run the sandbox service in process.
target_link_libraries(test_${name} PRIVATE trakelle_sandbox)
