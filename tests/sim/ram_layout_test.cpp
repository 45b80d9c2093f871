// An image with a RAM layout of its own (tests/images/ram_layout.S: 0x14 bytes of data, the stack
// at 0x20000018..0x20000417) links with the shared linker script and runs: the start-up copies
// its data, main starts on its own stack top, and an interrupt stacks its frame just below it.

#include <gtest/gtest.h>

#include "sim_fixture.h"
#include "simulator.h"

namespace {

constexpr std::uint32_t kResults = 0x20000004;  // behind the 4-byte preset word
constexpr std::uint32_t kInitialSp = 0x20000418;
constexpr std::uint32_t kFrame = 32;  // R0-R3, R12, LR, PC, xPSR

TEST(RamLayout, an_image_with_its_own_data_size_runs_on_its_own_stack) {
    sim::Simulator s(simtest::test_image("ram_layout"));
    EXPECT_EQ(s.address_of("preset"), 0x20000000u);
    EXPECT_EQ(s.address_of("results"), kResults);
    EXPECT_EQ(s.address_of("__initial_sp"), kInitialSp);

    ASSERT_EQ(s.run_until_pc("main", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s.reg(sim::Reg::SP), kInitialSp);
    ASSERT_EQ(s.run_until_pc("idle", 100'000), sim::Stop::Reached);
    EXPECT_EQ(s.read_u32(kResults + 0), kInitialSp) << "SP at main";
    EXPECT_EQ(s.read_u32(kResults + 8), 0x5EED1234u) << "the preset word, copied from flash";

    // TIM2 updates every 1000 cycles: five entries, each on the stack below main's frame
    ASSERT_EQ(s.run_for(5'500), sim::Stop::Reached) << s.end().message;
    EXPECT_EQ(s.read_u32(kResults + 4), 5u);
    EXPECT_EQ(s.read_u32(kResults + 12), kInitialSp - kFrame) << "SP in TIM2_IRQHandler";
    EXPECT_FALSE(s.ended());
}

}  // namespace

namespace {

// The stack's region comes from the image, whatever its start-up: a stack of 4 KiB at the top of
// RAM (_estack, _Min_Stack_Size) is reported as such, 3000 bytes of it used, and the products'
// start-up stack (Stack_Mem, __initial_sp) as 1 KiB behind their data.
TEST(StackRegion, comes_from_the_images_own_symbols) {
    struct Case {
        std::string image;
        std::uint32_t top, size, used;
    };
    const Case cases[] = {
        {simtest::test_image("big_stack"), 0x20005000, 0x1000, 3000},
        {simtest::test_image("ram_layout"), kInitialSp, 0x400, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        sim::Simulator s(c.image);
        s.run_for(10'000);
        const sim::Summary sum = s.summary();
        EXPECT_EQ(sum.stack_top, c.top);
        EXPECT_EQ(sum.stack_size, c.size);
        if (c.used != 0) {
            ASSERT_TRUE(sum.stack_deepest.has_value());
            EXPECT_EQ(sum.stack_top - *sum.stack_deepest, c.used);
            EXPECT_NE(sim::format_summary(sum).find("3000 of 4096 bytes used"), std::string::npos)
                << sim::format_summary(sum);
        }
    }
}

}  // namespace
