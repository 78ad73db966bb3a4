# The memory of a repair alone is measured in a process of its own.
add_dependencies(${UNIT_TEST_TARGET} repair-job)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE REPAIR_JOB_BINARY="$<TARGET_FILE:repair-job>")
