// Development server: serves the stand-in dashboard at /pishkhan, test pages, a result collector for
// end-to-end pages and a local update feed, over HTTP or HTTPS.

#include "options.h"
#include "static_files.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace varnok::dev {
namespace {

constexpr size_t k_max_report_body = 16 * 1024 * 1024;

// Appends each report as one line; whole lines even when requests overlap.
class ReportFile {
  public:
    explicit ReportFile(std::FILE* file) : m_file(file) {}
    ~ReportFile() { std::fclose(m_file); }
    ReportFile(const ReportFile&) = delete;
    ReportFile& operator=(const ReportFile&) = delete;

    // Waits for a write in progress and keeps further ones out, so the process may end at once.
    void close_for_exit() {
        m_mutex.lock();
        std::fflush(m_file);
    }

    bool append(const std::string& body) {
        std::lock_guard lock(m_mutex);
        bool ok = std::fwrite(body.data(), 1, body.size(), m_file) == body.size();
        ok = std::fputc('\n', m_file) != EOF && ok;
        return std::fflush(m_file) == 0 && ok;
    }

  private:
    std::mutex m_mutex;
    std::FILE* m_file;
};

std::filesystem::path default_dashboard_root() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "dashboard";
        if (std::filesystem::is_directory(beside, ec)) {
            return beside;
        }
    }
#ifdef VARNOK_DEV_DASHBOARD_DIR
    if (std::filesystem::is_directory(VARNOK_DEV_DASHBOARD_DIR, ec)) {
        return VARNOK_DEV_DASHBOARD_DIR;
    }
#endif
    return {};
}

bool has_extension(std::string_view sub_path) {
    auto slash = sub_path.rfind('/');
    auto last = slash == std::string_view::npos ? sub_path : sub_path.substr(slash + 1);
    return last.find('.') != std::string_view::npos;
}

void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 not found\n", "text/plain; charset=utf-8");
}

// Cookie names and values made only of these need no quoting or encoding.
bool cookie_token(const std::string& text) {
    if (text.empty() || text.size() > 256) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A cookie that only a response header can set (HttpOnly), and the cookies a request carried, for
// pages that check what survives a restart.
void add_cookie_routes(httplib::Server& server) {
    // POST /cookie?name=N&value=V[&max-age=S]: Set-Cookie with HttpOnly; without max-age it is a
    // session cookie.
    server.Post("/cookie", [](const httplib::Request& req, httplib::Response& res) {
        const std::string name = req.get_param_value("name");
        const std::string value = req.get_param_value("value");
        const std::string max_age = req.get_param_value("max-age");
        const bool age_ok = max_age.empty() || max_age.find_first_not_of("0123456789") == std::string::npos;
        if (!cookie_token(name) || !cookie_token(value) || !age_ok || max_age.size() > 10) {
            res.status = 400;
            res.set_content("name and value: letters, digits, '-', '_', '.'; max-age: seconds\n",
                            "text/plain; charset=utf-8");
            return;
        }
        std::string cookie = name + "=" + value + "; Path=/; HttpOnly; SameSite=Lax";
        if (!max_age.empty()) {
            cookie += "; Max-Age=" + max_age;
        }
        res.set_header("Set-Cookie", cookie);
        res.set_header("Cache-Control", "no-store");
        res.set_content("ok", "text/plain; charset=utf-8");
    });
    // GET /cookies: the request's Cookie header as sent, HttpOnly cookies included.
    server.Get("/cookies", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(req.get_header_value("Cookie"), "text/plain; charset=utf-8");
    });
}

void add_routes(httplib::Server& server, const ServerOptions& options, ReportFile* report) {
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain; charset=utf-8");
    });

    if (report != nullptr) {
        server.Post("/report", [report](const httplib::Request& req, httplib::Response& res) {
            if (!report->append(req.body)) {
                res.status = 500;
                res.set_content("cannot write the report file\n", "text/plain; charset=utf-8");
                return;
            }
            res.set_content("ok", "text/plain; charset=utf-8");
        });
    }

    // Downloads for the end-to-end tests: a CSV sent as an attachment, and one whose connection
    // drops after the first kilobyte of the megabyte it announces.
    server.Get("/test/download.csv", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
        res.set_content("id,name\n1,\u0639\u0644\u06cc\n2,Sara\n", "text/csv; charset=utf-8");
    });
    server.Get("/test/broken-download.csv", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"broken.csv\"");
        res.set_content_provider(1024 * 1024, "text/csv", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0)
                return false;
            std::string chunk(1024, 'x');
            sink.write(chunk.data(), chunk.size());
            return true;
        });
    });

    // Every in-app path gets the page, so a reload after in-page navigation still works; a missing
    // asset stays a 404 rather than turning into HTML.
    server.Get(R"(/pishkhan(/.*)?)", [root = options.root, status = options.dashboard_status](
                                         const httplib::Request& req, httplib::Response& res) {
        const std::string sub = req.matches[1].str();
        if (auto file = resolve_under(root, sub); file && !sub.empty() && sub != "/") {
            serve_file(res, *file);
            return;
        }
        if (has_extension(sub)) {
            not_found(res);
            return;
        }
        if (status != 200) {
            // Held in the body, so the error handler leaves the page as it is.
            std::ifstream in(root / "index.html", std::ios::binary);
            std::ostringstream page;
            page << in.rdbuf();
            if (!in) {
                not_found(res);
                return;
            }
            res.status = status;
            res.set_header("Cache-Control", "no-store");
            res.set_content(page.str(), mime_type(root / "index.html"));
            return;
        }
        if (!serve_file(res, root / "index.html")) {
            not_found(res);
        }
    });

    add_cookie_routes(server);

    if (options.feed) {
        server.Get(R"(/feed/(.*))", [dir = *options.feed, rate = options.feed_rate](
                                        const httplib::Request& req, httplib::Response& res) {
            auto file = resolve_under(dir, req.matches[1].str());
            if (!file || !serve_file(res, *file, rate)) {
                not_found(res);
            }
        });
    }

    server.Get("/", [pages = options.pages](const httplib::Request&, httplib::Response& res) {
        if (pages) {
            if (auto file = resolve_under(*pages, "/"); file && serve_file(res, *file)) {
                return;
            }
        }
        res.set_redirect("/pishkhan");
    });

    if (options.pages) {
        server.Get(R"(/(.+))", [pages = *options.pages](const httplib::Request& req, httplib::Response& res) {
            auto file = resolve_under(pages, req.matches[1].str());
            if (!file || !serve_file(res, *file)) {
                not_found(res);
            }
        });
    }

    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
        }
    });
    if (!options.quiet) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::fprintf(stderr, "%s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }
    server.set_payload_max_length(k_max_report_body);
    // Only SO_REUSEADDR: a second server on a taken port must fail instead of sharing it.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
}

