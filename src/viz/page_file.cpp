#include "viz/page_file.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace korvane::viz {
namespace {

std::string system_text(int error) { return std::system_category().message(error); }

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

Result<Unit, std::string> write_page(const std::string& path, std::string_view content) {
    const auto failed = [&](int error) {
        return Err{"failed to write " + path + ": " + system_text(error)};
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) return failed(errno);
    if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file.get()) != content.size())
        return failed(errno);
    // A full disk often shows only when the buffered tail is flushed.
    if (std::fclose(file.release()) != 0) return failed(errno);
    return Unit{};
}

Result<std::string, std::string> resolve_path(const std::string& path) {
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) return Err{"failed to resolve path: " + error.message()};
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
