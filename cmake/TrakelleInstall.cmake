# The library as a package: headers, the archive or shared object, a CMake package
# (find_package(trakelle CONFIG) -> trakelle::trakelle) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TRAKELLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/trakelle)
# A static archive needs the libraries it was built on at the game's link; a shared object
# brings its own.
if(BUILD_SHARED_LIBS)
  set(TRAKELLE_STATIC OFF)
  set(TRAKELLE_PC_REQUIRES "")
  set(TRAKELLE_PC_REQUIRES_PRIVATE "libcurl openssl libplist-2.0")
  set(TRAKELLE_PC_LIBS "")
else()
  set(TRAKELLE_STATIC ON)
  # In Requires, not Requires.private: `pkg-config --libs trakelle` must be enough to link
  # the archive, as a C program has no CMake to carry the dependencies.
  set(TRAKELLE_PC_REQUIRES "libcurl openssl libplist-2.0 icu-uc icu-i18n")
  set(TRAKELLE_PC_REQUIRES_PRIVATE "")
  list(TRANSFORM CMAKE_DL_LIBS PREPEND "-l" OUTPUT_VARIABLE dl_flags)
  string(JOIN " " TRAKELLE_PC_LIBS -lstdc++ -lm -lpthread ${dl_flags})
endif()
# The .pc file finds the prefix from where it lies, so the installed tree can move.
file(RELATIVE_PATH TRAKELLE_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" TRAKELLE_PC_PREFIX "${TRAKELLE_PC_PREFIX}")

# The public headers compile on their own: each is compiled alone with nothing but
# include/ on the path (and the C header as C11), so no installed header can lean on one
# that is not installed.
file(GLOB TRAKELLE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/trakelle/*.h)
if(PROJECT_IS_TOP_LEVEL)
  set(checks)
  foreach(header ${TRAKELLE_PUBLIC_HEADERS})
    get_filename_component(stem ${header} NAME_WE)
    set(check ${PROJECT_BINARY_DIR}/header_check/${stem}.cpp)
    file(CONFIGURE OUTPUT ${check} CONTENT "#include <trakelle/${stem}.h>\n#include <trakelle/${stem}.h>\n")
    list(APPEND checks ${check})
    if(stem STREQUAL "trakelle")
      set(ccheck ${PROJECT_BINARY_DIR}/header_check/${stem}_c.c)
      file(CONFIGURE OUTPUT ${ccheck} CONTENT "#include <trakelle/${stem}.h>\n")
      list(APPEND checks ${ccheck})
    endif()
  endforeach()
  add_library(trakelle_header_check OBJECT ${checks})
  target_include_directories(trakelle_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(trakelle_header_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(trakelle_header_check PRIVATE $<$<COMPILE_LANGUAGE:C>:-pedantic>)
endif()

if(NOT TRAKELLE_INSTALL)
  return()
endif()

install(TARGETS trakelle EXPORT trakelleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${TRAKELLE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trakelle)
install(EXPORT trakelleTargets NAMESPACE trakelle:: DESTINATION ${TRAKELLE_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trakelleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/trakelleConfig.cmake
  INSTALL_DESTINATION ${TRAKELLE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/trakelleConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
configure_file(${PROJECT_SOURCE_DIR}/cmake/trakelle.pc.in ${PROJECT_BINARY_DIR}/package/trakelle.pc @ONLY)
install(FILES
  ${PROJECT_BINARY_DIR}/package/trakelleConfig.cmake
  ${PROJECT_BINARY_DIR}/package/trakelleConfigVersion.cmake
  DESTINATION ${TRAKELLE_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/package/trakelle.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
