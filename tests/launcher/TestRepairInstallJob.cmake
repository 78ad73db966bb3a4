# The memory of a repair alone, and repairs with a fault module preloaded (threads refused, a hold point), are
# measured and run in a process of their own; one road runs the whole launcher.
add_dependencies(${UNIT_TEST_TARGET} repair-job thread_faults launcher_faults pelwinter-launcher-test)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE REPAIR_JOB_BINARY="$<TARGET_FILE:repair-job>"
                           THREAD_FAULTS="$<TARGET_FILE:thread_faults>" LAUNCHER_FAULTS="$<TARGET_FILE:launcher_faults>")