std::unique_ptr<httplib::Server> make_server(const ServerOptions& options) {
    if (options.https) {
        return std::make_unique<httplib::SSLServer>(options.cert->c_str(), options.key->c_str());
    }
    return std::make_unique<httplib::Server>();
}

bool is_loopback_name(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::string url_host(const std::string& host) {
    if (is_loopback_name(host)) {
        return "localhost";
    }
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = parse_options(args, default_dashboard_root());
    if (!parsed) {
        std::fprintf(stderr, "varnok-dev-server: %s\n%s", parsed.error().c_str(), usage_text().c_str());
        return 2;
    }
    const ServerOptions& options = *parsed;
    if (options.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }

    std::unique_ptr<ReportFile> report;
    if (options.report) {
        std::FILE* file = std::fopen(options.report->c_str(), "ab");
        if (file == nullptr) {
            std::fprintf(stderr, "varnok-dev-server: --report: cannot open %s\n", options.report->c_str());
            return 1;
        }
        report = std::make_unique<ReportFile>(file);
    }

    // Signals are taken by sigwait below; every thread started from here on inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // "localhost" may resolve to either loopback family, so a loopback server listens on both.
    std::string primary_host = options.bind == "localhost" ? "127.0.0.1" : options.bind;
    std::optional<std::string> secondary_host;
    if (primary_host == "127.0.0.1") {
        secondary_host = "::1";
    }

    std::vector<std::unique_ptr<httplib::Server>> servers;
    auto primary = make_server(options);
    if (!primary->is_valid()) {
        std::fprintf(stderr, "varnok-dev-server: cannot load the TLS certificate or key\n");
        return 1;
    }
    add_routes(*primary, options, report.get());
    int port = options.port;
    if (port == 0) {
        port = primary->bind_to_any_port(primary_host);
        if (port <= 0) {
            std::fprintf(stderr, "varnok-dev-server: cannot listen on %s\n", primary_host.c_str());
            return 1;
        }
    } else if (!primary->bind_to_port(primary_host, port)) {
        std::fprintf(stderr, "varnok-dev-server: cannot listen on %s port %d\n", primary_host.c_str(), port);
        return 1;
    }
    servers.push_back(std::move(primary));
    if (secondary_host) {
        // Best effort: a machine without IPv6 loopback still has the IPv4 one.
        auto secondary = make_server(options);
        add_routes(*secondary, options, report.get());
        if (secondary->bind_to_port(*secondary_host, port)) {
            servers.push_back(std::move(secondary));
        }
    }

    std::vector<std::thread> threads;
    std::atomic<size_t> finished{0};
    for (auto& server : servers) {
        threads.emplace_back([&server, &finished] {
            server->listen_after_bind();
            ++finished;
        });
    }
    // A server stopped before its loop runs would never notice, so announce readiness only once all run.
    for (auto& server : servers) {
        for (int i = 0; i < 10000 && !server->is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::printf("listening on %s://%s:%d\n", options.https ? "https" : "http", url_host(options.bind).c_str(),
                port);
    std::fflush(stdout);

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    for (auto& server : servers) {
        server->stop();
    }
    // A browser's idle keep-alive connection keeps a server's workers busy for seconds after the stop;
    // nothing is lost by not waiting for it, since every report line is already flushed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (finished < threads.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (finished < threads.size()) {
        if (report) {
            report->close_for_exit();
        }
        std::fflush(stdout);
        std::_Exit(0);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}

} // namespace
} // namespace varnok::dev

int main(int argc, char** argv) {
    try {
        return varnok::dev::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "varnok-dev-server: %s\n", e.what());
        return 1;
    }
}
