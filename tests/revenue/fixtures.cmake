# The purchase and ad-revenue tests run against the sandbox in process, with the end-to-end
# tests' installation fixture.
target_sources(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e/FacadeE2E.cpp)
target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_link_libraries(test_${name} PRIVATE trakelle_sandbox)
