#include "records/store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <tuple>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/random.hpp"
#include "records/migration_locks.hpp"
#include "records/store_text.hpp"
#include "records/test_pause.hpp"

namespace korvane::records {
namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);  // also drops the flock
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

StoreError last_error() { return io_error(errno); }

bool lock(int fd, int operation) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    // A file system without advisory locks still takes appends, as it would without locking.
    return rc == 0 || errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS;
}

// final_target without the path in its errors.
Result<std::filesystem::path, StoreError> resolve_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st{};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return Err{last_error()};
        }
        if (!S_ISLNK(st.st_mode)) return current;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return Err{last_error()};
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return Err{io_error(ELOOP)};
}

// Refuses what is not a regular file: reading a FIFO waits for a writer, a device never ends.
Result<Unit, StoreError> require_regular(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Err{io_error(EISDIR)};
    if (!S_ISREG(st.st_mode)) return Err{StoreError{StoreError::Kind::Io, "not a regular file"}};
    return Unit{};
}

struct LockedFile {
    Fd fd;
    struct stat st{};  // as it was once locked
    int get() const { return fd.get(); }
};

// The file at `path`, opened with `flags` and locked with `operation`, checked to be a regular
// file and to still be the file the path names once the lock is held. None when it does not
// exist (without O_CREAT).
Result<std::optional<LockedFile>, StoreError> open_locked(const std::filesystem::path& path, int flags, int operation) {
    for (;;) {
        // Non-blocking, so that a FIFO is refused instead of waiting for its other end; on the
        // regular files that pass, the flag changes nothing.
        Fd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666));
        if (!fd) {
            if (errno == EINTR) continue;
            if (errno == ENOENT && !(flags & O_CREAT)) return std::optional<LockedFile>{};
            return Err{last_error()};
        }
        if (!lock(fd.get(), operation)) return Err{last_error()};
        struct stat held{}, named{};
        if (::fstat(fd.get(), &held) != 0) return Err{last_error()};
        if (auto regular = require_regular(held); !regular) return Err{std::move(regular).error()};
        if (::stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;  // renamed away or removed meanwhile
            return Err{last_error()};
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return std::optional<LockedFile>(LockedFile{std::move(fd), held});
    }
}

// The first byte after what the readers skip, so that the layout an append decides on is always
// the one the store is read in. Only the leading white space is read.
Result<std::optional<char>, StoreError> first_byte(int fd) {
    std::string head;
    char chunk[64];
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(head.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{last_error()};
        }
        head.append(chunk, static_cast<std::size_t>(n));
        const std::size_t pos = skip_leading(head);
        // A white space character is at most 3 bytes: with fewer left it may be cut off.
        if (n == 0 || (pos < head.size() && head.size() - pos >= 3)) return first_significant_byte(head);
    }
}

// Whether a non-empty file's last byte is not a line feed, so that an append must start a line.
Result<bool, StoreError> ends_mid_line(int fd, off_t size) {
    if (size == 0) return false;
    char last = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, &last, 1, size - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{last_error()};
        return n == 1 && last != '\n';
    }
}

Result<std::string, StoreError> read_all(int fd) {
    std::string out;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{last_error()};
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// Writes all of `data`; a write that cannot go on reports its errno (a full disk, a file size
// limit), one that makes no progress "failed to write whole record".
Result<Unit, StoreError> write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{last_error()};
        }
        if (n == 0) return Err{StoreError{StoreError::Kind::Io, "failed to write whole record"}};
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
}

std::string random_suffix() {
    static std::atomic<std::uint64_t> counter{0};
    random::SplitMix64 rng{static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()) ^
                           (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1)};
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(kAlphabet[rng.next_u64() % (sizeof kAlphabet - 1)]);
    return out;
}

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::size_t kTempRandomLength = 8;
// Keeps ".tmp", the random part, "." and the target's name within a file name's 255 bytes.
constexpr std::size_t kTempTargetNameLength = 200;

// The part of a temporary file's name after the random characters: "." and the target's name.
std::string temp_tail(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    std::string tail(1, '.');
    tail.append(name, 0, std::min(name.size(), kTempTargetNameLength));
    return tail;
}

std::filesystem::path temp_name(const std::filesystem::path& folder, const std::string& tail) {
    std::string name(kTempPrefix);
    name.append(random_suffix()).append(tail);
    return folder / name;
}

