// The desktop around the program: its colour preference from the settings portal, which GTK 3 does
// not read by itself, the toolkit's dark preference that WebKit's prefers-color-scheme follows, the
// user's languages and WebKit's spell checking.

#include "shell/gtk/gtk_backend.h"

#include <gio/gio.h>

#include <algorithm>

namespace varnok::shell::gtk {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

// The portal's value, 0 no preference, 1 dark, 2 light; Read wraps it in one variant more than
// ReadOne does.
std::optional<ColorScheme> color_scheme_of(GVariant* value) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    std::optional<ColorScheme> scheme;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        switch (g_variant_get_uint32(inner)) {
        case 0:
            scheme = ColorScheme::NoPreference;
            break;
        case 1:
            scheme = ColorScheme::PreferDark;
            break;
        case 2:
            scheme = ColorScheme::PreferLight;
            break;
        default:
            break; // a value of a later version: as if none came
        }
    }
    g_variant_unref(inner);
    return scheme;
}

class GtkDesktop final : public DesktopService {
  public:
    explicit GtkDesktop(GtkBackend& backend) : m_backend(backend), m_cancellable(g_cancellable_new()) {}

    ~GtkDesktop() override {
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
        if (m_subscription)
            g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        if (m_bus)
            g_object_unref(m_bus);
    }

    void watch_color_scheme(std::function<void(ColorScheme)> listener) override {
        m_listeners.push_back(std::move(listener));
        if (m_bus)
            return;
        // Without a session bus there is no portal, and nothing changes.
        m_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!m_bus)
            return;
        // Subscribed before the first read, so no change falls between the two.
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
            G_DBUS_SIGNAL_FLAGS_NONE, &GtkDesktop::on_setting_changed, this, nullptr);
        read("ReadOne");
    }

    void set_prefer_dark(std::optional<bool> dark) override {
        GtkSettings* settings = gtk_settings_get_default();
        if (!settings)
            return;
        if (!m_own_prefer_dark) {
            gboolean own = FALSE;
            g_object_get(settings, kPreferDark, &own, nullptr);
            m_own_prefer_dark = own != FALSE;
        }
        g_object_set(settings, kPreferDark, gboolean(dark.value_or(*m_own_prefer_dark)), nullptr);
    }

    std::vector<std::string> user_languages() const override {
        std::vector<std::string> languages;
        // GLib lists each locale with and without its encoding and modifier; the bare names suffice.
        for (const gchar* const* name = g_get_language_names(); *name; ++name) {
            std::string text(*name);
            if (text.find_first_of(".@") != std::string::npos)
                continue;
            if (std::find(languages.begin(), languages.end(), text) == languages.end())
                languages.push_back(std::move(text));
        }
        return languages;
    }

    // Which dictionaries exist is known only once WebKit loads them, when the user first edits text:
    // the answer is the languages asked for.
    std::vector<std::string> set_spelling_languages(const std::vector<std::string>& languages) override {
        m_backend.spelling().want(languages);
        return languages;
    }

  private:
    void read(const char* method) {
        m_read_one = g_strcmp0(method, "ReadOne") == 0;
        // The answer comes to this object: the call is cancelled before it ends.
        g_dbus_connection_call(m_bus, kPortalName, kPortalPath, kSettingsInterface, method,
                               g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, m_cancellable, &GtkDesktop::on_read, this);
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
            g_error_free(error);
            if (cancelled)
                return;
            // ReadOne came with version 2 of the interface; an older portal answers Read.
            auto* self = static_cast<GtkDesktop*>(data);
            if (old_portal && self->m_read_one)
                self->read("Read");
            return;
        }
        auto* self = static_cast<GtkDesktop*>(data);
        GVariant* value = g_variant_get_child_value(reply, 0);
        auto scheme = color_scheme_of(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        // A change that came meanwhile is newer than this answer.
        if (scheme && !self->m_changed)
            self->report(*scheme);
    }

    static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
            return;
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        std::optional<ColorScheme> scheme;
        if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0)
            scheme = color_scheme_of(value);
        g_variant_unref(value);
        if (!scheme)
            return;
        auto* self = static_cast<GtkDesktop*>(data);
        self->m_changed = true;
        self->report(*scheme);
    }

    void report(ColorScheme scheme) {
        for (auto& listener : m_listeners) {
            try {
                listener(scheme);
            } catch (...) {
            }
        }
    }

    GtkBackend& m_backend;
    GCancellable* m_cancellable;
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    bool m_read_one = true;
    bool m_changed = false;
    std::optional<bool> m_own_prefer_dark; // GTK's own setting, before the program first set it
    std::vector<std::function<void(ColorScheme)>> m_listeners;
};

} // namespace

void Spelling::want(std::vector<std::string> languages) {
    m_languages = std::move(languages);
    // On from the start, so that the web processes start with checking on (one that learns of it
    // later marks misspelt words but offers no suggestions for them); without dictionaries it costs
    // nothing and finds nothing.
    webkit_web_context_set_spell_checking_enabled(m_backend.web_context(), !m_languages.empty());
    if (m_loaded)
        apply();
}

void Spelling::editing() {
    if (!m_loaded && !m_languages.empty())
        apply();
}

void Spelling::apply() {
    if (m_languages.empty()) {
        release();
        return;
    }
    m_loaded = true;
    std::vector<const gchar*> names;
    for (const auto& language : m_languages)
        names.push_back(language.c_str());
    names.push_back(nullptr);
    // WebKit loads the dictionaries it finds at once and drops the other names.
    webkit_web_context_set_spell_checking_languages(m_backend.web_context(), names.data());
}

void Spelling::release() {
    if (!m_loaded)
        return;
    m_loaded = false;
    // Turning checking off keeps the dictionaries, and an empty list loads the locale's default one:
    // only names that no dictionary has let them all go (enchant's names start with a letter).
    const gchar* none[] = {"-", nullptr};
    webkit_web_context_set_spell_checking_languages(m_backend.web_context(), none);
}

std::unique_ptr<DesktopService> make_gtk_desktop(GtkBackend& backend) {
    return std::make_unique<GtkDesktop>(backend);
}

} // namespace varnok::shell::gtk
