// The linked images, read from their ELF files: vector table, sections, RAM layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "elf_file.h"

using fwtest::ElfFile;
using fwtest::ElfSymbol;

namespace {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kStackBottom = 0x200000A8;
constexpr std::uint32_t kInitialSp = 0x200004A8;

struct ImageCase {
    const char* name;
    std::uint32_t data_size;  // .data and maram together
    std::uint32_t maram_size;
    std::set<std::string> maram;  // the variables of the application's maram
    bool has_sound;
    friend void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
};

const ImageCase kImages[] = {
    {"Tintelle", 0xA8, 8, {"SortieSon", "index"}, true},
    {"Flimmer", 0xA4, 4, {"FlagCligno"}, false},
    {"Pulse", 0xA8, 8, {"DureePulseMicroSec", "NombreFronts"}, false},  // the example
};

// The library's RAM: update callbacks, channel callbacks, dates, durations, enable flags.
std::set<std::string> library_variables() {
    std::set<std::string> names;
    for (int t = 1; t <= 4; ++t) {
        const std::string n = std::to_string(t);
        names.insert("Ptr_TIM" + n);
        names.insert("Date_T" + n);
        names.insert("Duree_Pulse_T" + n);
        for (int v = 1; v <= 4; ++v) {
            names.insert("Ptr_TIM" + n + "_Voie" + std::to_string(v));
            names.insert("Enable_Fct_IT_Compare_Match_TIM" + n + "_Voie" + std::to_string(v));
        }
    }
    return names;
}

class ImageTest : public ::testing::TestWithParam<ImageCase> {
protected:
    ImageTest() : elf_(std::string(FIRMWARE_DIR) + "/" + GetParam().name + ".elf") {}

    std::uint32_t sym(const std::string& name) const {
        const auto s = elf_.symbol(name);
        if (!s) {
            ADD_FAILURE() << "no symbol " << name;
            return 0;
        }
        return s->value;
    }
    std::uint32_t vector(unsigned word) const { return elf_.word("RESET", kFlash + 4 * word); }

    ElfFile elf_;
};

TEST_P(ImageTest, vector_table_is_59_words_at_the_start_of_flash_with_the_stack_top_first) {
    EXPECT_EQ(elf_.machine(), unsigned{EM_ARM});
    const auto reset = elf_.section("RESET");
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->addr, kFlash);
    EXPECT_EQ(reset->size, 236u);
    EXPECT_EQ(sym("__Vectors"), kFlash);
    EXPECT_EQ(sym("__Vectors_End"), kFlash + 236);
    EXPECT_EQ(sym("__Vectors_Size"), 236u);
    EXPECT_EQ(vector(0), kInitialSp);
    EXPECT_EQ(sym("__initial_sp"), kInitialSp);
}

TEST_P(ImageTest, every_handler_word_is_a_thumb_address_of_its_handler) {
    const char* system[16] = {nullptr,
                              "Reset_Handler",
                              "NMI_Handler",
                              "HardFault_Handler",
                              "MemManage_Handler",
                              "BusFault_Handler",
                              "UsageFault_Handler",
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              "SVC_Handler",
                              "DebugMon_Handler",
                              nullptr,
                              "PendSV_Handler",
                              "SysTick_Handler"};
    for (unsigned w = 1; w < 16; ++w) {
        if (system[w] == nullptr) {
            EXPECT_EQ(vector(w), 0u) << "reserved word " << w;
            continue;
        }
        EXPECT_EQ(vector(w) & 1u, 1u) << system[w] << " is not a Thumb address";
        EXPECT_EQ(vector(w), sym(system[w]) | 1u) << "word " << w;
    }
    // the system handlers spin on their own addresses, so a stopped core tells which it is in
    std::set<std::uint32_t> distinct;
    for (unsigned w : {2u, 3u, 4u, 5u, 6u, 11u, 12u, 14u, 15u}) {
        distinct.insert(vector(w));
    }
    EXPECT_EQ(distinct.size(), 9u);
}

TEST_P(ImageTest, peripheral_words_hold_the_library_handlers_or_default_handler) {
    const std::uint32_t default_handler = sym("Default_Handler") | 1u;
    const auto local = elf_.symbol("Default_Handler");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->bind, unsigned{STB_LOCAL});
    const std::pair<unsigned, const char*> library[] = {{25, "TIM1_UP_IRQHandler"},
                                                        {27, "TIM1_CC_IRQHandler"},
                                                        {28, "TIM2_IRQHandler"},
                                                        {29, "TIM3_IRQHandler"},
                                                        {30, "TIM4_IRQHandler"}};
    for (unsigned irq = 0; irq < 43; ++irq) {
        const auto it = std::find_if(std::begin(library), std::end(library),
                                     [irq](const auto& l) { return l.first == irq; });
        const std::uint32_t word = vector(16 + irq);
        if (it != std::end(library)) {
            EXPECT_EQ(word, sym(it->second) | 1u) << it->second;
            EXPECT_NE(word, default_handler) << it->second;
        } else {
            EXPECT_EQ(word, default_handler) << "IRQ " << irq;
        }
    }
}

