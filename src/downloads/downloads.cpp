#include "downloads/downloads.h"
#include "support/utf8.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace varnok::downloads {

namespace {

constexpr size_t kNameLimit = 200;     // bytes; leaves room for " (N)" and ".part" under 255
constexpr size_t kExtensionLimit = 16; // a longer "extension" is just part of the name
constexpr const char* kFallbackName = "download";
constexpr unsigned kTries = 10000;

bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Cuts at most `limit` bytes from the front without splitting a character.
std::string_view utf8_prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && is_continuation(static_cast<unsigned char>(text[end])))
        --end;
    return text.substr(0, end);
}

// Where the extension starts ("." included), or npos. ".tar.gz" counts as one.
size_t extension_start(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kExtensionLimit)
        return std::string_view::npos;
    if (dot >= 4 && name.substr(dot - 4, 4) == ".tar" && dot - 4 > 0)
        return dot - 4;
    return dot;
}

// rename without replacing: the kernel's flag where the file system has it, a hard link otherwise.
int move_no_replace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    if (link(from, to) != 0)
        return errno;
    unlink(from);
    return 0;
}

// Characters that change how the name reads without showing themselves: controls, and the
// bidirectional and other format marks that could make "cod\u202Egpj.exe" read as a picture. The
// zero-width non-joiner stays: Persian words are written with it, and it moves nothing.
bool hidden_character(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C ||
           (c >= 0x200B && c <= 0x200F && c != 0x200C) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point that starts at `at` of well-formed UTF-8, and its length in bytes.
std::pair<char32_t, size_t> code_point_at(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return {lead, 1};
    if (lead < 0xE0)
        return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
    if (lead < 0xF0)
        return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
    return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
                (byte(3) & 0x3F),
            4};
}

} // namespace

std::string safe_file_name(std::string_view suggested) {
    size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    std::string text = to_utf8_lossy(suggested);
    std::string name;
    for (size_t at = 0; at < text.size();) {
        const auto [c, length] = code_point_at(text, at);
        if (!hidden_character(c))
            name.append(text, at, length);
        at += length;
    }
    size_t first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    if (name.empty())
        return kFallbackName;
    if (name.size() > kNameLimit) {
        size_t ext = extension_start(name);
        std::string_view extension =
            ext == std::string::npos ? std::string_view() : std::string_view(name).substr(ext);
        std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
        name = std::string(utf8_prefix(stem, kNameLimit - extension.size())) + std::string(extension);
    }
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0)
        return std::string(name);
    size_t ext = extension_start(name);
    std::string_view stem = ext == std::string_view::npos ? name : name.substr(0, ext);
    std::string_view extension = ext == std::string_view::npos ? std::string_view() : name.substr(ext);
    return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::filesystem::path downloads_folder(const std::optional<std::filesystem::path>& platform_folder,
                                       const std::filesystem::path& home) {
    // The desktop names the home folder itself when the user has no Downloads folder.
    auto same_folder = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return (a / "").lexically_normal() == (b / "").lexically_normal();
    };
    if (platform_folder && platform_folder->is_absolute() && !same_folder(*platform_folder, home))
        return *platform_folder;
    return home / "Downloads";
}

std::string file_url(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

Result<std::filesystem::path> create_partial(const std::filesystem::path& folder, const std::string& name) {
    using R = Result<std::filesystem::path>;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return R::failure(error.message());
    for (unsigned n = 0; n < kTries; ++n) {
        auto path = folder / (numbered_name(name, n) + ".part");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            return path;
        }
        if (errno != EEXIST)
            return R::failure(std::strerror(errno));
    }
    return R::failure("no free file name");
}

Result<std::filesystem::path> settle(const std::filesystem::path& partial,
                                     const std::filesystem::path& folder, const std::string& name) {
    using R = Result<std::filesystem::path>;
    for (unsigned n = 0; n < kTries; ++n) {
        auto path = folder / numbered_name(name, n);
        int error = move_no_replace(partial.c_str(), path.c_str());
        if (error == 0)
            return path;
        if (error != EEXIST)
            return R::failure(std::strerror(error));
    }
    return R::failure("no free file name");
}

std::string finished_title() {
    return "دانلود کامل شد";
}
std::string failed_title() {
    return "دانلود ممکن نشد";
}

} // namespace varnok::downloads
