# Kill points are set in the test launcher with the preloaded launcher_faults module, its threads'
# ends are held with thread_end_hold, and its threads are refused with thread_faults.
add_dependencies(${UNIT_TEST_TARGET} pelwinter-launcher-test launcher_faults thread_end_hold thread_faults)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE LAUNCHER_FAULTS="$<TARGET_FILE:launcher_faults>"
                                                       THREAD_END_HOLD="$<TARGET_FILE:thread_end_hold>"
                                                       THREAD_FAULTS="$<TARGET_FILE:thread_faults>")
