# Host build: chip model, simulator, tools, tests. Two trees are made from it (Makefile):
#   build/host     sanitized (ASan + UBSan), Debug: the tests run here
#   build/release  optimised, no sanitizers, no tests: the commands users run (placed in
#                  HOST_BIN_DIR, build/bin) and the benchmarks
option(HOST_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
option(HOST_TESTS "Build the tests (GoogleTest; Unicorn as the oracle)" ON)
option(HOST_BENCH "Build the benchmarks (make bench; Unicorn as the reference)" ON)
set(HOST_BIN_DIR "" CACHE PATH "Where to place stm32sim, son2table and pwm2wav (default: their build folders)")
set(FIRMWARE_DIR "${CMAKE_SOURCE_DIR}/build/arm" CACHE PATH "Where the cross build wrote the images")

add_compile_options(-Wall -Wextra -Werror)
# Besides -fsanitize=undefined, the checks GCC leaves out of it: a float converted to an integer
# that cannot hold it, and a float division by zero. (bounds-strict is left out: clang, and so
# clang-tidy on this build's compile commands, does not know it.)
set(HOST_SANITIZERS address,undefined,float-cast-overflow,float-divide-by-zero)
if(HOST_SANITIZE)
  add_compile_options(-fsanitize=${HOST_SANITIZERS} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HOST_SANITIZERS})
endif()

# For the copies of commands built without sanitizers (*_plain), which tests run under an
# address-space limit: AddressSanitizer reserves terabytes of address space at start, so no
# limit fits it.
function(without_sanitizers target)
  foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(opts ${target} ${prop})
    if(opts)
      list(FILTER opts EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${prop} "${opts}")
    endif()
  endforeach()
endfunction()

find_package(PkgConfig REQUIRED)
if(HOST_TESTS OR HOST_BENCH)
  pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
endif()
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
if(HOST_TESTS)
  find_package(GTest REQUIRED)
  enable_testing()
  include(GoogleTest)
endif()

# The board-support library compiled for the host, its registers served by the chip model.
include(${CMAKE_SOURCE_DIR}/cmake/fwlib_sources.cmake)
add_library(fwlib_host STATIC ${FWLIB_SOURCES})
target_include_directories(fwlib_host PUBLIC Driver)
target_link_libraries(fwlib_host PUBLIC chip_model)

add_subdirectory(sim)
add_subdirectory(tools)
if(HOST_TESTS)
  add_subdirectory(tests)
endif()
if(HOST_BENCH)
  add_subdirectory(bench)
endif()

# The three commands a user runs, side by side in one folder.
if(HOST_BIN_DIR)
  set_target_properties(stm32sim son2table pwm2wav PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HOST_BIN_DIR})
endif()
