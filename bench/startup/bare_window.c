/* The baseline: a bare WebKitGTK window as anyone would write it, loading one address. With --echo
 * it also answers script messages to the handler "echo" with a constant text (the round-trip
 * baseline); with --never it turns hardware acceleration off as the program does here. SIGHUP
 * hides the window and leaves the page running, as a tray program's hidden window does (not SIGUSR1:
 * WebKit's garbage collector suspends threads with it). */

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <string.h>
#include <webkit2/webkit2.h>

static gboolean on_echo(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
    (void)manager;
    (void)data;
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":null}");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    return TRUE;
}

static gboolean on_hide(gpointer window) {
    gtk_widget_hide(GTK_WIDGET(window));
    return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* url = NULL;
    gboolean echo = FALSE, never = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--echo") == 0)
            echo = TRUE;
        else if (strcmp(argv[i], "--never") == 0)
            never = TRUE;
        else
            url = argv[i];
    }
    if (url == NULL) {
        g_printerr("usage: %s [--echo] [--never] URL\n", argv[0]);
        return 2;
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (echo) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", NULL);
        g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), NULL);
    }
    WebKitSettings* settings = webkit_settings_new();
    if (never)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, NULL));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_unix_signal_add(SIGHUP, on_hide, window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
