# cmake -DGROFF=<groff> -P CheckManPages.cmake, from the source folder: fails unless every manual page in man/
# renders without a single warning (groff -ww turns them all on).
file(GLOB pages man/*.1)
if(NOT pages)
    message(FATAL_ERROR "no manual pages in man/")
endif()
foreach(page IN LISTS pages)
    execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${page}" RESULT_VARIABLE result ERROR_VARIABLE warnings)
    if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
        message(FATAL_ERROR "${page} does not render cleanly (${result}):\n${warnings}")
    endif()
endforeach()
