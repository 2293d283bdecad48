// Runs the real development server on a free port and talks to it over HTTP and HTTPS.

#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A missing file reads as an empty string, so a comparison with expected text fails without a
// separate existence check.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// server is started on it.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for one test, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X's in place, which is why the pattern is a writable string and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "varnok-dev-server-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error_code the removal reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// The server as a child process; the port comes from its "listening on" line.
class ServerProcess {
  public:
    // Returns once the child has printed its first line, closed its output or used up 60 seconds.
    // Tests must check port() before connecting: it stays 0 when no server announced itself.
    explicit ServerProcess(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        args.insert(args.begin(), VARNOK_DEV_SERVER_PATH);
        m_pid = fork();
        // In the child, standard output becomes the pipe's write end, and both original
        // descriptors are then surplus. Standard error is left alone, so the server's messages
        // still reach the test log.
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            // The pointers refer into `args`, which must stay unchanged until execv; the list has
            // to end with a null pointer.
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run or be flushed twice.
            _exit(127);
        }
        // The parent must give up its write end: while it is open, a child that dies at start
        // would give no end of file, and read_line would wait out its full limit.
        close(out[1]);
        m_out = out[0];
        m_line = read_line(std::chrono::seconds(60));
        auto colon = m_line.rfind(':');
        if (m_line.rfind("listening on ", 0) == 0 && colon != std::string::npos) {
            m_port = std::atoi(m_line.c_str() + colon + 1);
        }
    }
    ~ServerProcess() {
        // The child is ended and reaped before its output pipe is closed, so it never writes to a
        // pipe without a reader while shutting down.
        stop();
        if (m_out >= 0) {
            close(m_out);
        }
    }

    int port() const { return m_port; }
    const std::string& line() const { return m_line; }

    // SIGTERM, then the exit status (-1 when it had to be killed).
    int stop() {
        // A second call returns the stored status and sends no signal, so a test may call stop()
        // itself and leave the destructor to call it again.
        if (m_pid <= 0) {
            return m_status;
        }
        // A child that has already ended stays a zombie until waitpid, so the signal changes
        // nothing and its own exit code is still read. The tests for bad options and a taken port
        // depend on this.
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        // WNOHANG gives 0 while the child is running. Asking every 20 ms instead of blocking lets
        // the 60 second limit take effect.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return m_status = -1;
            }
            usleep(20 * 1000);
        }
        m_pid = -1;
        // Death by a signal also counts as -1, so 0 can only come from a server that exited by
        // itself.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

  private:
    // Gives the text up to the newline without it, or whatever had arrived when the pipe closed or
    // the limit passed.
    std::string read_line(std::chrono::seconds limit) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{m_out, POLLIN, 0};
            // The 200 ms timeout brings the loop back to its deadline check when the child stays
            // silent. A timeout and an interrupted poll are both simply tried again.
            if (poll(&pfd, 1, 200) <= 0) {
                continue;
            }
            char c = 0;
            // Reading one byte at a time leaves everything after the newline in the pipe.
            if (read(m_out, &c, 1) != 1 || c == '\n') {
                break;
            }
            line.push_back(c);
        }
        return line;
    }

    // Positive only while there is a child to reap; stop() sets it back to -1.
    pid_t m_pid = -1;
    int m_out = -1;
    int m_port = 0;
    int m_status = -1;
    std::string m_line;
};

// Each test gets its own folder and its own server process, so reports and ports are not shared
// between tests.
class DevServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // "sub" deliberately has no index.html, and secret.txt lies beside "pages", not in it, as
        // the target for requests that try to climb out.
        fs::create_directories(m_dir.path() / "pages" / "sub");
        write_file(m_dir.path() / "pages" / "index.html", "<p>pages index</p>");
        write_file(m_dir.path() / "pages" / "sub" / "probe.html", "<p>probe</p>");
        write_file(m_dir.path() / "secret.txt", "secret");
        // Port 0 lets the system choose a free port, which the server then announces. The server
        // starts only after the files above exist.
        m_server.emplace(std::vector<std::string>{"--port", "0", "--quiet", "--pages",
                                                  (m_dir.path() / "pages").string(), "--report",
                                                  report_path().string()});
        ASSERT_GT(m_server->port(), 0) << m_server->line();
    }

    fs::path report_path() const { return m_dir.path() / "report.jsonl"; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", m_server->port());
        c.set_read_timeout(30);
        return c;
    }

    // Declared before the server so that it is destroyed after it: the process has ended by the
    // time its folder is removed.
    TempDir m_dir;
    std::optional<ServerProcess> m_server;
};

