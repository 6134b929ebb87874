# The core's benchmarks.
quorvel_add_bench(profile_bench profile_bench.cpp LIBRARIES quorvel_core)
