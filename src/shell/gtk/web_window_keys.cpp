// The window's browser keys, Ctrl+scroll zoom and the filtered context menu. Which key does what
// and which menu entries stay are the portable rules of shell/web_view.h; this file only carries
// them out on GTK and WebKit.

#include "shell/gtk/web_window.h"

#include <array>
#include <cmath>
#include <utility>
#include <vector>

namespace varnok::shell::gtk {

namespace {

// The names are the vocabulary that context_menu_fate judges entries by, so a changed spelling
// changes which rule an entry meets. The row count is part of the type: one row more than 43 does
// not compile, while a count set too high leaves rows at the end with a null name.
constexpr std::array<std::pair<WebKitContextMenuAction, const char*>, 43> kActionNames{{
    {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, "no-action"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "open-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "open-link-in-new-window"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "download-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "copy-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "open-image-in-new-window"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "download-image"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "copy-image"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, "copy-image-url"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "open-frame-in-new-window"},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "go-back"},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "go-forward"},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "stop"},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode"},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "spelling-guess"},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "no-guesses-found"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "ignore-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "learn-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "ignore-grammar"},
    {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, "font-menu"},
    {WEBKIT_CONTEXT_MENU_ACTION_BOLD, "bold"},
    {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, "italic"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, "underline"},
    {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, "outline"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspect-element"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, "open-video-in-new-window"},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, "open-audio-in-new-window"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD, "copy-video-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD, "copy-audio-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, "media-controls"},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, "media-loop"},
    {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, "video-fullscreen"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, "media-play"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, "media-pause"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, "media-mute"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, "download-video"},
}};

// Turns an entry into the name its fate is decided by. Every result is a string literal, so the
// view stays valid after the entry has been removed from its menu.
std::string_view action_name(WebKitContextMenuItem* item) {
    // Tested first because a separator is told apart by its kind, not by a stock action.
    if (webkit_context_menu_item_is_separator(item))
        return "separator";
    const auto action = webkit_context_menu_item_get_stock_action(item);
    if (action == WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI)
        return "insert-emoji";
    if (action == WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT)
        return "paste-as-plain-text";
    // A linear search is enough here: it runs once for each entry of a menu being opened.
    for (auto& [stock, name] : kActionNames)
        if (stock == action)
            return name;
    return "unknown"; // custom entries and actions newer than this table
}

// Copies the label out while the entry still owns its action, so the caller may remove the entry
// afterwards. An entry without an action or a label gives an empty string.
std::string item_label(WebKitContextMenuItem* item) {
    // GtkAction and its getters are deprecated in GTK 3; the pair of macros silences the warnings
    // for these lines alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label ? label : "";
}

// No separator at either end or twice in a row once entries are gone.
void tidy_separators(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuItem*> items;
    // The pointers are gathered first because removing an entry changes the list being walked.
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next)
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    // Starting as if a separator came before makes a leading one count as a repeat. For separator,
    // A, separator, separator, B the loop marks the first and the fourth entry, leaving A,
    // separator, B.
    bool previous_separator = true;
    std::vector<WebKitContextMenuItem*> drop;
    for (auto* item : items) {
        const bool separator = webkit_context_menu_item_is_separator(item);
        if (separator && previous_separator)
            drop.push_back(item);
        previous_separator = separator;
    }
    if (!items.empty() && webkit_context_menu_item_is_separator(items.back()) &&
        (drop.empty() || drop.back() != items.back()))
        drop.push_back(items.back());
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
}

// The key as the first keyboard layout names it when the active one gives a non-Latin symbol, so
// that Ctrl+Q also works while a Persian layout is active.
guint latin_keyval(GdkEventKey* event) {
    // Keys that type no character, such as F5 or the arrows, convert to 0 and so leave at once
    // with their own keyval, as ASCII keys do.
    const gunichar symbol = gdk_keyval_to_unicode(event->keyval);
    if (symbol < 0x80)
        return event->keyval;
    GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
    guint keyval = 0;
    // Asks again for the same hardware key in group 0, the first layout. With Persian active, the
    // Q key gives U+0636, which is above 0x80; group 0 of a Latin layout gives q (0x71), which is
    // returned. If the first layout is non-Latin too, the original keyval stands.
    if (gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode, GdkModifierType(event->state), 0,
                                            &keyval, nullptr, nullptr, nullptr) &&
        gdk_keyval_to_unicode(keyval) < 0x80)
        return keyval;
    return event->keyval;
}

} // namespace

