// stm32sim's options with their help texts and defaults.
#include "cli_options.h"

#include <CLI/CLI.hpp>

#include "cli_help.h"
#include "cli_parse.h"

namespace app {

namespace {

constexpr const char* kDescription =
    "Runs an STM32F103 firmware image (ARM ELF, Intel HEX or raw binary) on an emulated "
    "Cortex-M3 with a model of the "
    "chip's peripherals, records its pins and prints a summary of the run.\n"
    "Exit codes: 0 ran to the time limit, 1 bad input, 2 stopped in a spinning handler, "
    "3 stalled on a register that cannot change, 4 core lockup, 5 simulator error or an output "
    "that could not be written once the run was under way, 6 ran to the time limit but the "
    "chip model refused accesses (the first is named), 7 interrupted (SIGINT, SIGTERM, "
    "SIGHUP, a debugger's kill) before its end. The outputs are replaced all together at the "
    "end, or none.";

// The texts bound to the options; Arguments takes them, with what was given, once parsed.
struct Texts {
    std::string vcd, trace, json, gdb, load_address, vector_table;
};

void add_options(CLI::App& app, Arguments& a, Texts& t) {
    cli::add_version(app, "stm32sim");
    app.allow_extras();  // unknown options are named, with the nearest known one
    app.add_option(
           "IMAGE.elf", a.image,
           "Firmware image: an ARM ELF file, an Intel HEX file, or a raw binary named *.bin "
           "(the flash contents from 0x08000000, or from --load-address)")
        ->required();
    app.add_option("--load-address", t.load_address,
                   "Where a raw binary's first byte goes in flash, e.g. 0x08002000 (default: "
                   "0x08000000)");
    app.add_option("--vector-table", t.vector_table,
                   "Boot as a boot loader hands over to an image linked behind it: VTOR set to "
                   "ADDR, SP and PC from the table there, e.g. 0x08002000 (default: the table at "
                   "0x08000000, as the part boots)");
    app.add_option("--time", a.time,
                   "Simulated time to run, e.g. 600ms, 1s, 250us, 5000ns (under --gdb: none "
                   "unless given)")
        ->capture_default_str();
    app.add_option("--vcd", t.vcd,
                   "Write the pin levels as a value change dump (1 ns timescale) (default: none)");
    app.add_option("--trace", t.trace, "Write every peripheral access as text (default: none)");
    app.add_option("--json", t.json, "Write the summary as JSON (default: none)");
    app.add_option("--pins", a.pins,
                   "Pins to record, e.g. PB0,PB1 or 'PB0, PB1' (default: every pin configured as "
                   "an output)");
    app.add_flag("--no-crystal", a.no_crystal,
                 "No crystal on HSE: HSERDY never sets (default: an 8 MHz crystal)");
    app.add_flag("--semihosting", a.semihosting,
                 "Serve the firmware's semihosting calls (BKPT 0xAB): console on stdin/stdout, "
                 "clocks, and SYS_EXIT, whose code becomes the exit code (default: off, BKPT is a "
                 "debug event)");
    app.add_option("--gdb", t.gdb,
                   "Wait halted for a GDB client on 127.0.0.1:PORT, 0 to 65535 (0: any free port, "
                   "printed), then run as it says: without --time no time limit, the run ends at "
                   "gdb's kill or a Ctrl-C; a client that detaches lets the run go on to --time "
                   "(default: no debugger, the run starts at once)");
    app.add_option(
           "--uart", a.uart,
           "What a USART sends, as it is sent: USART1 to stdout, USART1=file:PATH to a file; "
           "USART1=stdio also feeds stdin to its receiver as typed, USART1=pty both ways "
           "through a pseudo-terminal (its path on stderr); while one is live, simulated time "
           "keeps to the host's clock (default: not shown)")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option(
           "--uart-in", a.uart_in,
           "Bytes for a USART's receiver, at its baud rate once it is on: "
           "USART1=file:PATH, or USART1=text:BYTES with \\n \\r \\t \\0 \\\\ \\xHH; "
           "with ,gap=2ms each byte begins at least that long after the one before (default: none)")
        ->allow_extra_args(false);  // one value each time: the image may follow
    app.add_option("--hse-startup", a.hse_startup, "HSE start-up time, from HSEON to HSERDY")
        ->capture_default_str();
    app.add_option("--pll-lock", a.pll_lock, "PLL lock time, from PLLON to PLLRDY")
        ->capture_default_str();
    app.add_option("--lse-startup", a.lse_startup, "LSE start-up time, from LSEON to LSERDY")
        ->capture_default_str();
    app.add_option("--hse", a.hse_hz, "HSE crystal frequency in Hz, 4000000 to 16000000")
        ->capture_default_str();
    app.add_option("--drive", a.drives,
                   "Drive an input pin, e.g. PA0=pulse:high=1500us,low=18500us,from=10ms, or "
                   "PA0=file:edges.txt (one 'time level' line each); once per pin (default: "
                   "inputs float or read their pull)")
        ->allow_extra_args(false);
    app.add_option("--watch", a.watch,
                   "Print a global's value at the end, e.g. NAME,NAME2 (data symbols of 1, 2, 4 "
                   "or 8 bytes; default: none)")
        ->allow_extra_args(false);
    app.add_option("--allow", a.allow,
                   "Accept the model's notes on these registers or blocks as known, e.g. "
                   "EXTI_EMR,RCC_APB2RSTR: still listed, marked allowed, they alone do not make "
                   "exit 6 (default: none)")
        ->allow_extra_args(false);
}

// The option's text when it was given.
std::optional<std::string> given(const CLI::App& app, const char* name, std::string& text) {
    if (app.count(name) == 0) {
        return std::nullopt;
    }
    return std::move(text);
}

}  // namespace

std::optional<int> parse_arguments(int argc, char** argv, Arguments& args) {
    CLI::App app{kDescription, "stm32sim"};
    Texts t;
    add_options(app, args, t);
    try {
        app.parse(argc, argv);
        if (const auto extra = cli::extras_text(app, "stm32sim")) {
            throw Refused(*extra);
        }
    } catch (const CLI::Success& e) {  // --help, --version
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        throw Refused(cli::parse_error_text(app, e, "stm32sim"));
    }
    args.time_given = app.count("--time") != 0;
    args.pins_given = app.count("--pins") != 0;
    args.watch_given = app.count("--watch") != 0;
    args.allow_given = app.count("--allow") != 0;
    args.vcd = given(app, "--vcd", t.vcd);
    args.trace = given(app, "--trace", t.trace);
    args.json = given(app, "--json", t.json);
    args.gdb = given(app, "--gdb", t.gdb);
    args.load_address = given(app, "--load-address", t.load_address);
    args.vector_table = given(app, "--vector-table", t.vector_table);
    return std::nullopt;
}

}  // namespace app
