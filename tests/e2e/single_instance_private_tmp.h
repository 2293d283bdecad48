#pragma once

// The program keeps its single-instance socket in /tmp where the session has no private runtime
// folder, and every launch looks there for an older version. So that a test's launches never meet a
// program that a developer runs on the same machine (nor leave a socket behind for it), they run in
// a mount namespace of their own whose /tmp is a private tmpfs. Everything that was in /tmp stays
// reachable there at the same paths, but single-instance sockets.
//
// A holder process keeps the namespace; every launch enters it with nsenter. Needs root (CI runs as
// root); elsewhere the tests skip.

#include "e2e.h"
#include "e2e_fixture.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

namespace varnok::e2e {

class PrivateTmp {
  public:
    static bool supported() { return geteuid() == 0; }

    explicit PrivateTmp(const Session& session) {
        const std::string script = R"sh(set -e
session="$1"; bus="$2"
private="$session/private-tmp"
mkdir -p "$private"
mount -t tmpfs -o mode=1777 varnok-private-tmp "$private"
keep() {
  name=$(basename "$1")
  if [ -L "$1" ]; then cp -P "$1" "$private/$name"; return; fi
  if [ -d "$1" ]; then mkdir "$private/$name"; else : > "$private/$name"; fi
  mount --bind "$1" "$private/$name"
}
# Everything in /tmp stays reachable (the build tree may live there) but single-instance sockets.
for entry in /tmp/* /tmp/.[!.]* /tmp/..?*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  case "$entry" in
    "$session"|*_si.sock) continue ;;
  esac
  keep "$entry"
done
keep "$session"
if [ -n "$bus" ] && [ -e "$bus" ] && [ ! -e "$private/$(basename "$bus")" ]; then keep "$bus"; fi
mount --move "$private" /tmp
: > "$session/private-tmp-ready"
exec sleep 2147483647
)sh";
        // unix:path=/tmp/dbus-…,guid=… — an abstract address needs nothing.
        std::string bus;
        const std::string address = session.bus_address();
        if (auto at = address.find("path="); at != std::string::npos)
            bus = address.substr(at + 5, address.find(',', at) - at - 5);
        m_ready = session.dir() / "private-tmp-ready";
        auto holder = Process::spawn({"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                      script, "sh", session.dir().string(), bus},
                                     session.env(), session.dir() / "private-tmp.log");
        if (!holder) {
            m_error = holder.error();
            return;
        }
        m_holder = std::move(*holder);
        for (int i = 0; i < 600 && !std::filesystem::exists(m_ready); ++i) {
            if (!m_holder.running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!std::filesystem::exists(m_ready)) {
            std::ifstream log(session.dir() / "private-tmp.log");
            m_error = "the private /tmp was not set up: " +
                      std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        }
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
    std::filesystem::path m_ready;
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
