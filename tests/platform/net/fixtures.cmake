# The tests talk to real HTTPS servers on loopback: cpp-httplib for the server side, and the
# sandbox's throwaway certificates.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(test_${name} PRIVATE trakelle_sandbox_tls PkgConfig::CPP_HTTPLIB)
