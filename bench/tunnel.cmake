if(TARGET quorvel_relay_lib AND TARGET quorvel_core)
  quorvel_add_bench(tunnel_bench tunnel_bench.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  quorvel_add_bench(relay_load relay_load.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  quorvel_add_bench(relay_cost_bench relay_cost_bench.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  quorvel_add_bench(relay_idle_load relay_idle_load.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  quorvel_add_bench(session_bench session_bench.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  add_dependencies(session_bench demo_server_bundle)
  # The shared tunnel paths can start the relay executable.
  foreach(bench tunnel_bench relay_load relay_cost_bench relay_idle_load session_bench)
    add_dependencies(${bench} quorvel-relay)
    target_compile_definitions(${bench} PRIVATE QUORVEL_RELAY_EXE="$<TARGET_FILE:quorvel-relay>")
  endforeach()
endif()

# The fleet's PostgreSQL registry against the SQLite one; a throwaway cluster of Debian's server, as in the tests.
if(TARGET quorvel_relay_lib AND QUORVEL_PG_CTL)
  quorvel_add_bench(registry_bench registry_bench.cpp LIBRARIES quorvel_relay_lib quorvel_protocol)
  get_filename_component(QUORVEL_PG_BINDIR ${QUORVEL_PG_CTL} DIRECTORY)
  target_include_directories(registry_bench PRIVATE ${PROJECT_SOURCE_DIR}/relay/tests)
  target_compile_definitions(registry_bench PRIVATE QUORVEL_PG_BINDIR="${QUORVEL_PG_BINDIR}")
endif()
