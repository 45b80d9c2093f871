// The part's registers as the model names and serves them: the blocks it does not have named by
// the register description, the APB bridge's widening of byte and half-word accesses, RCC's
// reset, backup-domain and status registers, AFIO's remaps and the debug port's pins.
#include <string>

#include "model_fixture.h"

using namespace model_test;
using chip::Dir;
using chip::Problem;

namespace {

constexpr std::uint32_t I2C1_CR1 = 0x40005400, I2C1_SR1 = 0x40005414;

}  // namespace

// ---- Blocks the model does not have ----------------------------------------------------------

TEST(ChipRegs, an_access_to_a_block_the_model_lacks_names_its_register_and_block) {
    struct Case {
        std::uint32_t addr;
        unsigned width;
        Dir dir;
        const char* text;
    };
    const Case cases[] = {
        {I2C1_CR1, 2, Dir::Write,
         "write of 16 bits to 0x40005400 (I2C1_CR1): I2C1 is not modelled"},
        {I2C1_SR1, 4, Dir::Read,
         "read of 32 bits from 0x40005414 (I2C1_SR1): I2C1 is not modelled"},
        {0x40007000, 4, Dir::Write, "write of 32 bits to 0x40007000 (PWR_CR): PWR is not modelled"},
        {0x40005440, 4, Dir::Read,
         "read of 32 bits from 0x40005440: no register of I2C1 at offset 0x040, and I2C1 is not "
         "modelled"},
        {0x40005000, 4, Dir::Read, "read of 32 bits from 0x40005000: no modelled register there"},
    };
    for (const Case& k : cases) {
        chip::Chip c;
        if (k.dir == Dir::Write) {
            c.write(k.addr, k.width, 1);
        } else {
            EXPECT_EQ(c.read(k.addr, k.width), 0u);
        }
        ASSERT_EQ(c.reports().size(), 1u);
        EXPECT_EQ(c.reports()[0].problem, Problem::UnknownAddress);
        EXPECT_EQ(c.reports()[0].text, k.text);
    }
    chip::Chip c;
    EXPECT_EQ(c.reg_name(I2C1_SR1), "I2C1_SR1");  // the trace's register column
    EXPECT_EQ(c.reg_name(0x40005440), "");
    EXPECT_EQ(c.reg_name(0x40005000), "");
}

TEST(ChipRegs, a_poll_of_a_block_the_model_lacks_is_a_stall_that_names_the_register) {
    chip::Chip c({.stall_polls = 100});
    try {
        for (int i = 0; i < 200; ++i) c.read(I2C1_SR1, 4);
        FAIL() << "no stall";
    } catch (const chip::Stall& s) {
        EXPECT_EQ(s.addr, I2C1_SR1);
        EXPECT_EQ(s.reg_name, "I2C1_SR1");
        EXPECT_STREQ(s.what(),
                     "I2C1_SR1 polled 100 times: reads 0x0, I2C1 is not modelled: the read is "
                     "refused and nothing changes that");
    }
}