bool is_temp_of(std::string_view name, std::string_view tail) {
    if (name.size() != kTempPrefix.size() + kTempRandomLength + tail.size() || !name.starts_with(kTempPrefix) ||
        !name.ends_with(tail))
        return false;
    const std::string_view random = name.substr(kTempPrefix.size(), kTempRandomLength);
    return std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Every writer holds a lock on its temporary file until it has been renamed; a temporary file of
// `target` that nobody holds was left by a writer that died between naming it and the rename.
// Called with the target's lock held, by every write: the folder of a store holds a few files.
void remove_abandoned_temps(const std::filesystem::path& folder, const std::filesystem::path& target) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;  // best effort: the write itself goes on
    const std::string tail = temp_tail(target);
    while (const dirent* entry = ::readdir(dir)) {
        if (!is_temp_of(entry->d_name, tail)) continue;
        Fd fd(::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st{};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

// What an append needs to decide whether to look for abandoned temporary files: an append never
// changes its folder, so a folder unchanged since this process last looked through it holds no
// new ones. Keyed by folder and target; forgets everything when it reaches 128 entries.
class LookedThrough {
public:
    // Whether `folder` (as `st` describes it) is unchanged since the last look for `target`; if
    // not, records this state as looked through, since the caller is about to look.
    bool unchanged(const struct stat& st, const std::string& target) {
        std::lock_guard guard(mutex_);
        auto key = std::tuple(st.st_dev, st.st_ino, target);
        auto found = seen_.find(key);
        if (found != seen_.end() && found->second.tv_sec == st.st_mtim.tv_sec &&
            found->second.tv_nsec == st.st_mtim.tv_nsec)
            return true;
        if (seen_.size() >= 128) seen_.clear();
        seen_[std::move(key)] = st.st_mtim;
        return false;
    }

private:
    std::mutex mutex_;
    std::map<std::tuple<dev_t, ino_t, std::string>, timespec> seen_;
};

std::filesystem::path folder_of(const std::filesystem::path& file) {
    std::filesystem::path folder = file.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

void sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());  // best effort: the rename itself has already happened
}

// Gives the unnamed file `fd` a fresh temporary name for `target`; none when that is not possible.
std::optional<std::filesystem::path> link_unnamed(int fd, const std::filesystem::path& folder,
                                                  const std::string& tail) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path name = temp_name(folder, tail);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

Result<std::pair<Fd, std::filesystem::path>, StoreError> create_named_temp(const std::filesystem::path& folder,
                                                                           const std::string& tail) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path name = temp_name(folder, tail);
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) {
            lock(fd.get(), LOCK_EX);
            return std::pair{std::move(fd), std::move(name)};
        }
        if (errno != EEXIST || attempt == 64) return Err{last_error()};
    }
}

// Writes the new content of `target` (a file, not a link to one) beside it and renames it over
// the target. `mode` is the permission bits to give the new file, when it replaces an existing one.
Result<Unit, StoreError> write_and_rename(const std::filesystem::path& target, std::string_view content,
                                          std::optional<mode_t> mode) {
    const std::filesystem::path folder = folder_of(target);
    remove_abandoned_temps(folder, target);
    const std::string tail = temp_tail(target);
    const auto fill = [&](int fd) -> Result<Unit, StoreError> {
        const std::size_t half = content.size() / 2;
        if (auto written = write_fully(fd, content.substr(0, half)); !written) return written;
        pause_at("temp_half_written");
        if (auto written = write_fully(fd, content.substr(half)); !written) return written;
        if (mode && ::fchmod(fd, *mode) != 0) return Err{last_error()};
        if (::fsync(fd) != 0) return Err{last_error()};
        return Unit{};
    };

    // An unnamed file first: a crash while it is written leaves nothing behind in the folder. It
    // is locked before it gets a name, and stays locked until renamed (or closed on a crash).
    std::optional<std::filesystem::path> temp_name;
    Fd temp(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (temp) {
        lock(temp.get(), LOCK_EX);
        if (auto filled = fill(temp.get()); !filled) return filled;
        temp_name = link_unnamed(temp.get(), folder, tail);
    }
    if (!temp_name) {
        auto named = create_named_temp(folder, tail);
        if (!named) return Err{std::move(named).error()};
        temp = std::move(named->first);
        temp_name = std::move(named->second);
        if (auto filled = fill(temp.get()); !filled) {
            ::unlink(temp_name->c_str());
            return filled;
        }
    }
    pause_at("temp_written");
    if (::rename(temp_name->c_str(), target.c_str()) != 0) {
        const StoreError error = last_error();
        ::unlink(temp_name->c_str());
        return Err{error};
    }
    // The renamed file is the store now: its lock must go before anyone, this thread included,
    // locks the store again.
    temp.reset();
    pause_at("replaced");
    sync_folder(folder);
    return Unit{};
}

std::optional<mode_t> mode_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return st.st_mode & 07777;
}

Result<Unit, StoreError> create_parent(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return Unit{};
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return Err{io_error(error.value())};
    return Unit{};
}

