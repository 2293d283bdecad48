/*
 * Runs a local TLS server whose answers a test sets by path. The constructor makes a CA and a
 * server certificate, binds a free port and serves on its own thread; ok() tells whether all of
 * that worked. A single catch-all GET handler records each request and looks up its route, and the
 * serve functions differ just in the handler they register. Routes and recorded requests are
 * shared between the test and the server's threads under m_mutex. Stalled answers wait on a
 * separate gate, which the destructor opens before it stops the server.
 */
#include "https_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace varnok::test {
namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The value is written in OpenSSL's configuration syntax. The context names issuer and subject
// because some values are computed from them: "hash" from the subject's key, "keyid" from the
// issuer's identifier.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    bool added = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
    X509_EXTENSION_free(ext);
    return added;
}

// Without an issuer the result is a CA signed with its own key, otherwise a server certificate
// signed by the issuer. Returns null when an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    Cert cert(X509_new());
    // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a week ahead, both counted from now, so a small clock
    // difference does not matter.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    // Must come before the extensions, since the subject key identifier is a hash of this key.
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (!issuer) {
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        // Copies the key identifier from the CA, so the CA must already carry its own; "always"
        // makes it an error when there is none.
        ok = ok && add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields above.
    if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

} // namespace

// Each early return leaves m_ok false, and the destructor copes with every stage reached.
HttpsServer::HttpsServer() {
    if (m_dir.empty())
        return;
    if (!make_certificate())
        return;
    // Routes are looked up per request rather than registered with httplib, which is what lets
    // them change while the server runs.
    m_server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Handler handler;
        {
            // The lock covers the record and a copy of the handler, not the call. A slow answer
            // therefore holds up neither route() nor requests().
            std::lock_guard lock(m_mutex);
            // For "/a?x=1" the record holds the whole target, while the route is looked up as
            // "/a".
            std::string target = req.target.empty() ? req.path : req.target;
            m_requests.push_back({req.method, target, req.headers});
            auto it = m_routes.find(req.path);
            if (it != m_routes.end())
                handler = it->second;
        }
        if (handler)
            handler(req, res);
        else
            res.status = 404;
    });
    // Binding before the thread starts means that the port is known, and a failure noticed, before
    // anyone connects.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Serving starts on the thread; wait (boundedly) until it accepts.
    for (int i = 0; i < 1000 && !m_server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    m_ok = m_server->is_running();
}

// The order matters: the gate is opened first, or a stalled answer could hold up the join for its
// full 20 seconds. The thread must end before the members go, since the handler uses them.
HttpsServer::~HttpsServer() {
    {
        std::lock_guard lock(m_stall->mutex);
        m_stall->released = true;
    }
    m_stall->released_cv.notify_all();
    if (m_server)
        m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

bool HttpsServer::make_certificate() {
    Key ca_key(EVP_EC_gen("P-256"));
    Key key(EVP_EC_gen("P-256"));
    if (!ca_key || !key)
        return false;
    Cert ca = make_cert(ca_key.get(), "Varnok Test CA", nullptr, nullptr, 1);
    if (!ca)
        return false;
    Cert cert = make_cert(key.get(), "localhost", ca.get(), ca_key.get(), 2);
    if (!cert)
        return false;
    // Just the CA's certificate reaches the disk. Both private keys stay in memory, and the CA's
    // is freed when this function returns.
    m_ca_file = m_dir / "ca.pem";
    FILE* f = std::fopen(m_ca_file.c_str(), "w");
    if (!f)
        return false;
    bool written = PEM_write_X509(f, ca.get()) == 1;
    std::fclose(f);
    if (!written)
        return false;
    // The server takes its own references to the certificate and key.
    m_server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    return m_server->is_valid();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(m_port) + path;
}

void HttpsServer::route(const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(handler);
}

void HttpsServer::serve(const std::string& path, int status, std::string body, std::string content_type) {
    route(path, [status, body, content_type](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        // Responses with these two statuses have no body by the HTTP standard, so a given one is
        // not sent.
        if (status != 204 && status != 304)
            res.set_content(body, content_type.c_str());
    });
}

// The pieces must not add up to more than the body, and with a length they should cover it
// exactly: "abcdef" with {2, 4} goes out as "ab" and "cdef".
void HttpsServer::serve_chunks(const std::string& path, std::string body, std::vector<size_t> pieces,
                               bool with_length) {
    // httplib calls the provider after the handler has returned; sharing the body keeps it alive
    // until then, without a copy for each request.
    auto shared = std::make_shared<std::string>(std::move(body));
    route(path, [shared, pieces, with_length](const httplib::Request&, httplib::Response& res) {
        auto write_all = [shared, pieces](httplib::DataSink& sink) {
            size_t at = 0;
            for (size_t piece : pieces) {
                if (!sink.write(shared->data() + at, piece))
                    return false;
                at += piece;
            }
            return true;
        };
        if (with_length) {
            res.set_content_provider(shared->size(), "application/octet-stream",
                                     [write_all](size_t offset, size_t, httplib::DataSink& sink) {
                                         // One call writes everything, piece by piece.
                                         return offset == 0 ? write_all(sink) : true;
                                     });
        } else {
            res.set_chunked_content_provider("application/octet-stream",
                                             [write_all](size_t, httplib::DataSink& sink) {
                                                 bool ok = write_all(sink);
                                                 // Sends the closing chunk; without it the provider
                                                 // would be called again and the body would repeat.
                                                 sink.done();
                                                 return ok;
                                             });
        }
    });
}

// sent must be below the body's size: at the full size the answer would be complete before the
// connection closes.
void HttpsServer::serve_dropped(const std::string& path, std::string body, size_t sent) {
    auto shared = std::make_shared<std::string>(std::move(body));
    route(path, [shared, sent](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         sink.write(shared->data(), sent);
                                     return false; // ends the connection short of the announced length
                                 });
    });
}

void HttpsServer::serve_stalled(const std::string& path) {
    // The handler holds the gate itself and not the server, so a waiting answer keeps it alive.
    auto gate = m_stall;
    route(path, [gate](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/json", [gate](size_t, httplib::DataSink&) {
            std::unique_lock lock(gate->mutex);
            // The condition is checked before waiting too, so an answer that begins after the
            // release returns at once.
            gate->released_cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
            return false;
        });
    });
}

// Returns a copy, which the test can read while further requests arrive.
std::vector<HttpsServer::SeenRequest> HttpsServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

} // namespace varnok::test
