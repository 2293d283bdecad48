#pragma once

// Shared plumbing of the D-Bus test peers: JSON lines on standard output, commands as JSON lines on
// standard input, read in the peer's main loop.

#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

namespace varnok::test_peers {

using Json = nlohmann::ordered_json;

inline void emit_line(const Json& line) {
    std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline Json reply_ok(const Json& command, Json value = nullptr) {
    Json reply{{"reply", command.value("cmd", "")}, {"ok", true}, {"value", std::move(value)}};
    if (command.contains("seq"))
        reply["seq"] = command["seq"];
    return reply;
}

inline Json reply_error(const Json& command, const std::string& error) {
    Json reply{{"reply", command.value("cmd", "")}, {"ok", false}, {"error", error}};
    if (command.contains("seq"))
        reply["seq"] = command["seq"];
    return reply;
}

inline std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// Reads command lines from standard input in the default main context; the loop quits at the end of
// input, so a test ends a peer by closing its input.
class CommandReader {
  public:
    using Handler = std::function<Json(const Json& command)>;

    CommandReader(GMainLoop* loop, Handler handler) : m_loop(loop), m_handler(std::move(handler)) {
        GInputStream* input = g_unix_input_stream_new(0, FALSE);
        m_stream = g_data_input_stream_new(input);
        g_object_unref(input);
        read_next();
    }
    ~CommandReader() { g_object_unref(m_stream); }

  private:
    void read_next() {
        g_data_input_stream_read_line_async(m_stream, G_PRIORITY_DEFAULT, nullptr, &CommandReader::on_line,
                                            this);
    }

    static void on_line(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<CommandReader*>(data);
        gsize length = 0;
        gchar* line = g_data_input_stream_read_line_finish_utf8(self->m_stream, result, &length, nullptr);
        if (!line) {
            g_main_loop_quit(self->m_loop);
            return;
        }
        std::string text(line, length);
        g_free(line);
        if (!text.empty()) {
            Json command = Json::parse(text, nullptr, false);
            if (command.is_discarded() || !command.is_object())
                emit_line(Json{{"reply", nullptr}, {"ok", false}, {"error", "not a JSON object: " + text}});
            else
                emit_line(self->m_handler(command));
        }
        self->read_next();
    }

    GMainLoop* m_loop;
    Handler m_handler;
    GDataInputStream* m_stream;
};

} // namespace varnok::test_peers
