// This user's data and cache folders: one rule for the program, its web data and the entry
// executable's trial, so that they always agree on where the user's state lies.

#include "shell/shell.h"
#include "support/platform_paths.h"
#include "update/trial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

using varnok::support::user_folder;
using varnok::support::UserFolder;

// Sets the variables for the test's life and puts the old values back after.
class Environment {
  public:
    explicit Environment(const std::map<std::string, const char*>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                setenv(name.c_str(), value, 1);
            else
                unsetenv(name.c_str());
        }
    }
    ~Environment() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(UserFolders, AbsoluteXdgVariablesElseAnAbsoluteHome) {
    struct Case {
        const char* data_home;
        const char* cache_home;
        const char* home;
        std::optional<std::string> data, cache;
    } cases[] = {
        {"/x/data", "/x/cache", "/h", "/x/data", "/x/cache"},
        {nullptr, nullptr, "/h", "/h/.local/share", "/h/.cache"},
        {"", "", "/h", "/h/.local/share", "/h/.cache"},
        // A relative folder would be found from the working directory, which could be anybody's.
        {"x/data", "x/cache", "/h", "/h/.local/share", "/h/.cache"},
        {nullptr, nullptr, "h", std::nullopt, std::nullopt},
        {nullptr, nullptr, "", std::nullopt, std::nullopt},
        {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
        {"/x/data", nullptr, nullptr, "/x/data", std::nullopt},
    };
    const std::string id = "net.varnok.test";
    for (const auto& c : cases) {
        Environment environment(
            {{"XDG_DATA_HOME", c.data_home}, {"XDG_CACHE_HOME", c.cache_home}, {"HOME", c.home}});
        const std::string label = std::string(c.data_home ? c.data_home : "(unset)") + " " +
                                  (c.cache_home ? c.cache_home : "(unset)") + " " +
                                  (c.home ? c.home : "(unset)");
        auto data = user_folder(UserFolder::Data);
        auto cache = user_folder(UserFolder::Cache);
        EXPECT_EQ(data ? std::optional(data->string()) : std::nullopt, c.data) << label;
        EXPECT_EQ(cache ? std::optional(cache->string()) : std::nullopt, c.cache) << label;
        // The program's data folder and the one the trial keeps its records in are the same.
        auto program = varnok::shell::app_data_dir_for(id);
        auto trial = varnok::trial::data_dir_for(id);
        EXPECT_EQ(program ? std::optional(program->string()) : std::nullopt,
                  c.data ? std::optional(*c.data + "/" + id) : std::nullopt)
            << label;
        EXPECT_EQ(trial ? std::optional(trial->string()) : std::nullopt,
                  c.data ? std::optional(*c.data + "/" + id) : std::nullopt)
            << label;
    }
}

} // namespace
