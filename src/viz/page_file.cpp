#include "viz/page_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <system_error>

namespace korvane::viz {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

// Closes the descriptor unless close() was called, which reports its result.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

}  // namespace

Result<Unit, std::string> write_page(const std::string& path, std::string_view content) {
    const auto failed = [&](std::string reason) { return Err{"failed to write " + path + ": " + std::move(reason)}; };
    // Opened without blocking and checked before anything is truncated: a FIFO would wait for a
    // reader, a device would take the page somewhere it cannot be opened from.
    File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) return failed(system_text(errno));
    const int fd = file.get();
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failed(system_text(errno));
    if (S_ISDIR(st.st_mode)) return failed(system_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0)
        return failed(system_text(errno));
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return failed(n < 0 ? system_text(errno) : "no progress writing");
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk can show only when the file is closed (network file systems).
    if (!file.close()) return failed(system_text(errno));
    return Unit{};
}

Result<std::string, std::string> resolve_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return Err{"failed to resolve path: " + path + ": " + error.message()};
    return resolved.string();
}

std::string file_url(std::string_view absolute_path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char c : absolute_path) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                           byte == '~' || byte == '/';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out;
}

}  // namespace korvane::viz
