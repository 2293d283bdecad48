#include "update/archive.h"

#include "support/fault_point.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace varnok::update {
namespace fs = std::filesystem;
namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// Relative, without "..", and not empty after dropping "." parts; gives the cleaned components.
bool confined_components(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.emplace_back(part);
        start = end + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

// A symbolic link must resolve, from where it stands, to a place inside the same top-level folder. Its
// target may climb ("..") only at its start, then only descend. Every folder an entry is written under is
// a real folder (the writer refuses to write through links), so the climb starts from the link's own
// folder, whose depth is what its path says; a descent can only stay inside, even through another link,
// as that link obeys the same rule. Resolving each target textually alone is not enough: a ".." after a
// name that is itself a link climbs from wherever that link leads.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/')
        return false;
    size_t depth = entry.size() - 1; // the folders above the link, the top-level one included
    bool descending = false;
    size_t start = 0;
    while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string_view::npos)
            end = target.size();
        std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (descending || depth <= 1)
                return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            descending = true;
        }
        start = end + 1;
    }
    return true;
}

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

} // namespace

Result<fs::path> unpack_archive(std::string_view data, const fs::path& dest) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Paths are checked and anchored below; the library's own checks stay on as a second line.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK)
        return Result<fs::path>::failure(archive_text(reader.get(), "the update archive cannot be read"));

    std::vector<std::string> parts;
    while (true) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(reader.get(), "the update archive is damaged"));
        const char* name = archive_entry_pathname(entry);
        std::string shown = name ? name : "";
        if (!confined_components(shown, parts))
            return Result<fs::path>::failure("the update archive holds an entry outside its folder: `" +
                                             shown + "`");
        if (parts.empty())
            continue; // "./" itself
        // Packaging makes none, and a hard link may carry data of its own that lands in the file it
        // names, wherever that is.
        if (archive_entry_hardlink(entry))
            return Result<fs::path>::failure("the update archive holds a hard link, which an update never "
                                             "carries: `" +
                                             shown + "`");
        mode_t type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return Result<fs::path>::failure("the update archive holds an entry of an unsupported kind: `" +
                                             shown + "`");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(parts, target))
                return Result<fs::path>::failure("the update archive holds a link that points outside its "
                                                 "folder: `" +
                                                 shown + "`");
        }
        archive_entry_copy_pathname(entry, (dest / join(parts)).c_str());
        // The archive's owners and special bits never carry over: run as root, they would otherwise make
        // setuid programs or files owned by whoever the archive names. Nothing is writable by others.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_uid(entry, geteuid());
        archive_entry_set_gid(entry, getegid());
        archive_entry_set_uname(entry, nullptr);
        archive_entry_set_gname(entry, nullptr);

        r = archive_write_header(writer.get(), entry);
        if (r < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(writer.get(), "an entry cannot be written"));
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK)
                    return Result<fs::path>::failure(
                        archive_text(writer.get(), "an entry cannot be written"));
            }
            if (r != ARCHIVE_EOF)
                return Result<fs::path>::failure(archive_text(reader.get(), "the update archive is damaged"));
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return Result<fs::path>::failure(archive_text(writer.get(), "an entry cannot be written"));
        if (type == AE_IFREG)
            VARNOK_FAULT_POINT("extraction");
    }
    // Folder times and modes are set at close.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return Result<fs::path>::failure(archive_text(writer.get(), "the update cannot be unpacked"));

    std::vector<fs::path> top;
    std::error_code ec;
    for (const auto& child : fs::directory_iterator(dest, ec))
        top.push_back(child.path());
    if (ec)
        return Result<fs::path>::failure(ec.message());
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top[0])))
        return Result<fs::path>::failure("the update archive must hold exactly one top-level folder, the "
                                         "application bundle");
    return top[0];
}

Result<std::string> read_archive_file(const fs::path& file) {
    using Read = Result<std::string>;
    // Non-blocking, so that a pipe's name does not wait for a writer before it is refused.
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP)
            return Read::failure("the update archive is a link, which is not followed: " + file.string());
        return Read::failure("failed to read the update archive " + file.string() + ": " + errno_text(errno));
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return Read::failure("failed to read the update archive " + file.string() + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
        return Read::failure("the update archive is not a regular file: " + file.string());
    auto too_large = [&] {
        return Read::failure("the update archive is larger than " + std::to_string(kMaxArchiveBytes) +
                             " bytes: " + file.string());
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxArchiveBytes)
        return too_large();
    std::string data;
    data.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Read::failure("failed to read the update archive " + file.string() + ": " +
                                 errno_text(errno));
        if (n == 0)
            break;
        // The file may grow after it was measured.
        if (data.size() + static_cast<size_t>(n) > kMaxArchiveBytes)
            return too_large();
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

} // namespace varnok::update
