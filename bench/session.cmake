# The session module's benchmarks.
quorvel_add_bench(supervisor_bench supervisor_bench.cpp LIBRARIES quorvel_core)
add_dependencies(supervisor_bench quorvel-demo-server)
