// A shell whose build fails after the single-instance service started its listener: the program ends
// instead of waiting for a listener nobody stops.

#include "app/app.h"
#include "services/single_instance.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

class RefusesToStart : public varnok::shell::Service {
  public:
    std::string_view name() const override { return "refuses"; }
    varnok::Status<> start(varnok::shell::Shell&) override { return varnok::Status<>::failure("no"); }
};

TEST(FailedStart, EndsAlthoughTheListenerStarted) {
    std::string dir = (std::filesystem::temp_directory_path() / "varnok-si-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(dir.data()));
    // In a child, so that a hang ends with it: a stuck build is killed by the alarm, far beyond the
    // milliseconds a failed build takes.
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        auto backend = std::make_shared<varnok::shell::headless::HeadlessBackend>();
        varnok::shell::Builder builder(backend);
        builder
            .service(std::make_unique<varnok::services::SingleInstanceService>(
                [](varnok::shell::Shell&, std::vector<std::string>, std::string) {}, dir + "/"))
            .service(std::make_unique<RefusesToStart>());
        bool failed = false;
        {
            auto app = varnok::build_shell(builder, varnok::config::build_config());
            failed = !app && app.error() == "refuses: no";
        }
        _exit(failed ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status)) << "the failed build hung (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

} // namespace
