/*
 * Writes the whole content to a temporary file in the target's folder, then renames it over the
 * target. Writing, fsync and close must all succeed before the rename, so a reader of the path
 * finds either the old content or the complete new one. A failure after the temporary file is
 * opened removes it again.
 */
#include "support/replace_file.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace varnok {

namespace {

Status<> system_failure(int error) {
    return Status<>::failure(std::strerror(error));
}

bool write_all(int fd, std::string_view bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, yet the caller reports errno, so one is
            // supplied.
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

Status<> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    // O_EXCL refuses a name that exists, and only that error tries the next counter value. Process
    // 42 writing "a.txt" starts with "a.txt.tmp-42-0".
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        temporary = path.string() + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return system_failure(errno);
    bool written = write_all(fd, bytes) && fsync(fd) == 0;
    int error = errno;
    // A close error counts only when nothing failed earlier, so the first error is the one
    // reported.
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            error = errno;
        unlink(temporary.c_str());
        return system_failure(error);
    }
    return success();
}

} // namespace varnok
