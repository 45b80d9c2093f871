# The board-support library's modules, listed once: the cross build links them into every image,
# the host build compiles them against the chip model. Paths are from the source tree's top.
set(FWLIB_SOURCES
  ${CMAKE_SOURCE_DIR}/Lib/clock.cpp
  ${CMAKE_SOURCE_DIR}/Lib/GPIO.cpp
  ${CMAKE_SOURCE_DIR}/Lib/Timer_1234.cpp)
