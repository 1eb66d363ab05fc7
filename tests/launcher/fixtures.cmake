# A stand-in engine framework whose calls the tests can observe.
add_library(launcher_fixture_engine SHARED ${dir}/fixture/FixtureEngine.cpp)
target_include_directories(launcher_fixture_engine PRIVATE ${PROJECT_SOURCE_DIR}/launcher)
set_target_properties(launcher_fixture_engine PROPERTIES
  PREFIX "" SUFFIX "" OUTPUT_NAME FixtureEngine
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/launcher-fixtures)
add_dependencies(test_launcher launcher_fixture_engine)
target_link_libraries(test_launcher PRIVATE trakelle_launcher)
target_compile_definitions(test_launcher PRIVATE
  FIXTURE_ENGINE_BINARY="${CMAKE_CURRENT_BINARY_DIR}/launcher-fixtures/FixtureEngine"
  DEMO_LAUNCHER_BINARY="$<TARGET_FILE:launcher>")
