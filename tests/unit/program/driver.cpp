#include "driver.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

DriverFixture::DriverFixture() {
    std::string pattern = (fs::temp_directory_path() / "varnok-driver-XXXXXX").string();
    m_root = mkdtemp(pattern.data());
}

DriverFixture::~DriverFixture() {
    std::error_code ignored;
    fs::permissions(m_root, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (auto& entry : fs::recursive_directory_iterator(m_root, ignored))
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_root, ignored);
}

DriverRun DriverFixture::run(const std::vector<std::string>& input, const std::vector<std::string>& options) {
    {
        std::ofstream in(m_root / "input.jsonl", std::ios::binary);
        for (auto& line : input)
            in << line << '\n';
    }
    std::string command = "XDG_DATA_HOME='" + (m_root / "data").string() + "' '" VARNOK_HEADLESS_PATH "'";
    for (auto& option : options)
        command += " '" + option + "'";
    command +=
        " < '" + (m_root / "input.jsonl").string() + "' > '" + (m_root / "output.jsonl").string() + "'";
    int status = std::system(command.c_str());
    DriverRun result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream out(m_root / "output.jsonl", std::ios::binary);
    for (std::string line; std::getline(out, line);)
        result.lines.push_back(line);
    return result;
}

void DriverFixture::write_settings(const std::string& bytes) {
    fs::create_directories(data_dir());
    std::ofstream(settings_file(), std::ios::binary) << bytes;
}

std::string DriverFixture::read_settings() const {
    std::ifstream in(settings_file(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}
