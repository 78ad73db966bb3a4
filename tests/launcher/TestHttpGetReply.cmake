# The reply reads what servers send: the sanitized stage of scripts/test.sh runs this test too ("sanitized").
set_tests_properties(${UNIT_TEST_ENTRIES} PROPERTIES LABELS "launcher;sanitized")
add_dependencies(sanitized_tests ${UNIT_TEST_TARGET})
