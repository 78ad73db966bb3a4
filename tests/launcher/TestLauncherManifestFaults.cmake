# Threads are refused with the preloaded thread_faults module.
add_dependencies(${UNIT_TEST_TARGET} pelwinter-launcher-test thread_faults)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE THREAD_FAULTS="$<TARGET_FILE:thread_faults>")
