#include "shell/gtk/pending_reply.h"

namespace varnok::shell::gtk {

namespace {

// Written straight into one text: no envelope object holding a copy of the value.
std::string reply_text(bool ok, const Json& value) {
    std::string text = ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":";
    text += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    text += '}';
    return text;
}

// The web view's answer channel for one call. It may be answered from any thread; WebKit is
// touched on the main thread only, and the references taken here keep the answer harmless after the
// page navigated away or the view is gone.
class PendingReply {
  public:
    PendingReply(std::weak_ptr<GtkBackend> backend, WebKitScriptMessageReply* reply, JSCContext* context,
                 std::string command)
        : m_backend(std::move(backend)), m_reply(webkit_script_message_reply_ref(reply)),
          m_context(JSC_CONTEXT(g_object_ref(context))), m_command(std::move(command)) {}

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        // The refusal text is built only for a call that went unanswered.
        auto finish = [reply = m_reply, context = m_context, answered = m_answered,
                       text = m_answered ? std::string()
                                         : reply_text(false, "Command " + m_command + " was not answered")] {
            if (!answered)
                send_text(reply, context, text);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        auto backend = m_backend.lock();
        auto core = backend ? backend->core() : nullptr;
        if (!core)
            return; // the process is ending; the references go with it
        core->on_main(finish);
    }

    // Main thread.
    void send(const std::string& text) {
        if (m_answered)
            return;
        m_answered = true;
        send_text(m_reply, m_context, text);
    }

    std::shared_ptr<GtkBackend> backend() const { return m_backend.lock(); }

  private:
    static void send_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    std::weak_ptr<GtkBackend> m_backend;
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::string m_command;
    bool m_answered = false;
};

} // namespace

Reply make_page_reply(std::weak_ptr<GtkBackend> backend, WebKitScriptMessageReply* reply, JSCContext* context,
                      std::string command) {
    // The Reply holds the only reference: the call is refused as unanswered once its last copy goes.
    auto pending = std::make_shared<PendingReply>(std::move(backend), reply, context, std::move(command));
    return Reply([pending = std::move(pending)](bool ok, const Json& value) {
        auto text = reply_text(ok, value);
        auto backend = pending->backend();
        auto core = backend ? backend->core() : nullptr;
        if (!core)
            return;
        core->on_main([pending, text = std::move(text)] { pending->send(text); });
    });
}

} // namespace varnok::shell::gtk
