# Each download runs in download-job with the memory_faults module preloaded. The sanitized stage of
# scripts/test.sh runs this test too ("sanitized").
add_dependencies(${UNIT_TEST_TARGET} download-job memory_faults)
target_compile_definitions(${UNIT_TEST_TARGET} PRIVATE DOWNLOAD_JOB_BINARY="$<TARGET_FILE:download-job>"
                           MEMORY_FAULTS="$<TARGET_FILE:memory_faults>")
set_tests_properties(${UNIT_TEST_ENTRIES} PROPERTIES LABELS "launcher;sanitized")
add_dependencies(sanitized_tests ${UNIT_TEST_TARGET})
