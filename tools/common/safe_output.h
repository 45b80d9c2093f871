// A command's files handled so that no run destroys anything: inputs are checked before they are
// opened, outputs are written beside their target and renamed over it only once complete.
//
// Use, in main, before any work:
//
//     safe_output::check_input(input);                    // a regular file, or FileError
//     safe_output::check_distinct({input}, {out_a, out_b});  // no output names an input or another
//     safe_output::OutputFile a(out_a);                   // writable, or FileError; temp made now
//     ... write to a.fd(), a.stream(), a.write(), or open a.temp_path() by name ...
//     a.commit();                                         // renamed over out_a, or FileError
//     // or, several at once, all or none: safe_output::commit_all({&a, &b});
//
// An OutputFile destroyed without commit() (an error, an exception) removes its temporary and
// leaves the target as it was; so does a terminating signal (see remove_temporaries()). A
// temporary of this target that a dead run left behind (SIGKILL) is removed when the next
// OutputFile for it is made.
#pragma once

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace safe_output {

// A file refused or failed: what() is one line naming the file, fit for the command's stderr.
struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws FileError unless `path` names a regular file that can be opened for reading. The check
// opens without blocking, so a FIFO or a device (/dev/zero) is refused at once instead of hanging,
// and a folder is refused as one.
void check_input(const std::string& path);

// Throws FileError if an output names an input, or two outputs name one file. Files are compared
// themselves, not their spelling: an existing file by device and inode (so "./x", an absolute
// path, a symbolic or a hard link to it all match); a file not there yet by its name in its
// folder, the folder's path resolved. Call it before anything is written.
void check_distinct(const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs);

// One output file, written under a temporary name in the target's folder and renamed over the
// target by commit(). A target that is a symbolic link is followed: the file it names is replaced
// and the link stays. A hard-linked target is replaced under this name only.
class OutputFile {
public:
    // Refuses (FileError) a target that cannot be written, before anything runs: an empty name, a
    // folder, something other than a regular file (a device, a FIFO), a read-only file (no write
    // permission bit, even for root), a missing folder, a folder where no file can be made
    // (/proc, no permission), a name longer than the folder's NAME_MAX or a path that leaves no
    // room within PATH_MAX for the temporary. Then removes the stale temporaries of this target
    // (".NAME.tmp-PID-N", regular files of this user, whose process PID is gone, or runs another
    // program and started after the temporary was last written: its pid reused) and creates
    // the temporary ".NAME.tmp-PID-N" beside the target, with the permissions the target will
    // have (the replaced file's, or 0666 less the umask). NAME is cut short where the whole
    // would not fit NAME_MAX.
    explicit OutputFile(const std::string& target);
    // Unless committed: the temporary is removed and the target is left as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& target() const { return target_; }  // as given
    // The temporary's path, for libraries that open files by name (they must close it before
    // commit()).
    const std::string& temp_path() const { return temp_; }
    // The temporary, open for writing.
    int fd() const { return fd_; }
    // A stdio stream on the temporary, made on the first call (e.g. for fmt::print).
    std::FILE* stream();
    // Writes all of `bytes` to the temporary; FileError on failure (disk full, file too large).
    void write(std::string_view bytes);
    // Flushes, syncs and closes the temporary: what is left to do is the rename. On failure
    // throws FileError, removes the temporary and leaves the target as it was.
    void prepare();
    // prepare(), then renames the temporary over the target, with the handled signals blocked.
    // On failure throws FileError, removes the temporary and leaves the target as it was.
    void commit();
    bool committed() const { return committed_; }

private:
    friend bool commit_all(const std::vector<OutputFile*>& files,
                           const std::function<bool()>& abandon);
    [[noreturn]] void fail(const std::string& what);
    void close_temp();
    void rename_over();

    std::string target_;  // as given
    std::string real_;    // the file that will be replaced: links resolved, absolute
    std::string temp_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;  // in the registry of temporaries removed on a signal
    bool replaces_ = false;
    unsigned mode_ = 0;  // of the replaced file
    unsigned uid_ = 0, gid_ = 0;
    bool prepared_ = false;
    bool committed_ = false;
};

// The outputs of one run, all or none: each is prepared (synced under its temporary name), then
// all are renamed over their targets with the handled signals (remove_temporaries()) blocked
// from the first rename to the last, so that a signal leaves either every target as it was or
// every one replaced. `abandon`, when given, is asked with the signals blocked, just before the
// first rename: true renames none (the temporaries go with their OutputFiles) and returns false.
// A failed prepare throws FileError with every target as it was; a rename that fails (a file
// system error) throws FileError saying how many were replaced before it.
bool commit_all(const std::vector<OutputFile*>& files, const std::function<bool()>& abandon = {});

// A stream buffer onto an OutputFile, for writers that take a std::ostream: the bytes go on
// through write() in pieces of 64 KiB. A failed write throws its FileError out of the stream
// when the stream's exceptions() include badbit (else the stream only turns bad).
//
//     safe_output::OutputBuf buf(file);
//     std::ostream os(&buf);
//     os.exceptions(std::ios::badbit);
//     ... os << ...; os.flush(); file.commit();
class OutputBuf : public std::streambuf {
public:
    explicit OutputBuf(OutputFile& file);

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    void drain();

    OutputFile& file_;
    std::vector<char> buf_;
};

// A scratch file for work data too large for memory, in the folder of the output `beside` (which
// need not exist yet), open for reading and writing (the caller fcloses it). It has no name from
// the start (or loses it at once where the file system cannot do that), so nothing is left of it
// whatever ends the process. FileError when none can be made there.
std::FILE* scratch_file(const std::string& beside);

// Removes the temporary of every OutputFile not yet committed. Async-signal-safe: a program with
// its own handler for a terminating signal calls it there. The first OutputFile installs a
// handler that does so, then ends the process by the same signal, for SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE, SIGXCPU and SIGXFSZ, wherever their action is still the default (an ignored
// signal stays ignored; a handler of the program's own stays). The handler runs with all seven
// blocked, so a second signal cannot cut the clean-up short.
void remove_temporaries() noexcept;

}  // namespace safe_output