TEST_F(DevServerTest, AnnouncesLocalhostOrigin) {
    EXPECT_EQ(m_server->line(), "listening on http://localhost:" + std::to_string(m_server->port()));
}

// In-app paths name no file, so each must give the same dashboard page; the dir="rtl" attribute is
// what identifies that page here.
TEST_F(DevServerTest, ServesDashboardAtEveryInAppPath) {
    auto c = client();
    for (const char* path : {"/pishkhan", "/pishkhan/", "/pishkhan/tasks/7", "/pishkhan/notifications?x=1"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_NE(res->body.find("dir=\"rtl\""), std::string::npos) << path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    }
}

TEST_F(DevServerTest, ServesDashboardAssetsAndRefusesMissingOnes) {
    auto c = client();
    auto script = c.Get("/pishkhan/dashboard.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_NE(script->body.find("varnokDesktop"), std::string::npos);

    // A missing asset must be a 404 and not the dashboard page, or a broken script link would look
    // like a success.
    auto missing = c.Get("/pishkhan/missing.js");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

// The dots are percent-encoded so that ".." appears only once the server decodes the path.
// "/sub/%2e%2e/%2e%2e/secret.txt" would climb from "pages/sub" to the folder that holds the
// secret. A null body means the text is not compared.
TEST_F(DevServerTest, ServesPagesAndHealth) {
    auto c = client();
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"/health", 200, "ok"},
        {"/", 200, "<p>pages index</p>"},
        {"/sub/probe.html", 200, "<p>probe</p>"},
        {"/sub/", 404, nullptr},
        {"/nothing.html", 404, nullptr},
        {"/%2e%2e/secret.txt", 404, nullptr},
        {"/sub/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
    };
    for (const auto& tc : cases) {
        auto res = c.Get(tc.path);
        ASSERT_TRUE(res) << tc.path;
        EXPECT_EQ(res->status, tc.status) << tc.path;
        if (tc.body != nullptr) {
            EXPECT_EQ(res->body, tc.body) << tc.path;
        }
        EXPECT_EQ(res->body.find("secret"), std::string::npos) << tc.path;
    }
}

// %3B is a semicolon, which would end the name and begin an attribute, and %0D%0A would begin a
// new header line. An absent header reads as an empty string, so the refused cases also prove that
// no cookie was set.
TEST_F(DevServerTest, SetsHttpOnlyCookiesAndEchoesTheCookiesSent) {
    auto c = client();
    struct Case {
        const char* path;
        int status;
        const char* set_cookie;
    } cases[] = {
        {"/cookie?name=login&value=abc.1&max-age=600", 200,
         "login=abc.1; Path=/; HttpOnly; SameSite=Lax; Max-Age=600"},
        {"/cookie?name=visit&value=x", 200, "visit=x; Path=/; HttpOnly; SameSite=Lax"},
        {"/cookie?name=a%3Bb&value=x", 400, ""},
        {"/cookie?name=a&value=x%0D%0ASet-Cookie:%20b", 400, ""},
        {"/cookie?name=a&value=x&max-age=-1", 400, ""},
        {"/cookie?value=x", 400, ""},
    };
    for (const auto& tc : cases) {
        auto res = c.Post(tc.path);
        ASSERT_TRUE(res) << tc.path;
        EXPECT_EQ(res->status, tc.status) << tc.path;
        EXPECT_EQ(res->get_header_value("Set-Cookie"), tc.set_cookie) << tc.path;
    }
    auto echoed = c.Get("/cookies", {{"Cookie", "login=abc.1; theme=dark"}});
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->body, "login=abc.1; theme=dark");
}

// Started without the fixture because the status is fixed on the command line.
TEST(DevServerDashboardStatus, AnswersTheDashboardPageWithTheGivenStatus) {
    ServerProcess server({"--port", "0", "--quiet", "--dashboard-status", "503"});
    ASSERT_GT(server.port(), 0) << server.line();
    httplib::Client c("127.0.0.1", server.port());
    auto page = c.Get("/pishkhan/tasks");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 503);
    EXPECT_NE(page->body.find("dir=\"rtl\""), std::string::npos);
    // Its assets are served as usual.
    auto script = c.Get("/pishkhan/dashboard.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
}

TEST_F(DevServerTest, ReportAppendsEachBodyAsOneLine) {
    auto c = client();
    auto first = c.Post("/report", R"({"case":"a","ok":true})", "application/json");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    // Visible at once, before the server ends.
    EXPECT_EQ(read_file(report_path()), "{\"case\":\"a\",\"ok\":true}\n");

    // Bytes above 0x7f must be stored unchanged, and the second body must follow the first instead
    // of replacing it.
    auto second = c.Post("/report", "\xd9\xbe\xdb\x8c\xd8\xb4", "text/plain");
    ASSERT_TRUE(second);
    EXPECT_EQ(read_file(report_path()), "{\"case\":\"a\",\"ok\":true}\n\xd9\xbe\xdb\x8c\xd8\xb4\n");
}

TEST_F(DevServerTest, EndsCleanlyOnSigterm) {
    // Without a handler SIGTERM would kill the process, which stop() reports as -1; 0 shows that
    // the server shut itself down.
    EXPECT_EQ(m_server->stop(), 0);
}

TEST(DevServerOptions, BadOptionsFailWithUsage) {
    // 70000 is beyond the 16-bit port range, --https comes without a certificate and key, and
    // "5O3" holds a letter O, so a parser that stops at the first non-digit would read 5.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                          {"--https"},
                                          {"--bogus"},
                                          {"--root", "/nonexistent-folder"},
                                          {"--dashboard-status", "99"},
                                          {"--dashboard-status", "600"},
                                          {"--dashboard-status", "5O3"}}) {
        ServerProcess server(args);
        EXPECT_EQ(server.port(), 0);
        // Exit status 2 stands for a bad command line, apart from the 1 of a port that cannot be
        // taken.
        EXPECT_EQ(server.stop(), 2);
    }
}

