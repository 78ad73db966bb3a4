# The memory of a repair alone, and a repair on a system that refuses threads (the thread_faults module preloaded),
# are measured in a process of its own.
add_dependencies(${UNIT_TEST_TARGET} repair-job thread_faults)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE REPAIR_JOB_BINARY="$<TARGET_FILE:repair-job>"
                           THREAD_FAULTS="$<TARGET_FILE:thread_faults>")
