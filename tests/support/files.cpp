/*
 * Gives tests temporary folders, whole-file access and a tree turned into text. TempFolder owns
 * its folder from construction to destruction, and an empty path marks one that was never made,
 * which the destructor then leaves alone. A snapshot is a map from relative path to one line of
 * description plus content, so two of them can be compared with ==.
 */
#include "files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace varnok::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const fs::path& parent, const std::string& prefix) {
    std::error_code error;
    const fs::path under = parent.empty() ? fs::temp_directory_path(error) : parent;
    // mkdtemp makes just the last folder, so the ones above must exist first.
    if (!parent.empty())
        fs::create_directories(parent, error);
    // mkdtemp replaces the six X in place, which is why the pattern is a mutable string and
    // becomes the path afterwards.
    std::string pattern = (under / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()))
        m_path = pattern;
}

TempFolder::~TempFolder() {
    if (m_path.empty())
        return;
    // What a test made unreadable or unwritable goes too.
    std::error_code ignored;
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    // A folder gets its rights before the iterator steps into it, otherwise its contents could not
    // be listed. Links are passed over because setting permissions would follow them to a target
    // that may lie outside.
    for (auto it = fs::recursive_directory_iterator(m_path, ignored); !ignored && it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (!it->is_symlink())
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode) {
    std::error_code ignored;
    if (path.has_parent_path())
        fs::create_directories(path.parent_path(), ignored);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    // Set after the bytes, so that a read-only mode does not stop the write itself.
    if (mode != fs::perms::unknown)
        fs::permissions(path, mode);
}

namespace {

std::string describe(const fs::path& path, bool with_times) {
    // lstat describes a link itself, so a dangling one is not reported as missing.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    std::ostringstream entry;
    // Gives for example "644 file hello"; the mask keeps the setuid, setgid and sticky bits as
    // well.
    entry << std::oct << (st.st_mode & 07777) << std::dec << ' ';
    if (with_times)
        entry << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec << ' ';
    if (S_ISLNK(st.st_mode))
        entry << "link " << fs::read_symlink(path).string();
    else if (S_ISDIR(st.st_mode))
        entry << "folder";
    else if (S_ISREG(st.st_mode))
        entry << "file " << read_file(path);
    else
        entry << "other " << std::oct << (st.st_mode & S_IFMT);
    return entry.str();
}

} // namespace

std::map<std::string, std::string> snapshot(const fs::path& root, bool with_times) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        entries[fs::relative(it->path(), root).string()] = describe(it->path(), with_times);
    // The walk leaves out the root. This entry also tells a missing root ("missing") from an empty
    // one.
    entries["."] = describe(root, with_times);
    return entries;
}

} // namespace varnok::test
