/*
 * Runs varnok-headless as a child process and collects what it prints. The input goes to a file, a
 * shell command ties the program's streams to files, and the output is read once the program has
 * ended. Settings written before run() are what the program finds when it starts.
 */
#include "driver.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

DriverFixture::DriverFixture() = default;
DriverFixture::~DriverFixture() = default;

DriverRun DriverFixture::run(const std::vector<std::string>& input, const std::vector<std::string>& options) {
    {
        // The enclosing block closes the stream, so the input is on disk before the program reads
        // it.
        std::ofstream in(m_root / "input.jsonl", std::ios::binary);
        for (auto& line : input)
            in << line << '\n';
    }
    std::string command = "XDG_DATA_HOME='" + (m_root / "data").string() + "' '" VARNOK_HEADLESS_PATH "'";
    // An option is wrapped but not escaped, so it must not contain a single quote.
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
    varnok::test::write_file(settings_file(), bytes);
}

std::string DriverFixture::read_settings() const {
    return varnok::test::read_file(settings_file());
}

std::vector<std::string> lines_starting_with(const std::vector<std::string>& lines,
                                             const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& line : lines)
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}
