#pragma once

// org.freedesktop.Application on the session bus: how the desktop hands the running program the
// addresses it opens with it (Open) and how it brings the program forward (Activate), also when it
// started the program for that (D-Bus activation through the service file).

#include "shell/gtk/gtk_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace varnok::shell::gtk {

class ApplicationService {
  public:
    // `launch_addresses`: the addresses on the command line of this launch, reported like an Open
    // once the loop runs.
    ApplicationService(GtkBackend& backend, std::vector<std::string> launch_addresses);
    ~ApplicationService();
    ApplicationService(const ApplicationService&) = delete;
    ApplicationService& operator=(const ApplicationService&) = delete;

    // Exports the object and takes the bus name, the application identifier. Without a session bus,
    // or with the name owned elsewhere, the program runs without it. Main thread, once.
    void start();

  private:
    static void on_method_call(GDBusConnection*, const gchar* sender, const gchar* object_path,
                               const gchar* interface_name, const gchar* method_name, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer self);
    void method_call(const std::string& method, GVariant* parameters, GDBusMethodInvocation* invocation);
    void report(std::vector<std::string> addresses);

    GtkBackend& m_backend;
    GDBusConnection* m_bus = nullptr;
    guint m_registration = 0;
    guint m_name = 0;
    std::vector<std::string> m_launch_addresses;
};

// The object path of the identifier, as the desktop derives it: "/" then the identifier with "."
// as "/" and "-" as "_".
std::string application_object_path(const std::string& identifier);

} // namespace varnok::shell::gtk
