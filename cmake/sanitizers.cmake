# Sanitizer build types, chosen with CMAKE_BUILD_TYPE:
#   Asan  AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer; the first report
#         ends the process, so that no report can scroll past unnoticed.
#   Tsan  ThreadSanitizer, for what an agent's threads share: the thread that runs the MQTT
#         connection (libmosquitto driven by our own poll loop in foundation/link.*, every
#         network step on that one thread, the library starts none of its own), our one
#         delivery thread that hands received messages to the handler (foundation/session.*),
#         and the short-lived threads that look up broker host names.
# Both keep -O1 and frame pointers so that reports carry usable stacks at a bearable speed.
set(EDGE_ASAN_SANITIZE "-fsanitize=address,undefined -fno-sanitize-recover=all")
set(EDGE_TSAN_SANITIZE "-fsanitize=thread")
# GCC 12's AddressSanitizer instrumentation makes -Wmaybe-uninitialized report false positives
# inside the standard library (the std::function members of <regex>'s automaton states, GCC
# bug 105616), which -Werror turns into a failed build; GCC's manual advises against -Werror
# with sanitizers for this reason. The warning stays on, as an error, in the other build types.
set(EDGE_ASAN_COMPILE "-O1 -g -fno-omit-frame-pointer -Wno-maybe-uninitialized")
set(EDGE_TSAN_COMPILE "-O1 -g -fno-omit-frame-pointer")

# project() leaves an empty cache entry for the flags of an unknown build type; fill it (and
# only an empty one, so that a value given with -D stays).
function(edge_build_type_flags variable value)
  if(NOT ${variable})
    string(STRIP "${value}" value)
    set(${variable} "${value}" CACHE STRING "Flags for the build type of the same name" FORCE)
  endif()
  mark_as_advanced(${variable})
endfunction()

# With GCC's runtimes as two shared libraries, UndefinedBehaviorSanitizer ignores log_path (its
# report path is set through a function that libasan's copy overrides) and writes to stderr,
# where the report of an agent started by a test is lost. Linked into the program it has its
# own copy and honours UBSAN_OPTIONS=log_path.
set(EDGE_ASAN_PROGRAM "-static-libubsan")
set(EDGE_TSAN_PROGRAM "")

foreach(type ASAN TSAN)
  edge_build_type_flags(CMAKE_CXX_FLAGS_${type} "${EDGE_${type}_SANITIZE} ${EDGE_${type}_COMPILE}")
  edge_build_type_flags(CMAKE_EXE_LINKER_FLAGS_${type} "${EDGE_${type}_SANITIZE} ${EDGE_${type}_PROGRAM}")
  foreach(kind SHARED MODULE)
    edge_build_type_flags(CMAKE_${kind}_LINKER_FLAGS_${type} "${EDGE_${type}_SANITIZE}")
  endforeach()
endforeach()

get_property(edge_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(edge_multi_config)
  list(APPEND CMAKE_CONFIGURATION_TYPES Asan Tsan)
  list(REMOVE_DUPLICATES CMAKE_CONFIGURATION_TYPES)
else()
  set_property(CACHE CMAKE_BUILD_TYPE PROPERTY STRINGS Debug Release RelWithDebInfo MinSizeRel Asan Tsan)
endif()
