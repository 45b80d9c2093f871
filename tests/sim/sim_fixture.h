// Paths of the images the simulator's tests run.
#pragma once

#include <filesystem>
#include <string>

namespace simtest {

// A test-only image of tests/images, as the cross build wrote it.
inline std::string test_image(const std::string& name) {
    return std::string(TEST_IMAGES_DIR) + "/" + name + ".elf";
}

// Tintelle or Flimmer.
inline std::string firmware_image(const std::string& name) {
    return std::string(FIRMWARE_DIR) + "/" + name + ".elf";
}

}  // namespace simtest