// Needs the window and the view to exist already. The handlers receive a bare `this` that keeps
// nothing alive, so they must be disconnected before the object goes.
void WebWindow::connect_view_features() {
    // Connected on the window, this runs before GTK passes the key to the focused widget, so a
    // shortcut wins over the page.
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
    gtk_widget_add_events(GTK_WIDGET(m_view), GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    g_signal_connect(m_view, "scroll-event", G_CALLBACK(on_scroll), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(on_context_menu), this);
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Lowercasing lets Shift or Caps Lock change the letter without changing the key's name:
    // Ctrl+Shift+R becomes "r" with shift set. The name belongs to GDK and is not freed; it is
    // null for a keyval without one.
    const char* name = gdk_keyval_name(gdk_keyval_to_lower(latin_keyval(event)));
    if (name == nullptr)
        return FALSE;
    KeyChord chord;
    chord.key = name;
    // Each modifier is tested by its own mask, so Num Lock and other state bits do not spoil a
    // match.
    chord.ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    chord.shift = (event->state & GDK_SHIFT_MASK) != 0;
    chord.alt = (event->state & GDK_MOD1_MASK) != 0;
    chord.super = (event->state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
    auto command = view_shortcut(chord);
    // FALSE hands a key that is no shortcut on to the page.
    if (!command)
        return FALSE;
    self->run_view_command(*command);
    return TRUE;
}

void WebWindow::run_view_command(ViewCommand command) {
    // Once the window has ended there is no view, and then every command, Quit included, does
    // nothing.
    if (!m_view)
        return;
    switch (command) {
    case ViewCommand::Quit:
        // The exit request every other exit takes: run events, the services' exit handling, the loop's end.
        if (auto requested = m_backend.core()->request_exit(0); !requested)
            g_warning("cannot quit: %s", requested.error().c_str());
        return;
    // Three things must hold for m_url to be loaded instead: the committed page is a local one,
    // the policy has a retry_on_reload callback, and it agrees for that page. The callback is
    // checked before it is called. Otherwise the current page is reloaded, with or without the
    // cache.
    case ViewCommand::Reload:
    case ViewCommand::ReloadBypassingCache:
        // A local page is only loaded by the shell itself: the policy says whether reloading it means
        // trying the dashboard again.
        if (const auto shown = local_page_of_uri(m_committed_uri);
            shown && m_backend.page_policy().retry_on_reload &&
            m_backend.page_policy().retry_on_reload(*shown))
            webkit_web_view_load_uri(m_view, m_url.c_str());
        else if (command == ViewCommand::Reload)
            webkit_web_view_reload(m_view);
        else
            webkit_web_view_reload_bypass_cache(m_view);
        return;
    // The level is read back from the view each time, so no second copy can drift and every step
    // starts where the last one ended.
    case ViewCommand::ZoomIn:
    case ViewCommand::ZoomOut:
        webkit_web_view_set_zoom_level(m_view, next_zoom_level(webkit_web_view_get_zoom_level(m_view),
                                                               command == ViewCommand::ZoomIn ? 1 : -1));
        return;
    case ViewCommand::ZoomReset:
        webkit_web_view_set_zoom_level(m_view, 1.0);
        return;
    }
}

gboolean WebWindow::on_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Only Ctrl without Alt or Shift zooms; FALSE leaves other scrolling to the page.
    if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & (GDK_MOD1_MASK | GDK_SHIFT_MASK)) != 0)
        return FALSE;
    int steps = 0;
    if (event->direction == GDK_SCROLL_UP) {
        steps = 1;
    } else if (event->direction == GDK_SCROLL_DOWN) {
        steps = -1;
    } else if (event->direction == GDK_SCROLL_SMOOTH) {
        // Touchpads send fractions; a wheel notch is one unit.
        self->m_scroll_zoom -= event->delta_y;
        // Upward motion has a negative delta_y, hence the subtraction above. Truncating takes
        // whole steps in either direction and keeps the signed rest: three events of -0.4 add up
        // to 0.4, 0.8 and 1.2, so the third gives one step in and leaves about 0.2.
        steps = int(std::trunc(self->m_scroll_zoom));
        self->m_scroll_zoom -= steps;
    } else {
        return FALSE;
    }
    for (; steps > 0; --steps)
        self->run_view_command(ViewCommand::ZoomIn);
    for (; steps < 0; ++steps)
        self->run_view_command(ViewCommand::ZoomOut);
    // Also reached when no whole step is due yet, so the page does not scroll while a slow zoom
    // gesture adds up.
    return TRUE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const ShellConfig& config = self->m_backend.core()->config();
    const bool dev_build = config.dev_build;
    // A snapshot, since the loop removes and inserts entries. Replacements are not in it and so
    // are not judged themselves.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next)
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(node->data));
    for (auto* item : items) {
        switch (context_menu_fate(action_name(item), dev_build)) {
        case MenuEntryFate::Keep:
            break;
        case MenuEntryFate::Drop:
            webkit_context_menu_remove(menu, item);
            break;
        case MenuEntryFate::OpenByLinkRules: {
            const char* link = hit ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
            // Without a link address there is nothing to hand to the link rules, so the entry
            // goes.
            if (link == nullptr) {
                webkit_context_menu_remove(menu, item);
                break;
            }
            GSimpleAction* action = g_simple_action_new("varnok-open-link", G_VARIANT_TYPE_STRING);
            // The menu's action may outlive the window, so it holds a weak reference on the heap;
            // the closure's notifier deletes it when the handler goes. Locking it on activation
            // keeps the window alive during the call, or skips the call if the window has ended.
            auto weak = new std::weak_ptr<WebWindow>(self->weak_from_this());
            g_signal_connect_data(
                action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                    if (auto window = static_cast<std::weak_ptr<WebWindow>*>(data)->lock())
                        window->open_link_by_rules(g_variant_get_string(parameter, nullptr));
                }),
                weak, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WebWindow>*>(data); },
                GConnectFlags(0));
            const std::string label = item_label(item);
            WebKitContextMenuItem* replacement = webkit_context_menu_item_new_from_gaction(
                G_ACTION(action), label.empty() ? config.open_link_label.c_str() : label.c_str(),
                g_variant_new_string(link));
            // The new entry holds the action from here on; this gives up our own reference.
            g_object_unref(action);
            // Looked up now because earlier removals have shifted the positions. In Back, Open
            // Link, Copy the old entry is at 1; inserting there pushes it to 2, and removing it
            // leaves the replacement in its place.
            gint position = g_list_index(webkit_context_menu_get_items(menu), item);
            webkit_context_menu_insert(menu, replacement, position);
            webkit_context_menu_remove(menu, item);
            break;
        }
        }
    }
    // Must come before the count: a menu of nothing but separators is emptied here and then
    // suppressed, as TRUE tells WebKit not to show it.
    tidy_separators(menu);
    // Nothing left: no empty menu.
    return webkit_context_menu_get_n_items(menu) == 0;
}

void WebWindow::open_link_by_rules(const std::string& link) {
    // Without a registered policy service the link is not opened at all.
    auto* policy = m_backend.core()->shell().service<WebViewPolicy>();
    if (policy == nullptr || !m_view)
        return;
    Shell app = m_backend.core()->shell();
    // The policy judges the link against the page committed at the moment of activation, not when
    // the menu opened. Only an address it returns is loaded in this view; an empty result leaves
    // the view where it is.
    if (auto in_window = policy->open_link(app, link, m_committed_uri))
        webkit_web_view_load_uri(m_view, in_window->c_str());
}

} // namespace varnok::shell::gtk
