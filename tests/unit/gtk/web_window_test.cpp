// A web window's signal handlers end with it. The window's state goes as soon as its own "destroy"
// handler has reported the end, while the view is torn down after it (and WebKit may keep it longer
// and signal it); no signal may reach the window's freed state.

#include "shell/gtk/make_backend.h"
#include "shell/gtk/web_window.h"

#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace varnok::shell;
using namespace varnok::shell::gtk;

namespace {

// Whether a handler connected with `data` is still on the object.
bool has_handler_with_data(gpointer object, gpointer data) {
    return g_signal_handler_find(object, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data) != 0;
}

TEST(WebWindow, ItsViewHandlersEndWithTheWindowAndALateSignalReachesNothing) {
    char name[] = "gtk_window_tests";
    char* argv[] = {name, nullptr};
    auto backend = make_backend(1, argv, "net.varnok.test", PagePolicy{});
    ShellConfig config;
    config.identifier = "net.varnok.test";
    config.with_global_interface = false;
    auto app = Builder(backend).build(config);
    ASSERT_TRUE(app.ok()) << app.error();

    WindowConfig window_config;
    window_config.label = "main";
    window_config.width = 400;
    window_config.height = 300;
    window_config.visible = false;
    auto window =
        std::make_shared<WebWindow>(static_cast<GtkBackend&>(*backend), window_config, "about:blank");
    ASSERT_TRUE(window->build());

    GList* toplevels = gtk_window_list_toplevels();
    ASSERT_EQ(g_list_length(toplevels), 1u);
    GtkWidget* toplevel = GTK_WIDGET(toplevels->data);
    g_list_free(toplevels);
    // What WebKit may do: keep the view beyond its window.
    auto* view = WEBKIT_WEB_VIEW(g_object_ref(gtk_bin_get_child(GTK_BIN(toplevel))));
    EXPECT_TRUE(has_handler_with_data(view, window.get()));

    // Runs after the window's own destroy handler, before the view is torn down.
    struct Probe {
        WebKitWebView* view;
        WebWindow* window;
        bool handlers_left = true;
    } probe{view, window.get()};
    g_signal_connect(toplevel, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* probe = static_cast<Probe*>(data);
                         probe->handlers_left = has_handler_with_data(probe->view, probe->window);
                     }),
                     &probe);
    gtk_widget_destroy(toplevel);
    EXPECT_FALSE(probe.handlers_left) << "the view's handlers outlived the window's end";
    EXPECT_FALSE(window->is_open());
    EXPECT_FALSE(has_handler_with_data(view, window.get()));
    EXPECT_EQ(window_of_view(view), nullptr);

    // Late signals once the window's state is gone reach nothing of it.
    window.reset();
    g_signal_emit_by_name(view, "web-process-terminated", WEBKIT_WEB_PROCESS_CRASHED);
    g_signal_emit_by_name(view, "load-changed", WEBKIT_LOAD_FINISHED);
    g_object_notify(G_OBJECT(view), "uri");
    g_object_unref(view);
}

} // namespace

int main(int argc, char** argv) {
    // The web data goes to a private folder.
    varnok::test::TempFolder root;
    if (root.path().empty())
        return 1;
    setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root.path() / "cache").c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