// Migrates the array-layout store at `path` unless another writer has done so meanwhile.
Result<Unit, StoreError> migrate_store(const std::filesystem::path& path, const MigrateFn& migrate) {
    const auto mutex = migration_lock(path);
    std::lock_guard guard(*mutex);
    auto target = resolve_links(path);
    if (!target) return Err{std::move(target).error()};
    auto held = open_locked(path, O_RDONLY, LOCK_EX);
    if (!held) return Err{std::move(held).error()};
    if (!held.value()) return Unit{};
    const int fd = held.value()->get();
    auto first = first_byte(fd);
    if (!first) return Err{std::move(first).error()};
    if (first.value() != '[') return Unit{};
    auto text = read_all(fd);
    if (!text) return Err{std::move(text).error()};
    auto lines = migrate(text.value());
    if (!lines) return Err{std::move(lines).error()};
    if (auto done = write_and_rename(target.value(), lines.value(), mode_of(fd)); !done) return done;
    log::emit({"korvane_embed::feedback",
               log::Level::Debug,
               {{"path", path.string()},
                {"records", static_cast<std::uint64_t>(std::count(lines->begin(), lines->end(), '\n'))}},
               "record store migrated to one record per line"});
    return Unit{};
}

Result<Unit, StoreError> append_line_at(const std::filesystem::path& path, std::string_view line,
                                        const MigrateFn& migrate) {
    if (auto made = create_parent(path); !made) return made;
    for (;;) {
        auto held = open_locked(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
        if (!held) return Err{std::move(held).error()};
        Fd fd = std::move(held.value()->fd);
        const struct stat before = held.value()->st;
        auto first = first_byte(fd.get());
        if (!first) return Err{std::move(first).error()};
        if (first.value() == '[') {
            fd.reset();
            pause_at("array_seen");
            if (auto migrated = migrate_store(path, migrate); !migrated) return migrated;
            continue;
        }
        // After a line cut short (another system's crash, a hand edit) the record starts a line
        // of its own, so that the damage stays on that one line.
        auto mid_line = ends_mid_line(fd.get(), before.st_size);
        if (!mid_line) return Err{std::move(mid_line).error()};
        std::string own_line;
        if (mid_line.value()) {
            own_line.reserve(line.size() + 1);
            own_line.append("\n").append(line);
            line = own_line;
        }
        // One write in the usual case; the lock keeps other writers out if it has to go on.
        auto written = write_fully(fd.get(), line);
        if (!written) {
            if (::ftruncate(fd.get(), before.st_size) != 0) return Err{last_error()};
            return written;
        }
        if (auto target = resolve_links(path)) {
            static LookedThrough looked_through;
            const std::filesystem::path folder = folder_of(target.value());
            struct stat st{};
            if (::stat(folder.c_str(), &st) == 0 && !looked_through.unchanged(st, target->filename().string()))
                remove_abandoned_temps(folder, target.value());
        }
        return Unit{};
    }
}

Result<std::optional<std::string>, StoreError> read_store_at(const std::filesystem::path& path) {
    auto held = open_locked(path, O_RDONLY, LOCK_SH);
    if (!held) return Err{std::move(held).error()};
    if (!held.value()) return std::optional<std::string>{};
    auto text = read_all(held.value()->get());
    if (!text) return Err{std::move(text).error()};
    return std::optional<std::string>(std::move(text).value());
}

Result<Unit, StoreError> rewrite_store_at(const std::filesystem::path& path, const RewriteFn* rewrite,
                                          std::string_view content) {
    auto target = resolve_links(path);
    if (!target) return Err{std::move(target).error()};
    if (auto made = create_parent(target.value()); !made) return made;
    auto held = open_locked(target.value(), O_RDONLY, LOCK_EX);
    if (!held) return Err{std::move(held).error()};
    std::optional<mode_t> mode;
    if (held.value()) mode = mode_of(held.value()->get());
    if (!rewrite) return write_and_rename(target.value(), content, mode);
    std::optional<std::string> current;
    if (held.value()) {
        auto text = read_all(held.value()->get());
        if (!text) return Err{std::move(text).error()};
        current = std::move(text).value();
    }
    auto next = (*rewrite)(current);
    if (!next) return Err{std::move(next).error()};
    return write_and_rename(target.value(), next.value(), mode);
}

// Every error of the public operations names the path they were given.
template <class T>
Result<T, StoreError> naming(const std::filesystem::path& path, Result<T, StoreError> result) {
    if (result) return result;
    return Err{at_path(path, std::move(result).error())};
}

}  // namespace

Result<std::filesystem::path, StoreError> final_target(const std::filesystem::path& path) {
    return naming(path, resolve_links(path));
}

Result<Unit, StoreError> append_line(const std::filesystem::path& path, std::string_view line,
                                     const MigrateFn& migrate) {
    return naming(path, append_line_at(path, line, migrate));
}

Result<std::optional<std::string>, StoreError> read_store(const std::filesystem::path& path) {
    return naming(path, read_store_at(path));
}

Result<Unit, StoreError> replace_store(const std::filesystem::path& path, std::string_view content) {
    return naming(path, rewrite_store_at(path, nullptr, content));
}

Result<Unit, StoreError> rewrite_store(const std::filesystem::path& path, const RewriteFn& rewrite) {
    return naming(path, rewrite_store_at(path, &rewrite, {}));
}

}  // namespace korvane::records
