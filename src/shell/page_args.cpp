#include "shell/shell.h"

namespace varnok::shell {

namespace {

std::string escape_pointer_token(const std::string& token) {
    std::string out;
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

} // namespace

Json parse_page_args(std::string_view text, std::vector<std::pair<std::string, std::string>>* duplicates) {
    // Per open container: its JSON pointer, the keys seen so far (objects) or the next index (arrays).
    struct Frame {
        std::string pointer;
        bool is_object = false;
        std::vector<std::string> keys;
        size_t index = 0;
        std::string last_key;
    };
    std::vector<Frame> stack;
    auto child_pointer = [&]() -> std::string {
        if (stack.empty())
            return "";
        auto& top = stack.back();
        if (top.is_object)
            return top.pointer + "/" + escape_pointer_token(top.last_key);
        return top.pointer + "/" + std::to_string(top.index++);
    };
    auto note_value = [&] {
        if (!stack.empty() && !stack.back().is_object)
            ++stack.back().index;
    };
    Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            std::string pointer = child_pointer();
            if (!stack.empty() && !stack.back().is_object)
                --stack.back().index; // counted again when the container ends
            stack.push_back({pointer, event == Json::parse_event_t::object_start, {}, 0, {}});
            break;
        }
        case Json::parse_event_t::key: {
            auto& top = stack.back();
            top.last_key = parsed.get<std::string>();
            for (auto& key : top.keys)
                if (key == top.last_key && duplicates)
                    duplicates->emplace_back(top.pointer, top.last_key);
            top.keys.push_back(top.last_key);
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            stack.pop_back();
            note_value();
            break;
        case Json::parse_event_t::value:
            note_value();
            break;
        }
        return true;
    };
    return Json::parse(text.begin(), text.end(), callback);
}

} // namespace varnok::shell
