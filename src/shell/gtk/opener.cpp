#include "shell/gtk/gtk_backend.h"

namespace varnok::shell::gtk {

namespace {

// GIO's default handler for the address's scheme. The address is one argument of the handler's
// command line, never shell text.
class GioOpener final : public OpenerService {
  public:
    Status<> open_url(const std::string& url) override {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
            std::string message = error ? error->message : "no handler for the address";
            g_clear_error(&error);
            return Status<>::failure(message);
        }
        return success();
    }
};

} // namespace

std::unique_ptr<OpenerService> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

} // namespace varnok::shell::gtk