TEST(DevServerOptions, TakenPortIsAnError) {
    ServerProcess first({"--port", "0", "--quiet"});
    ASSERT_GT(first.port(), 0);
    ServerProcess second({"--port", std::to_string(first.port()), "--quiet"});
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.stop(), 1);
}

TEST(DevServerHttps, ServesFeedOverTls) {
    const std::string openssl = VARNOK_DEV_OPENSSL_TOOL;
    if (openssl.empty() || openssl.find("NOTFOUND") != std::string::npos) {
        GTEST_SKIP() << "the openssl tool is not installed";
    }
    TempDir dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    // The certificate is self-signed and names only localhost. -nodes leaves the key without a
    // passphrase, which nobody could type here, and the quotes keep paths with spaces whole in the
    // shell.
    const std::string make_cert =
        openssl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes" +
        " -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" + key.string() +
        "' -out '" + cert.string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    fs::create_directories(dir.path() / "feed");
    write_file(dir.path() / "feed" / "latest.json", R"({"version":"0.2.0"})");
    std::string archive(10000, 'x');
    write_file(dir.path() / "feed" / "app.tar.gz", archive);

    ServerProcess server({"--port", "0", "--quiet", "--https", "--cert", cert.string(), "--key", key.string(),
                          "--feed", (dir.path() / "feed").string()});
    ASSERT_GT(server.port(), 0) << server.line();
    EXPECT_EQ(server.line(), "listening on https://localhost:" + std::to_string(server.port()));

    httplib::SSLClient c("localhost", server.port());
    c.set_ca_cert_path(cert.c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(30);
    auto manifest = c.Get("/feed/latest.json");
    ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->body, R"({"version":"0.2.0"})");
    EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");

    auto body = c.Get("/feed/app.tar.gz");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 200);
    // The length has to be announced in advance, since a client can show a download's progress
    // only against a known total.
    EXPECT_EQ(body->get_header_value("Content-Length"), "10000");
    EXPECT_EQ(body->body, archive);

    auto missing = c.Get("/feed/none.json");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

} // namespace
