# What every folder of sdk/ is compiled with: the client's own headers, the libraries the
# platform layer stands on, and the size and visibility settings of the one library.
add_library(trakelle_sdk_build INTERFACE)
target_include_directories(trakelle_sdk_build INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  ${PROJECT_SOURCE_DIR}/sdk)
target_link_libraries(trakelle_sdk_build INTERFACE
  OpenSSL::Crypto OpenSSL::SSL CURL::libcurl nlohmann_json::nlohmann_json PkgConfig::PLIST ICU::i18n ICU::uc)
# Size: unused functions and data stay out of the linked result.
target_compile_options(trakelle_sdk_build INTERFACE -ffunction-sections -fdata-sections)
if(TRAKELLE_OPTIMIZE_FOR_SIZE)
  target_compile_options(trakelle_sdk_build INTERFACE -Os)
endif()
if(TRAKELLE_LTO AND TRAKELLE_IPO_SUPPORTED AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Objects that also link without LTO: the internal archive of tests and tools uses them.
  target_compile_options(trakelle_sdk_build INTERFACE -ffat-lto-objects)
endif()

# trakelle_sdk_folder(<name> SOURCES <file>... [USES <name>...])
# The object library trakelle_<name>, linking trakelle_<use> for each folder it may use.
function(trakelle_sdk_folder name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  set(target trakelle_${name})
  add_library(${target} OBJECT ${arg_SOURCES})
  list(TRANSFORM arg_USES PREPEND trakelle_)
  target_link_libraries(${target} PRIVATE trakelle_sdk_build ${arg_USES})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(TRAKELLE_LTO AND TRAKELLE_IPO_SUPPORTED)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY TRAKELLE_SDK_FOLDERS ${target})
  set_property(GLOBAL APPEND PROPERTY TRAKELLE_SDK_FOLDER_USES ${arg_USES})
endfunction()

# An object library links a name that is no target without a word, so a misspelt or
# vanished folder in a USES list would state an edge that is not there: refuse it.
function(trakelle_check_sdk_folder_uses)
  get_property(uses GLOBAL PROPERTY TRAKELLE_SDK_FOLDER_USES)
  list(REMOVE_DUPLICATES uses)
  foreach(use IN LISTS uses)
    if(NOT TARGET ${use})
      string(REPLACE "trakelle_" "" folder "${use}")
      message(FATAL_ERROR "sdk: a folder's USES names \"${folder}\", which is no folder of sdk/")
    endif()
  endforeach()
endfunction()
