# The runtime bundle's benchmark: unpacking against Debian's unzip.
find_package(PkgConfig REQUIRED)
pkg_check_modules(BUNDLE_BENCH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
quorvel_add_bench(bundle_bench bundle_bench.cpp LIBRARIES quorvel_core PkgConfig::BUNDLE_BENCH_LIBZIP)
