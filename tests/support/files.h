#pragma once

// Files and folders as tests use them: whole-file reads and writes, temporary folders that go with
// the test, and snapshots of a tree to show that something changed nothing.

#include <filesystem>
#include <map>
#include <string>

namespace varnok::test {

// A fresh folder under the system's temporary folder (or under `parent`), removed at the end with
// everything in it. Its path is empty when it could not be made.
class TempFolder {
  public:
    explicit TempFolder(const std::filesystem::path& parent = {}, const std::string& prefix = "varnok-test");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes the bytes, making the folders above; `mode` (when given) is set afterwards.
void write_file(const std::filesystem::path& path, const std::string& bytes,
                std::filesystem::perms mode = std::filesystem::perms::unknown);

// Every entry under `root` (and "." for the root itself) by relative path: its mode and kind, a
// file's bytes or a link's target, and with `with_times` its modification time too.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root, bool with_times = false);

} // namespace varnok::test