TEST_P(ImageTest, start_up_symbols_are_weak_so_a_module_can_replace_them_and_the_library_is_not) {
    // weak: the start-up module's entry, its hook and every default body
    for (const char* name : {"Reset_Handler", "SystemInit", "NMI_Handler", "HardFault_Handler",
                             "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler",
                             "SVC_Handler", "DebugMon_Handler", "PendSV_Handler", "SysTick_Handler",
                             "WWDG_IRQHandler", "TIM1_BRK_IRQHandler", "USBWakeUp_IRQHandler"}) {
        const auto s = elf_.symbol(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->bind, unsigned{STB_WEAK}) << name;
        EXPECT_EQ(s->type, unsigned{STT_FUNC}) << name;
    }
    // strong: the library's handlers, which take the place of the defaults
    for (const char* name : {"TIM1_UP_IRQHandler", "TIM1_CC_IRQHandler", "TIM2_IRQHandler",
                             "TIM3_IRQHandler", "TIM4_IRQHandler"}) {
        const auto s = elf_.symbol(name);
        ASSERT_TRUE(s) << name;
        EXPECT_EQ(s->bind, unsigned{STB_GLOBAL}) << name;
    }
}

TEST_P(ImageTest, ram_holds_the_data_block_then_the_stack_and_nothing_else) {
    const ImageCase& c = GetParam();
    const auto data = elf_.section(".data");
    const auto maram = elf_.section("maram");
    const auto stack = elf_.section("STACK");
    ASSERT_TRUE(data && maram && stack);
    EXPECT_EQ(data->addr, kRam);
    EXPECT_EQ(data->size, 0xA0u);  // the library's timer state
    EXPECT_EQ(maram->addr, kRam + 0xA0);
    EXPECT_EQ(maram->size, c.maram_size);
    EXPECT_EQ(data->size + maram->size, c.data_size);
    EXPECT_EQ(data->type, unsigned{SHT_PROGBITS}) << "the data block must be copied from flash";
    EXPECT_EQ(stack->addr, kStackBottom);
    EXPECT_EQ(stack->size, 1024u);
    EXPECT_EQ(stack->type, unsigned{SHT_NOBITS});
    const auto bss = elf_.section(".bss");
    EXPECT_TRUE(!bss || bss->size == 0);

    // Every RAM variable is one the firmware names: nothing from a C library or C++ run time.
    std::set<std::string> expected = library_variables();
    expected.insert(c.maram.begin(), c.maram.end());
    std::set<std::string> found;
    for (const ElfSymbol& s : elf_.symbols()) {
        if (s.type == STT_OBJECT && s.value >= kRam && s.value < kInitialSp) {
            found.insert(s.name);
        }
    }
    EXPECT_EQ(found, expected);
    for (const std::string& v : c.maram) {
        const auto s = elf_.symbol(v);
        ASSERT_TRUE(s);
        EXPECT_EQ(elf_.section_of(*s), "maram") << v;
    }
}

TEST_P(ImageTest, code_and_constants_sit_in_flash_between_the_vectors_and_the_data_image) {
    const ImageCase& c = GetParam();
    const auto moncode = elf_.section("moncode");
    ASSERT_TRUE(moncode);
    EXPECT_GE(moncode->addr, kFlash + 236);
    EXPECT_NE(moncode->flags & SHF_EXECINSTR, 0u);
    for (const ElfSymbol& s : elf_.symbols()) {
        if (s.name == "main" || s.name == "timer_callback" || s.name == "CallbackSon" ||
            s.name == "StartSon" || s.name == "CallbackFront" || s.name == "Impulsion_Publier") {
            EXPECT_EQ(elf_.section_of(s), "moncode") << s.name;
        }
    }
    if (c.has_sound) {
        const auto son = elf_.section("SecSon");
        ASSERT_TRUE(son);
        EXPECT_EQ(son->addr % 4, 0u);
        EXPECT_EQ(son->size, 11032u);
        EXPECT_EQ(son->flags & SHF_WRITE, 0u);
        EXPECT_EQ(sym("LongueurSon"), son->addr);
        EXPECT_EQ(sym("PeriodeSonMicroSec"), son->addr + 4);
        EXPECT_EQ(sym("Son"), son->addr + 8);
        EXPECT_EQ(sym("SortieSon"), kRam + 0xA0);
        EXPECT_EQ(sym("index"), kRam + 0xA4);
    } else {
        EXPECT_FALSE(elf_.section("SecSon"));
    }
    // the flash image of the data lies right behind the read-only contents
    std::uint32_t ro_end = 0;
    for (const auto& s : elf_.sections()) {
        if ((s.flags & SHF_ALLOC) && s.addr >= kFlash && s.addr < kRam) {
            ro_end = std::max(ro_end, s.addr + s.size);
        }
    }
    EXPECT_EQ(sym("__data_load"), (ro_end + 3) & ~3u);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageTest, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
