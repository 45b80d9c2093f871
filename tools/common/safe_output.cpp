#include "safe_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

namespace safe_output {

namespace fs = std::filesystem;

namespace {

std::string error_text(int err) {
    return std::strerror(err);
}

// Temporaries not yet committed, kept where a signal handler can reach them: fixed slots, each
// path written while the handled signals are blocked, then marked used.
constexpr std::size_t kSlots = 32;
struct Slot {
    volatile std::sig_atomic_t used;
    char path[PATH_MAX];
};
std::array<Slot, kSlots> g_slots{};
std::mutex g_slots_mutex;

constexpr std::array<int, 7> kSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU, SIGXFSZ};

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) {
        sigaddset(&set, sig);
    }
    return set;
}

// Runs with every handled signal blocked (sa_mask), so a second one cannot cut the clean-up
// short: it stays pending until this one has ended the process.
void on_signal(int sig) {
    remove_temporaries();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);  // pending while blocked here: taken, with its default action, once unblocked
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int sig : kSignals) {
            struct sigaction old {};
            if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
                (old.sa_flags & SA_SIGINFO) != 0) {
                continue;  // ignored, or the program's own handler: left alone
            }
            struct sigaction act {};
            act.sa_handler = on_signal;
            act.sa_mask = handled_set();
            act.sa_flags = SA_RESTART;
            ::sigaction(sig, &act, nullptr);
        }
    });
}

// Blocks the handled signals for as long as it lives.
class SignalsBlocked {
public:
    SignalsBlocked() {
        const sigset_t set = handled_set();
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t old_;
};

int register_temp(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    const std::lock_guard lock(g_slots_mutex);
    const SignalsBlocked blocked;
    for (std::size_t i = 0; i < kSlots; ++i) {
        if (g_slots[i].used == 0) {
            std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
            g_slots[i].used = 1;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void unregister_temp(int slot) {
    if (slot < 0) {
        return;
    }
    const std::lock_guard lock(g_slots_mutex);
    const SignalsBlocked blocked;
    g_slots[static_cast<std::size_t>(slot)].used = 0;
}

// What a path names, for comparing files rather than spellings.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // a file not there yet: its folder resolved, then its name

    bool operator==(const Identity& o) const {
        return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : path == o.path);
    }
};

Identity identify(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return {true, st.st_dev, st.st_ino, {}};
    }
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
    return {false, 0, 0, (folder / abs.filename()).lexically_normal().string()};
}

// A name for a message: a long one shortened to its ends.
std::string shown(const std::string& name) {
    constexpr std::size_t kShown = 60;
    if (name.size() <= kShown) {
        return name;
    }
    return fmt::format("{}...{} ({} bytes)", name.substr(0, 24), name.substr(name.size() - 24),
                       name.size());
}

// ".tmp-PID-N": the pid (at most 10 digits) and a counter (at most 10).
constexpr std::size_t kTempSuffixMax = 5 + 10 + 1 + 10;

// The part of the target's name that its temporary carries: all of it, or as much as leaves
// room for the dot and the suffix within the folder's NAME_MAX.
std::string temp_part(const std::string& name, std::size_t max_name) {
    const std::size_t room = max_name > 1 + kTempSuffixMax ? max_name - 1 - kTempSuffixMax : 1;
    return name.substr(0, room);
}

// Digits only, at least one: the number, or -1.
long long digits(std::string_view s) {
    if (s.empty() || s.size() > 18) {
        return -1;
    }
    long long v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return -1;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

// The program a process runs (/proc/PID/exe), or its command name (/proc/PID/comm, readable
// for another user's process too); empty when it cannot be read.
std::string exe_of(const std::string& pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fs::path("/proc") / pid / "exe", ec);
    return ec ? std::string() : exe.string();
}
std::string comm_of(const std::string& pid) {
    std::FILE* f = std::fopen(("/proc/" + pid + "/comm").c_str(), "re");
    if (f == nullptr) {
        return {};
    }
    std::array<char, 64> comm{};
    const std::size_t n = std::fread(comm.data(), 1, comm.size() - 1, f);
    std::fclose(f);
    return {comm.data(), n};
}

// When process `pid` started, in seconds since the epoch: its start in clock ticks after boot
// (field 22 of /proc/PID/stat) plus the boot time (btime in /proc/stat). nullopt if unknown.
std::optional<double> started_at(const std::string& pid) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const long long ticks = digits(field);
    std::ifstream all("/proc/stat");
    long long btime = -1;
    for (std::string key; all >> key;) {
        if (key == "btime") {
            all >> btime;
            break;
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (ticks < 0 || btime < 0 || hz <= 0) {
        return std::nullopt;
    }
    return static_cast<double>(btime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

// True when the temporary `st`, named for process `pid`, can no longer be written by the run
// that made it: no process `pid` exists, or one that runs another program than this one and
// started after the temporary was last written (its pid was given again to something else).
// A live process of this program, or one that may be the writer, keeps it.
bool writer_gone(long long pid, const struct stat& st) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) {
        return false;
    }
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        return true;
    }
    const std::string id = std::to_string(pid);
    const std::string exe = exe_of(id);
    const bool other = !exe.empty() ? exe != exe_of("self") : [&] {
        const std::string comm = comm_of(id);
        return !comm.empty() && comm != comm_of("self");
    }();
    const auto start = started_at(id);
    // A second of margin: the start is known to the clock tick, the file time to the second on
    // some file systems.
    return other && start && *start > static_cast<double>(st.st_mtim.tv_sec) + 1.0;
}

// Temporaries ".PART.tmp-PID-N" of this target left in `folder` by a run that died without
// cleaning up (SIGKILL, a power cut): regular files of ours whose writer is gone (writer_gone).
// Nothing else there is touched.
void remove_stale_temporaries(const fs::path& folder, const std::string& part) {
    const std::string prefix = "." + part + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == std::string_view::npos || digits(rest.substr(dash + 1)) < 0) {
            continue;
        }
        const long long pid = digits(rest.substr(0, dash));
        struct stat st {};
        if (pid < 0 || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid() || !writer_gone(pid, st)) {
            continue;
        }
        ::unlink(it->path().c_str());
    }
}

