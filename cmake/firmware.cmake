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

# Start-up module and board-support library, shared by every image. Linked as objects, so the
# library's interrupt handlers take their places in the vector table by name.
include(${CMAKE_SOURCE_DIR}/cmake/fwlib_sources.cmake)
add_library(fw_common OBJECT
  Src/startup-rvds.S
  ${FWLIB_SOURCES})
target_include_directories(fw_common PUBLIC Driver)

# The start-up module's stack (Stack_Size in Src/startup-rvds.S).
set(STARTUP_STACK_SIZE 1024)

# Upper-case hex of a number, as the link messages print addresses: 0x200000A8.
function(layout_hex out value)
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 digits)
  string(TOUPPER "${digits}" digits)
  set(${out} "0x${digits}" PARENT_SCOPE)
endfunction()

# image_layout(TARGET DATA_SIZE STACK): the image's own RAM layout, checked by the linker to the
# byte. The chip's memory and the section order are the shared script's (cmake/stm32f103.ld); an
# image declares DATA_SIZE bytes of initialised data from 0x20000000 and the address STACK where
# the start-up's stack begins, behind the data on an 8-byte boundary; __initial_sp lies just past
# the stack. The checks go to <build>/layout/TARGET.ld, a second linker script of the link.
# A fourth argument, FLASH_ORIGIN, links the image behind a boot loader: its vector table and code
# from that flash address on (a multiple of 256) in place of 0x08000000.
function(image_layout target data_size stack)
  math(EXPR stack_end "${stack} + ${STARTUP_STACK_SIZE}")
  math(EXPR stack_last "${stack_end} - 1")
  layout_hex(start_hex ${stack})
  layout_hex(last_hex ${stack_last})
  layout_hex(sp_hex ${stack_end})
  set(script ${CMAKE_BINARY_DIR}/layout/${target}.ld)
  file(CONFIGURE OUTPUT ${script} CONTENT
"/* RAM layout of ${target}, written by cmake/firmware.cmake from the image's rule. */
ASSERT(ADDR(STACK) == ${start_hex}, \"STACK moved: it must occupy ${start_hex}..${last_hex}\")
ASSERT(__initial_sp == ${sp_hex}, \"__initial_sp moved: it must be ${sp_hex}\")
")
  target_link_options(${target} PRIVATE
    -Wl,--defsym=DATA_SIZE_EXPECTED=${data_size}
    -Wl,-T,${script})
  if(ARGC GREATER 3)
    target_link_options(${target} PRIVATE -Wl,--defsym=FLASH_ORIGIN=${ARGV3})
  endif()
  set_target_properties(${target} PROPERTIES LINK_DEPENDS "${LINKER_SCRIPT};${script}")
endfunction()

# add_image(NAME DATA_SIZE <bytes> STACK <address> SOURCES ...): NAME.elf, .bin, .hex, .map in
# build/arm, with the start-up module and the library, and its RAM layout as image_layout checks.
function(add_image name)
  cmake_parse_arguments(I "" "DATA_SIZE;STACK" "SOURCES" ${ARGN})
  add_executable(${name} ${I_SOURCES} $<TARGET_OBJECTS:fw_common>)
  target_include_directories(${name} PRIVATE Driver)
  image_layout(${name} ${I_DATA_SIZE} ${I_STACK})
  target_link_options(${name} PRIVATE -Wl,-Map=${CMAKE_BINARY_DIR}/${name}.map,--cref)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.bin
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/${name}.hex
    BYPRODUCTS ${CMAKE_BINARY_DIR}/${name}.bin ${CMAKE_BINARY_DIR}/${name}.hex
    VERBATIM)
endfunction()

# Timer state of the library: 0xA0 bytes; Tintelle adds its 8-byte maram, Flimmer its 4 bytes
# (its stack then starts 4 bytes of padding later, on the 8-byte boundary).
add_image(Tintelle DATA_SIZE 0xA8 STACK 0x200000A8
  SOURCES
    Tintelle/Src/principal.cpp
    Tintelle/Src/GestionSon.cpp
    Tintelle/Src/bruitverre.cpp)
add_image(Flimmer DATA_SIZE 0xA4 STACK 0x200000A8
  SOURCES
    Flimmer/Src/principal.cpp
    Flimmer/Src/Cligno.cpp)

# Example beside the products: pulse measurement on TIM2 channel 1 (PA0). 8 bytes of maram.
add_image(Pulse DATA_SIZE 0xA8 STACK 0x200000A8
  SOURCES
    examples/Pulse/Src/principal.cpp
    examples/Pulse/Src/Impulsion.cpp)

# Example beside the products: a serial console on USART1 (PA9/PA10), by interrupt.
add_image(Console DATA_SIZE 0x148 STACK 0x20000148
  SOURCES
    examples/Console/Src/principal.cpp
    examples/Console/Src/Console.cpp)

# Size report: flash and RAM of each image.
add_custom_target(size-report ALL
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/size-report ${CMAKE_SIZE}
          ${CMAKE_BINARY_DIR}/Tintelle.elf ${CMAKE_BINARY_DIR}/Flimmer.elf
          ${CMAKE_BINARY_DIR}/Pulse.elf
          > ${CMAKE_BINARY_DIR}/size.txt
  COMMAND cat ${CMAKE_BINARY_DIR}/size.txt
  DEPENDS Tintelle Flimmer Pulse
  BYPRODUCTS ${CMAKE_BINARY_DIR}/size.txt
  VERBATIM)

# Small test-only images used by the simulator's tests.
add_subdirectory(tests/images)
