# Checks the per-level kernel object files (kernels/*_impl.cpp compiled once per
# instruction-set level): every symbol they define globally lies in kernels::<level>,
# and none is weak. A weak (COMDAT) definition, such as an inline function of a library
# header, would be merged with the other levels' copies, and the linker might keep the one
# compiled for AVX-512 for every caller.
#
#   cmake -DNM=nm -DOBJECTS_baseline=a.o;b.o -DOBJECTS_avx2=... -DOBJECTS_avx512=... -P this
set(failures "")
foreach(level baseline avx2 avx512)
  if("${OBJECTS_${level}}" STREQUAL "")
    string(APPEND failures "no object files for level ${level}\n")
  endif()
  foreach(object IN LISTS OBJECTS_${level})
    execute_process(COMMAND "${NM}" -C --defined-only "${object}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      string(APPEND failures "${NM} failed on ${object}\n")
      continue()
    endif()
    string(REPLACE ";" "," listing "${listing}")
    string(REPLACE "[" "(" listing "${listing}")
    string(REPLACE "]" ")" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
      if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.*)$")
        continue()
      endif()
      set(type "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      # AddressSanitizer adds an ODR indicator next to each global, named after its mangled
      # name, which nm cannot demangle: it belongs to the level whose global it guards.
      string(LENGTH "${level}" level_length)
      if(name MATCHES "^__odr_asan[._]_ZN7kernels${level_length}${level}")
        continue()
      endif()
      # A pointer to the C++ runtime's personality routine, shared by every object with
      # unwinding code (sanitizer builds add some): data, the same in every level.
      if(name STREQUAL "DW.ref.__gxx_personality_v0")
        continue()
      endif()
      if(type MATCHES "^[WwVvu]$")
        string(APPEND failures "${object}: weak symbol ${name}\n")
      elseif(type MATCHES "^[A-Z]$" AND NOT name MATCHES "^kernels::${level}::")
        string(APPEND failures "${object}: global symbol outside kernels::${level}: ${name}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "kernel objects define only their level's symbols")