// The renames themselves on disk: sync the folder (best effort: not every file system can).
void sync_folder(const std::string& file) {
    const int dir =
        ::open(fs::path(file).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        [[maybe_unused]] const int synced = ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace

void remove_temporaries() noexcept {
    for (auto& slot : g_slots) {
        if (slot.used != 0) {
            ::unlink(slot.path);
        }
    }
}

void check_input(const std::string& path) {
    if (path.empty()) {
        throw FileError("an empty file name");
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw FileError(fmt::format("{}: {}", path, error_text(errno)));
    }
    struct stat st {};
    const int rc = ::fstat(fd, &st);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        throw FileError(fmt::format("{}: {}", path, error_text(err)));
    }
    if (S_ISDIR(st.st_mode)) {
        throw FileError(fmt::format("{}: is a folder, not a file", path));
    }
    if (!S_ISREG(st.st_mode)) {
        throw FileError(fmt::format("{}: not a regular file (a device, FIFO or socket)", path));
    }
}

void check_distinct(const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs) {
    std::vector<Identity> in_ids;
    in_ids.reserve(inputs.size());
    for (const auto& in : inputs) {
        in_ids.push_back(identify(in));
    }
    std::vector<Identity> out_ids;
    out_ids.reserve(outputs.size());
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        const Identity id = identify(outputs[o]);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            if (id == in_ids[i]) {
                throw FileError(
                    fmt::format("output {} is the input {}: writing it would destroy it",
                                outputs[o], inputs[i]));
            }
        }
        for (std::size_t k = 0; k < o; ++k) {
            if (id == out_ids[k]) {
                throw FileError(
                    fmt::format("outputs {} and {} are the same file", outputs[k], outputs[o]));
            }
        }
        out_ids.push_back(id);
    }
}

