# SPDX-License-Identifier: MIT
# Programs of the build that a script or another program runs. In a cross
# build they are the target's, which this machine runs only through the
# emulator (CMAKE_CROSSCOMPILING_EMULATOR): CMake puts the emulator in front
# of a test's own command, but a program that a test script or a test
# binary starts by its path needs a wrapper that does the same.

# zorv_program_command(VAR TARGET): in VAR, the path that runs TARGET's
# binary: the binary itself, or in a cross build a generated wrapper script
# that runs it under the emulator.
function(zorv_program_command var target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(wrapper "${CMAKE_BINARY_DIR}/emulated/${target}")
    set(emulator "")
    foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
      string(APPEND emulator "'${word}' ")
    endforeach()
    file(GENERATE OUTPUT "${wrapper}"
      CONTENT "#!/bin/sh\nexec ${emulator}'$<TARGET_FILE:${target}>' \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    set(${var} "${wrapper}" PARENT_SCOPE)
  else()
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
  endif()
endfunction()
