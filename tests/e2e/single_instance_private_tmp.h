#pragma once

// The program keeps its single-instance socket in /tmp where the session has no private runtime
// folder, and every launch looks there for an older version. The session's launches run in a /tmp of
// their own (made by the one helper of tests/support/private_tmp.h), nested in the test's: everything of
// the test's /tmp stays reachable there at the same paths (the display's and the bus's sockets, the
// session's folder, the build tree) but single-instance sockets, so a test sees exactly the sockets its
// own launches make.
//
// A holder process keeps the namespace; every launch enters it with nsenter. Needs root (CI runs as
// root); elsewhere the tests skip.

#include "e2e.h"
#include "e2e_fixture.h"
#include "private_tmp.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

namespace varnok::e2e {

class PrivateTmp {
  public:
    static bool supported() { return geteuid() == 0; }

    explicit PrivateTmp(const Session& session) {
        const auto ready = session.dir() / "private-tmp-ready";
        auto holder = Process::spawn({test::private_tmp_tool().string(), "--keep-all", "--except", "*_si.sock",
                                      "--keep", session.dir().string(), "--", "/bin/sh", "-c",
                                      ": > \"$1\"; exec sleep 2147483647", "sh", ready.string()},
                                     session.env(), session.dir() / "private-tmp.log");
        if (!holder) {
            m_error = holder.error();
            return;
        }
        m_holder = std::move(*holder);
        Waiting note("the private /tmp of the launches to be made");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!std::filesystem::exists(ready) && m_holder.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!std::filesystem::exists(ready))
            m_error = "the private /tmp was not set up: " + read_file(session.dir() / "private-tmp.log");
    }

    bool ok() const { return m_error.empty(); }
    const std::string& error() const { return m_error; }

    // The command line that runs `argv` inside the namespace (same process, through exec).
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
        std::vector<std::string> wrapped = {"nsenter", "--target", std::to_string(m_holder.pid()), "--mount",
                                            "--"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return wrapped;
    }
    // A process inside the namespace, for setns(2) through /proc/<pid>/ns/mnt.
    pid_t holder_pid() const { return m_holder.pid(); }
    // The namespace's /tmp, as seen from outside it.
    std::filesystem::path tmp() const { return "/proc/" + std::to_string(m_holder.pid()) + "/root/tmp"; }

  private:
    Process m_holder;
    std::string m_error;
};

// A session whose launches all run in a private /tmp.
class PrivateTmpSessionTest : public SessionTest {
  protected:
    // Skips where no private /tmp can be made (call it from SetUp, then return when skipped); a
    // failure ends the test.
    void open_private_session(SessionOptions options) {
        if (!PrivateTmp::supported())
            GTEST_SKIP() << "a private /tmp needs root";
        ASSERT_NO_FATAL_FAILURE(open_session_private_where_possible(std::move(options)));
    }

    // The same where a private /tmp can be made (wrap the launches with m_tmp then); elsewhere the
    // launches run in the machine's /tmp.
    void open_session_private_where_possible(SessionOptions options) {
        ASSERT_NO_FATAL_FAILURE(open_session(std::move(options)));
        if (PrivateTmp::supported()) {
            m_tmp = std::make_unique<PrivateTmp>(*m_session);
            ASSERT_TRUE(m_tmp->ok()) << m_tmp->error();
        }
    }

    // The namespace outlives the session, whose processes run in it.
    void TearDown() override {
        SessionTest::TearDown();
        m_tmp.reset();
    }

    std::unique_ptr<PrivateTmp> m_tmp;
};

} // namespace varnok::e2e
