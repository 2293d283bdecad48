#pragma once

// A local HTTPS server for tests: cpp-httplib with OpenSSL, serving on 127.0.0.1 with a certificate
// made when it starts, signed by a throw-away CA whose PEM file clients are given to trust.

#include "files.h"

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnok::test {

struct StallGate {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
};

class HttpsServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    struct SeenRequest {
        std::string method;
        std::string path; // with the query, as sent
        httplib::Headers headers;
    };

    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // False when the certificate could not be made or the port not bound.
    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    // "https://localhost:PORT" + path
    std::string url(const std::string& path) const;
    // PEM of the CA that signed the server's certificate.
    const std::filesystem::path& ca_file() const { return m_ca_file; }

    // Routes by exact path (without the query); may be changed while the server runs.
    void route(const std::string& path, Handler handler);
    // A fixed answer.
    void serve(const std::string& path, int status, std::string body,
               std::string content_type = "application/json");
    // The body in pieces of the given sizes, each sent as it is written, with or without Content-Length.
    void serve_chunks(const std::string& path, std::string body, std::vector<size_t> pieces,
                      bool with_length);
    // Announces the whole length but closes the connection after `sent` bytes.
    void serve_dropped(const std::string& path, std::string body, size_t sent);

    // Sends the head (200, chunked) and then nothing, until the server stops (at most 20 seconds).
    void serve_stalled(const std::string& path);

    std::vector<SeenRequest> requests() const;

  private:
    bool make_certificate();

    bool m_ok = false;
    int m_port = 0;
    TempFolder m_temp{{}, "varnok-https"};
    const std::filesystem::path m_dir = m_temp.path();
    std::filesystem::path m_ca_file;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::map<std::string, Handler> m_routes;
    std::vector<SeenRequest> m_requests;
    // Stalled answers wait on this until the server stops.
    std::shared_ptr<StallGate> m_stall = std::make_shared<StallGate>();
};

} // namespace varnok::test
