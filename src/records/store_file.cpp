#include "records/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

// The file at `path`, opened with `flags` and locked with `operation`, checked to still be the
// file the path names once the lock is held. None when it does not exist (without O_CREAT).
Result<std::optional<Fd>, StoreError> open_locked(const std::filesystem::path& path, int flags, int operation) {
    for (;;) {
        Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
        if (!fd) {
            if (errno == EINTR) continue;
            if (errno == ENOENT && !(flags & O_CREAT)) return std::optional<Fd>{};
            return Err{last_error()};
        }
        if (!lock(fd.get(), operation)) return Err{last_error()};
        struct stat held{}, named{};
        if (::fstat(fd.get(), &held) != 0) return Err{last_error()};
        if (::stat(path.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;  // renamed away or removed meanwhile
            return Err{last_error()};
        }
        if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return std::optional<Fd>(std::move(fd));
    }
}

// The first byte after the white space the readers skip, so that the layout an append decides
// on is always the one the store is read in. Only the leading white space is read.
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
        const std::size_t pos = skip_unicode_white_space(head);
        // A white space character is at most 3 bytes: with fewer left it may be cut off.
        if (n == 0 || (pos < head.size() && head.size() - pos >= 3)) return first_significant_byte(head);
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

bool write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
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

void sync_folder(const std::filesystem::path& folder) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());  // best effort: the rename itself has already happened
}

// Gives the unnamed file `fd` a fresh ".tmp…" name in `folder`; false when that is not possible.
std::optional<std::filesystem::path> link_unnamed(int fd, const std::filesystem::path& folder) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path name = folder / (".tmp" + random_suffix());
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

Result<std::pair<Fd, std::filesystem::path>, StoreError> create_named_temp(const std::filesystem::path& folder) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path name = folder / (".tmp" + random_suffix());
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) return std::pair{std::move(fd), std::move(name)};
        if (errno != EEXIST || attempt == 64) return Err{last_error()};
    }
}

// Writes the new content of `target` beside it and renames it over the target. `mode` is the
// permission bits to give the new file, when it replaces an existing one.
Result<Unit, StoreError> write_and_rename(const std::filesystem::path& target, std::string_view content,
                                          std::optional<mode_t> mode) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const auto fill = [&](int fd) -> Result<Unit, StoreError> {
        const std::size_t half = content.size() / 2;
        if (!write_fully(fd, content.substr(0, half))) return Err{last_error()};
        pause_at("temp_half_written");
        if (!write_fully(fd, content.substr(half))) return Err{last_error()};
        if (mode && ::fchmod(fd, *mode) != 0) return Err{last_error()};
        if (::fsync(fd) != 0) return Err{last_error()};
        return Unit{};
    };

    // An unnamed file first: a crash while it is written leaves nothing behind in the folder.
    std::optional<std::filesystem::path> temp_name;
    Fd unnamed(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (unnamed) {
        if (auto filled = fill(unnamed.get()); !filled) return filled;
        temp_name = link_unnamed(unnamed.get(), folder);
    }
    if (!temp_name) {
        auto named = create_named_temp(folder);
        if (!named) return Err{std::move(named).error()};
        temp_name = named->second;
        if (auto filled = fill(named->first.get()); !filled) {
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
    if (auto done = write_and_rename(path, lines.value(), mode_of(fd)); !done) return done;
    log::emit({"korvane_embed::feedback",
               log::Level::Debug,
               {{"path", path.string()},
                {"records", static_cast<std::uint64_t>(std::count(lines->begin(), lines->end(), '\n'))}},
               "record store migrated to one record per line"});
    return Unit{};
}

}  // namespace

Result<Unit, StoreError> append_line(const std::filesystem::path& path, std::string_view line,
                                     const MigrateFn& migrate) {
    if (auto made = create_parent(path); !made) return made;
    for (;;) {
        auto held = open_locked(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
        if (!held) return Err{std::move(held).error()};
        Fd fd = std::move(*held.value());
        auto first = first_byte(fd.get());
        if (!first) return Err{std::move(first).error()};
        if (first.value() == '[') {
            fd.reset();
            pause_at("array_seen");
            if (auto migrated = migrate_store(path, migrate); !migrated) return migrated;
            continue;
        }
        struct stat before{};
        if (::fstat(fd.get(), &before) != 0) return Err{last_error()};
        ssize_t n;
        do n = ::write(fd.get(), line.data(), line.size());
        while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(line.size())) return Unit{};
        const StoreError error = n < 0 ? last_error() : StoreError{StoreError::Kind::Io, "failed to write whole record"};
        if (n > 0 && ::ftruncate(fd.get(), before.st_size) != 0) return Err{last_error()};
        return Err{error};
    }
}

Result<std::optional<std::string>, StoreError> read_store(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    auto held = open_locked(path, O_RDONLY, LOCK_SH);
    if (!held) return Err{std::move(held).error()};
    if (!held.value()) return std::optional<std::string>{};
    auto text = read_all(held.value()->get());
    if (!text) return Err{std::move(text).error()};
    return std::optional<std::string>(std::move(text).value());
}

Result<Unit, StoreError> replace_store(const std::filesystem::path& path, std::string_view content) {
    if (auto made = create_parent(path); !made) return made;
    auto held = open_locked(path, O_RDONLY, LOCK_EX);
    if (!held) return Err{std::move(held).error()};
    std::optional<mode_t> mode;
    if (held.value()) mode = mode_of(held.value()->get());
    return write_and_rename(path, content, mode);
}

}  // namespace korvane::records
