# Runs the demo briefly and fails unless it exits cleanly and says the pyramid stood.
#   cmake -DDEMO=<path to kelvo_demo> -P smoke_test.cmake
execute_process(COMMAND ${DEMO} 2 1 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "kelvo_demo 2 1 exited with '${status}'")
endif()
if(NOT out MATCHES "\nthe pyramid stood: top box moved [0-9.]+ m, within the [0-9.]+ m allowance")
  message(FATAL_ERROR "kelvo_demo 2 1 printed no verdict that the pyramid stood")
endif()
