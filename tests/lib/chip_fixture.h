// Test fixture: a fresh chip model from reset, attached to the library's register accesses.
#pragma once

#include <gtest/gtest.h>

#include "access_steps.h"
#include "chip.h"
#include "host_seam.h"

namespace fwtest {

class ChipTest : public ::testing::Test {
protected:
    explicit ChipTest(chip::Options opt = {}) : chip_(opt) { chip::attach(&chip_); }
    ~ChipTest() override { chip::attach(nullptr); }

    // Every test ends with the model having refused nothing the library did.
    void TearDown() override {
        for (const chip::Report& r : chip_.reports()) {
            ADD_FAILURE() << "model report: " << r.text;
        }
    }

    // Forget what set-up did, so that a test sees only the accesses of the call under test.
    void forget() { chip_.clear_log(); }

    chip::Chip chip_;
};

}  // namespace fwtest
