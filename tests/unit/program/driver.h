#pragma once

#include "files.h"

#include <filesystem>
#include <string>
#include <vector>

// Runs varnok-headless over the input lines with a private data folder and returns its output lines.
struct DriverRun {
    std::vector<std::string> lines;
    int exit_code = -1;
};

class DriverFixture {
  public:
    DriverFixture();
    ~DriverFixture();
    DriverRun run(const std::vector<std::string>& input, const std::vector<std::string>& options = {});
    std::filesystem::path data_dir() const { return m_root / "data" / "net.varnok.desktop"; }
    std::filesystem::path settings_file() const { return data_dir() / "desktop-settings.json"; }
    void write_settings(const std::string& bytes);
    std::string read_settings() const;
    const std::filesystem::path& root() const { return m_root; }

  private:
    varnok::test::TempFolder m_folder;
    std::filesystem::path m_root = m_folder.path();
};

// The lines of `lines` that start with `prefix`.
std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             const std::string& prefix);
