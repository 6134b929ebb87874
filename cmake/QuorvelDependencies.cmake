# Every library comes from a Debian package; ./dev deps installs the list in tools/debian-packages.txt.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quorvel_asio INTERFACE)
target_include_directories(quorvel_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(quorvel_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quorvel_asio INTERFACE Threads::Threads)

if(QUORVEL_BUILD_TESTS AND NOT QUORVEL_FUZZ)
  find_package(GTest REQUIRED)
endif()
if(QUORVEL_BUILD_BENCH AND NOT QUORVEL_FUZZ)
  find_package(benchmark QUIET)
endif()

# The core's file formats, text formatting and the headless host's command line.
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
