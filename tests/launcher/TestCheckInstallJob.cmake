# A benchmark of the check on a large install, built with the benchmarks.
add_executable(benchcheckinstalljob EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/launcher/BenchCheckInstallJob.cpp)
target_link_libraries(benchcheckinstalljob PRIVATE launcher_core launcher_config)
add_dependencies(benchmarks benchcheckinstalljob)
