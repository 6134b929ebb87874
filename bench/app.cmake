# The user interface's benchmarks: the console under a chatty server, and the desktop application's start.
if(TARGET quorvel_app AND TARGET quorvel_desktop)
  # Qt's imported targets are seen only in the directories that look for them.
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2)
  # The console's hosted server: prints lines at a steady pace.
  add_executable(console_bench_printer line_printer.cpp)
  quorvel_add_bench(console_bench console_bench.cpp LIBRARIES quorvel_app fmt::fmt)
  add_dependencies(console_bench console_bench_printer)

  # The peer of the start-up: a window with one Rectangle, made the way quorvel makes its window.
  add_executable(startup_bench_minimal minimal_quick.cpp)
  target_link_libraries(startup_bench_minimal PRIVATE Qt6::Gui Qt6::Qml Qt6::Quick)
  quorvel_add_bench(startup_bench startup_bench.cpp LIBRARIES fmt::fmt)
  add_dependencies(startup_bench quorvel startup_bench_minimal demo_server_bundle)

  # The status scene offscreen at a phone's resolution: a frame over the cached landscape against a rebuild.
  quorvel_add_bench(scene_bench scene_bench.cpp LIBRARIES quorvel_app fmt::fmt)

  # The window's CPU while its scene animates, beside a minimal Qt Quick window with one running animation.
  quorvel_add_bench(idle_cpu_bench idle_cpu_bench.cpp LIBRARIES fmt::fmt)
  add_dependencies(idle_cpu_bench quorvel startup_bench_minimal)
endif()