OutputFile::OutputFile(const std::string& target) : target_(target) {
    if (target.empty()) {
        throw FileError("an empty output file name");
    }
    if (target.size() >= PATH_MAX) {
        throw FileError(fmt::format("{}: a path of {} bytes: too long (at most {})", shown(target),
                                    target.size(), PATH_MAX - 1));
    }
    struct stat st {};
    fs::path real;
    std::error_code ec;
    if (::stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            throw FileError(fmt::format("{}: is a folder, not a file", target));
        }
        if (!S_ISREG(st.st_mode)) {
            throw FileError(fmt::format(
                "{}: not a regular file (a device, FIFO or socket): not replaced", target));
        }
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            throw FileError(fmt::format("{}: read-only file: not replaced", target));
        }
        real = fs::canonical(target, ec);
        if (ec) {
            throw FileError(fmt::format("{}: {}", target, ec.message()));
        }
        replaces_ = true;
        mode_ = st.st_mode & 07777;
        uid_ = st.st_uid;
        gid_ = st.st_gid;
    } else {
        const fs::path abs = fs::absolute(target, ec);
        if (ec || abs.filename().empty() || abs.filename() == "." || abs.filename() == "..") {
            throw FileError(fmt::format("{}: not a file name", shown(target)));
        }
        const fs::path folder = abs.parent_path();
        const fs::path resolved = fs::canonical(folder, ec);
        if (ec) {
            throw FileError(fmt::format("{}: folder {}: {}", shown(target), shown(folder.string()),
                                        ec.message()));
        }
        if (!fs::is_directory(resolved, ec)) {
            throw FileError(fmt::format("{}: {} is not a folder", target, folder.string()));
        }
        real = resolved / abs.filename();
    }
    real_ = real.string();

    // The target's name must fit its folder (NAME_MAX there), and the temporary's path, beside
    // it, PATH_MAX: refused now, before any work, rather than when the result is renamed.
    const std::string name = real.filename().string();
    const long name_max = ::pathconf(real.parent_path().c_str(), _PC_NAME_MAX);
    const std::size_t max_name = name_max > 0 ? static_cast<std::size_t>(name_max) : NAME_MAX;
    if (name.size() > max_name) {
        throw FileError(
            fmt::format("{}: file name too long for its folder (at most {} bytes): give a "
                        "shorter one",
                        shown(target), max_name));
    }
    const std::string part = temp_part(name, max_name);
    if (real.parent_path().string().size() + 2 + part.size() + kTempSuffixMax >= PATH_MAX) {
        throw FileError(fmt::format(
            "{}: a path too long for a file beside it (PATH_MAX {}): give a shorter one",
            shown(target), PATH_MAX));
    }

    remove_stale_temporaries(real.parent_path(), part);

    // The temporary: same folder (so the rename is atomic), a name no other run uses (the pid),
    // and from the start the permissions the target will have: those of the file it replaces,
    // or 0666 less the umask for a new one.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; fd_ < 0; ++attempt) {
        temp_ = (real.parent_path() /
                 fmt::format(".{}.tmp-{}-{}", part, ::getpid(), counter.fetch_add(1)))
                    .string();
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     replaces_ ? (mode_ & 0666) : 0666);
        if (fd_ < 0 && (errno != EEXIST || attempt > 100)) {
            const int err = errno;
            temp_.clear();
            throw FileError(fmt::format("{}: cannot make a file in {}: {}", shown(target),
                                        shown(real.parent_path().string()), error_text(err)));
        }
    }
    install_handlers();
    slot_ = register_temp(temp_);
    if (slot_ < 0) {
        close_temp();
        ::unlink(temp_.c_str());
        throw FileError(
            fmt::format("{}: too many output files at once, or a path too long", shown(target)));
    }
    if (replaces_) {
        // The owner can only be kept by root; for anyone else it is theirs anyway. The mode
        // after the owner: a change of owner clears the set-user-ID and set-group-ID bits.
        [[maybe_unused]] const int owner_kept = ::fchown(fd_, uid_, gid_);
        if (::fchmod(fd_, mode_) != 0) {
            fail(error_text(errno));
        }
    }
}

