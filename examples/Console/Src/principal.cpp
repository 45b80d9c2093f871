// Console: a serial console on USART1 (115200 8N1, PA9/PA10). It prints a prompt "> ", echoes
// each character received, and at the end of a line (CR, LF, or CR LF) prints the line back as
// "you said: <line>" and a new prompt. Backspace (BS or DEL) takes back the last character.

#include <cstdint>

#include "Console.h"
#include "clock.h"

namespace {

constexpr std::uint32_t kLineMax = 64;  // characters of a line; more are not taken

char line[kLineMax] = {};
std::uint32_t line_len = 0;
bool after_cr = false;  // the byte before was CR: an LF now ends no second line

void put_text(const char* s) {
    for (; *s != '\0'; ++s) {
        Console_Put(*s);
    }
}

void on_byte(char c) {
    const bool was_cr = after_cr;
    after_cr = c == '\r';
    if (c == '\n' && was_cr) {
        return;
    }
    if (c == '\r' || c == '\n') {
        put_text("\r\nyou said: ");
        for (std::uint32_t i = 0; i < line_len; ++i) {
            Console_Put(line[i]);
        }
        put_text("\r\n> ");
        line_len = 0;
        return;
    }
    if (c == '\b' || c == '\x7F') {
        if (line_len != 0) {
            --line_len;
            put_text("\b \b");
        }
        return;
    }
    if (c >= ' ' && c < '\x7F' && line_len < kLineMax) {
        line[line_len++] = c;
        Console_Put(c);
    }
}

}  // namespace

int main(void) {
    CLOCK_Configure();
    Console_Init();
    put_text("> ");
    for (;;) {
        const int c = Console_Get();
        if (c < 0) {
            Console_Attendre();
            continue;
        }
        on_byte(static_cast<char>(c));
    }
}
