/*
 * Opens the path once and does every check on the open descriptor, so the file that was checked is
 * the one that is read. The size from fstat only rejects early and picks the first buffer; the
 * count of bytes really read decides at the end. Each way out after a successful open closes the
 * descriptor.
 */
#include "support/read_small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace varnok {

namespace {

Result<std::string> too_large(size_t limit) {
    return Result<std::string>::failure("larger than " + std::to_string(limit) + " bytes");
}

} // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, size_t limit) {
    // Non-blocking so that opening a named pipe does not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return Result<std::string>::failure(std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        // Saved first, because close may overwrite errno.
        int error = errno;
        close(fd);
        return Result<std::string>::failure(std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        close(fd);
        return Result<std::string>::failure("not a regular file");
    }
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > limit) {
        close(fd);
        return too_large(limit);
    }
    // The file may grow after fstat: reading stops one byte past the limit.
    std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        // The spare byte lets an unchanged file reach its end without growing the buffer. With
        // limit 10 and a 4-byte file that keeps growing, the buffer goes 5, 10, 11; once 11 bytes
        // are in, the loop stops and the result is "too large".
        if (got == text.size()) {
            if (text.size() > limit)
                break;
            text.resize(std::min(limit + 1, text.size() * 2));
        }
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return Result<std::string>::failure(std::strerror(error));
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got > limit)
        return too_large(limit);
    text.resize(got);
    return text;
}

} // namespace varnok
