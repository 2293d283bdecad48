#include "shell/gtk/gtk_backend.h"

#include <cstdio>

namespace varnok::shell::gtk {

namespace {

// How long the file manager has to take a request before its folder is opened instead.
constexpr int kShowItemsTimeoutMs = 10000;

Status<> launch_default_for_uri(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::string message = error ? error->message : "no handler for the address";
        g_clear_error(&error);
        return Status<>::failure(message);
    }
    return success();
}

std::string filename_uri(const std::filesystem::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

// A folder's default handler is the file manager: opening it runs nothing that is inside.
void open_folder(const std::filesystem::path& folder) {
    const std::string uri = filename_uri(folder);
    if (uri.empty())
        return;
    if (auto opened = launch_default_for_uri(uri.c_str()); !opened)
        std::fprintf(stderr, "cannot open the folder %s: %s\n", folder.c_str(), opened.error().c_str());
}

// GIO's default handler for the address's scheme. The address is one argument of the handler's
// command line, never shell text.
class GioOpener final : public OpenerService {
  public:
    Status<> open_url(const std::string& url) override { return launch_default_for_uri(url.c_str()); }

    void show_in_folder(const std::filesystem::path& file) override {
        const std::filesystem::path folder = file.parent_path();
        const std::string uri = filename_uri(file);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr || uri.empty()) {
            if (bus)
                g_object_unref(bus);
            open_folder(folder);
            return;
        }
        // org.freedesktop.FileManager1: the file manager opens the folder with the file selected.
        const char* uris[] = {uri.c_str(), nullptr};
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::filesystem::path> folder(static_cast<std::filesystem::path*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (reply) {
                    g_variant_unref(reply);
                    return;
                }
                g_clear_error(&error);
                open_folder(*folder);
            },
            new std::filesystem::path(folder));
        g_object_unref(bus);
    }
};

} // namespace

std::unique_ptr<OpenerService> make_gio_opener() {
    return std::make_unique<GioOpener>();
}

} // namespace varnok::shell::gtk
