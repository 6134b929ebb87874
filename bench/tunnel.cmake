if(TARGET quorvel_relay_lib AND TARGET quorvel_core)
  quorvel_add_bench(tunnel_bench tunnel_bench.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  quorvel_add_bench(relay_load relay_load.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  add_dependencies(relay_load quorvel-relay)
  target_compile_definitions(relay_load PRIVATE QUORVEL_RELAY_EXE="$<TARGET_FILE:quorvel-relay>")
endif()
if(TARGET quorvel_relay_lib AND TARGET quorvel_core)
  quorvel_add_bench(session_bench session_bench.cpp tunnel_paths.cpp
    LIBRARIES quorvel_relay_lib quorvel_core quorvel_protocol_testing)
  add_dependencies(session_bench demo_server_bundle)
endif()
