// The simulator's inputs opened once and read from the descriptor that was checked, whatever
// happens to the path or the file in between; and bytes from them made printable.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "elf_image.h"
#include "safe_input.h"
#include "sim_fixture.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using safe_input::InputError;
using safe_input::InputFile;
using tooltest::ScratchDir;
using tooltest::spit;

void append(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string refusal(InputFile& f, std::size_t max) {
    try {
        f.read(max);
    } catch (const InputError& e) {
        return e.what();
    }
    return "read";
}

// An image whose path is swapped for /dev/zero once it is open: the loader reads the file it
// opened, and a load by the path now refuses the device instead of reading it.
TEST(InputFile, an_image_swapped_after_the_open_is_the_one_loaded) {
    const ScratchDir dir;
    const std::string path = dir / "in.elf";
    fs::copy_file(simtest::test_image("busy_loop"), path);
    const sim::ElfImage expected(path);

    InputFile file(path);
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    const sim::ElfImage loaded(file);
    EXPECT_EQ(loaded.reset_vector(), expected.reset_vector());
    EXPECT_EQ(loaded.flash(), expected.flash());
    EXPECT_EQ(loaded.symbols().size(), expected.symbols().size());

    try {
        const sim::ElfImage again(path);
        ADD_FAILURE() << "loaded /dev/zero";
    } catch (const sim::LoadError& e) {
        EXPECT_STREQ(e.what(), (path + ": not a regular file (a device, FIFO or socket)").c_str());
    }
}

// What fstat gave is what is read: a file that grows or shrinks between the open and the read is
// refused, and no more than one byte past its size is read.
TEST(InputFile, a_file_that_changes_after_the_open_is_refused) {
    const ScratchDir dir;
    const std::string path = dir / "in.txt";
    struct Case {
        const char* what;
        std::string change;  // appended; empty: the file is cut to 2 bytes
        std::string message;
    };
    const Case cases[] = {
        {"grows by a byte", "x", path + ": holds more than the 5 bytes its size gives"},
        {"grows by 10 MiB", std::string(10 << 20, 'x'),
         path + ": holds more than the 5 bytes its size gives"},
        {"shrinks", "", path + ": 2 of its 5 bytes read: it shrank while it was read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spit(path, "hello");
        InputFile f(path);
        EXPECT_EQ(f.size(), 5u);
        if (c.change.empty()) {
            ASSERT_EQ(::truncate(path.c_str(), 2), 0);
        } else {
            append(path, c.change);
        }
        EXPECT_EQ(refusal(f, 1 << 20).rfind(c.message, 0), 0u) << refusal(f, 1 << 20);
    }
    spit(path, "hello");
    InputFile f(path);
    EXPECT_EQ(f.read(5), "hello");  // a file of exactly the cap is read
    InputFile g(path);
    EXPECT_EQ(refusal(g, 4), path + ": 5 bytes, more than 4 bytes");
}

TEST(InputFile, what_is_no_regular_file_is_refused_at_the_open) {
    const ScratchDir dir;
    fs::create_directory(dir / "sub");
    const struct {
        std::string path, message;
    } cases[] = {
        {dir / "none", dir / "none" + ": No such file or directory"},
        {dir / "sub", dir / "sub" + ": is a folder, not a file"},
        {"/dev/zero", "/dev/zero: not a regular file (a device, FIFO or socket)"},
        {"", "an empty file name"},
    };
    for (const auto& c : cases) {
        try {
            const InputFile f(c.path);
            ADD_FAILURE() << c.path << " opened";
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(Printable, control_bytes_and_bytes_not_utf8_are_shown_escaped) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Reset_Handler+0x12", "Reset_Handler+0x12"},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {std::string("\0\t\n\r\x7f", 5), "\\x00\\x09\\x0a\\x0d\\x7f"},
        {"25 \xC2\xB5s, caf\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x94\x8A",
         "25 \xC2\xB5s, caf\xC3\xA9, \xE2\x82\xAC, \xF0\x9F\x94\x8A"},
        {"\x9b"
         "31m",
         "\\x9b31m"},  // a lone C1 byte: not UTF-8
        {"\xC2\x9B"
         "31m",
         "\\xc2\\x9b31m"},  // C1 control (CSI) in UTF-8
        {"\xE2\x80\xAE"
         "txt",
         "\\xe2\\x80\\xaetxt"},  // right-to-left override
        {"\xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80",
         "\\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
        {"cut \xE2\x82", "cut \\xe2\\x82"},  // a sequence the end cuts short
        {"back\\slash \\x1b", "back\\slash \\x1b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_input::printable(c.in), c.out) << c.in;
        EXPECT_EQ(safe_input::printable(c.out), c.out) << "printable twice";
    }
}

TEST(Printable, a_long_line_is_quoted_cut_at_200_bytes_with_its_length) {
    EXPECT_EQ(safe_input::quoted("10ms high"), "'10ms high'");
    const std::string line = "\x1b" + std::string(104857599, 'x');
    EXPECT_EQ(safe_input::quoted(line),
              "'\\x1b" + std::string(199, 'x') + "...' (104857600 bytes)");
    EXPECT_EQ(safe_input::quoted(std::string(200, 'y')), "'" + std::string(200, 'y') + "'");
    EXPECT_EQ(safe_input::cut(std::string(201, '0')), std::string(200, '0') + "... (201 bytes)");
}

}  // namespace