OutputFile::~OutputFile() {
    if (!committed_) {
        close_temp();
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
        }
    }
    unregister_temp(slot_);
}

void OutputFile::close_temp() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
        stream_ = nullptr;
        fd_ = -1;
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void OutputFile::fail(const std::string& what) {
    close_temp();
    ::unlink(temp_.c_str());
    unregister_temp(slot_);
    slot_ = -1;
    temp_.clear();
    throw FileError(fmt::format("{}: cannot write: {}", target_, what));
}

std::FILE* OutputFile::stream() {
    if (stream_ == nullptr && fd_ >= 0) {
        stream_ = ::fdopen(fd_, "w");
        if (stream_ == nullptr) {
            fail(error_text(errno));
        }
    }
    return stream_;
}

void OutputFile::write(std::string_view bytes) {
    if (fd_ < 0) {
        throw FileError(fmt::format("{}: cannot write: already closed", target_));
    }
    if (stream_ != nullptr && std::fflush(stream_) != 0) {
        fail(error_text(errno));
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void OutputFile::prepare() {
    if (prepared_ || committed_) {
        return;
    }
    if (fd_ < 0) {
        throw FileError(fmt::format("{}: cannot write: already closed", target_));
    }
    if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_) != 0)) {
        fail(errno != 0 ? error_text(errno) : "write error");
    }
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        fail(error_text(errno));
    }
    const int rc = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
    stream_ = nullptr;
    fd_ = -1;
    if (rc != 0) {
        fail(error_text(errno));
    }
    prepared_ = true;
}

void OutputFile::rename_over() {
    if (::rename(temp_.c_str(), real_.c_str()) != 0) {
        fail(error_text(errno));
    }
    committed_ = true;
    unregister_temp(slot_);
    slot_ = -1;
}

void OutputFile::commit() {
    if (committed_) {
        return;
    }
    prepare();
    {
        const SignalsBlocked blocked;
        rename_over();
    }
    sync_folder(real_);
}

bool commit_all(const std::vector<OutputFile*>& files, const std::function<bool()>& abandon) {
    for (OutputFile* f : files) {
        f->prepare();
    }
    {
        const SignalsBlocked blocked;
        if (abandon && abandon()) {
            return false;
        }
        std::size_t done = 0;
        try {
            for (OutputFile* f : files) {
                if (!f->committed()) {
                    f->rename_over();
                }
                ++done;
            }
        } catch (const FileError& e) {
            if (done == 0) {
                throw;
            }
            throw FileError(fmt::format("{}; {} of the {} outputs were replaced before it",
                                        e.what(), done, files.size()));
        }
    }
    for (OutputFile* f : files) {
        sync_folder(f->real_);
    }
    return true;
}

OutputBuf::OutputBuf(OutputFile& file) : file_(file), buf_(std::size_t{1} << 16) {
    setp(buf_.data(), buf_.data() + buf_.size());
}

OutputBuf::int_type OutputBuf::overflow(int_type c) {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int OutputBuf::sync() {
    drain();
    return 0;
}

void OutputBuf::drain() {
    const char* from = pbase();
    const auto n = static_cast<std::size_t>(pptr() - pbase());
    setp(buf_.data(), buf_.data() + buf_.size());
    file_.write({from, n});
}

std::FILE* scratch_file(const std::string& beside) {
    std::error_code ec;
    fs::path folder = fs::absolute(beside, ec).parent_path();
    if (ec || folder.empty()) {
        folder = ".";
    }
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files on this file system: a named one, unlinked at once.
        std::string name = (folder / fmt::format(".scratch-{}-XXXXXX", ::getpid())).string();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.c_str());
        }
    }
    if (fd < 0) {
        throw FileError(fmt::format("{}: cannot make a scratch file in {}: {}", beside,
                                    folder.string(), error_text(errno)));
    }
    std::FILE* f = ::fdopen(fd, "w+");
    if (f == nullptr) {
        const int err = errno;
        ::close(fd);
        throw FileError(fmt::format("{}: cannot make a scratch file: {}", beside, error_text(err)));
    }
    return f;
}

}  // namespace safe_output
