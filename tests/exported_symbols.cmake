# The built extension exports its entry and nothing else: every other defined dynamic symbol would
# be Godot's business to resolve, and would clash with another extension's copy of the same code.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; absolute (A) entries name version nodes, not code or data.
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND exported ${CMAKE_MATCH_2})
  endif()
endforeach()
if(NOT exported STREQUAL "godot_kelvo_main")
  list(LENGTH exported count)
  list(SUBLIST exported 0 20 first)
  message(FATAL_ERROR "${LIBRARY} exports ${count} symbols, expected godot_kelvo_main alone; first: ${first}")
endif()
