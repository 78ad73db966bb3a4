# Kill points are set in the test launcher with the preloaded launcher_faults module, and its threads'
# ends are held with thread_end_hold.
add_dependencies(${UNIT_TEST_TARGET} pelwinter-launcher-test launcher_faults thread_end_hold)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE LAUNCHER_FAULTS="$<TARGET_FILE:launcher_faults>"
                                                       THREAD_END_HOLD="$<TARGET_FILE:thread_end_hold>")
