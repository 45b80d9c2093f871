# Cross build of the two flash images for the STM32F103 (Cortex-M3).
set(CMAKE_EXECUTABLE_SUFFIX .elf)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE MinSizeRel)
endif()
set(CMAKE_C_FLAGS_MINSIZEREL "-Os")
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os")

set(LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/cmake/stm32f103.ld)

add_compile_options(
  -mcpu=cortex-m3 -mthumb -g
  -ffunction-sections -ffreestanding -fno-common
  # Variables that start at 0 go with the initialised data, copied from flash in one block.
  -fno-zero-initialized-in-bss
  -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-rtti>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-threadsafe-statics>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-unwind-tables>
  $<$<COMPILE_LANGUAGE:CXX>:-fno-asynchronous-unwind-tables>
  # Variables keep their definition order, so a module's RAM layout is the one it declares.
  $<$<COMPILE_LANGUAGE:CXX>:-fno-toplevel-reorder>)
add_link_options(
  -mcpu=cortex-m3 -mthumb
  -nostdlib -nostartfiles
  -T${LINKER_SCRIPT}
  -Wl,--gc-sections -Wl,--no-warn-rwx-segments)

# Start-up module and board-support library, shared by both images. Linked as objects, so the
# library's interrupt handlers take their places in the vector table by name.
add_library(fw_common OBJECT
  Src/startup-rvds.S
  Lib/clock.cpp
  Lib/GPIO.cpp
  Lib/Timer_1234.cpp)
target_include_directories(fw_common PUBLIC Driver)

# add_image(NAME DATA_SIZE sources...): NAME.elf, .bin, .hex, .map in build/arm.
function(add_image name data_size)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:fw_common>)
  target_include_directories(${name} PRIVATE Driver)
  target_link_options(${name} PRIVATE
    -Wl,--defsym=DATA_SIZE_EXPECTED=${data_size}
    -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map,--cref)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${LINKER_SCRIPT})
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.hex
    BYPRODUCTS ${CMAKE_BINARY_DIR}/${name}.bin ${CMAKE_BINARY_DIR}/${name}.hex
    VERBATIM)
endfunction()

# Timer state of the library: 0xA0 bytes; Tintelle adds its 8-byte maram, Flimmer its 4 bytes.
add_image(Tintelle 0xA8
  Tintelle/Src/principal.cpp
  Tintelle/Src/GestionSon.cpp
  Tintelle/Src/bruitverre.cpp)
add_image(Flimmer 0xA4
  Flimmer/Src/principal.cpp
  Flimmer/Src/Cligno.cpp)

# Size report: flash and RAM of each image.
add_custom_target(size-report ALL
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report ${CMAKE_SIZE}
          ${CMAKE_BINARY_DIR}/Tintelle.elf ${CMAKE_BINARY_DIR}/Flimmer.elf
          > ${CMAKE_BINARY_DIR}/size.txt
  COMMAND cat ${CMAKE_BINARY_DIR}/size.txt
  DEPENDS Tintelle Flimmer
  BYPRODUCTS ${CMAKE_BINARY_DIR}/size.txt
  VERBATIM)

# Small test-only images used by the simulator's tests.
add_subdirectory(tests/images)
