#include "shell/page_call.h"

#include <cstdint>
#include <utility>

namespace varnok::shell {

namespace {

void escape_pointer_token(std::string_view token, std::string& out) {
    for (char c : token) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
}

std::string too_large_text(size_t max_bytes) {
    return "larger than " + std::to_string(max_bytes) + " bytes";
}
std::string too_deep_text(size_t max_depth) {
    return "nested deeper than " + std::to_string(max_depth) + " levels";
}
std::string too_many_text(size_t max_values) {
    return "more than " + std::to_string(max_values) + " values";
}

// Builds the value as the text is read, with every bound checked on the way in: nothing grows past
// the bounds, and no step costs more than the text it reads. The library's own builder looks up each
// key of an ordered object by a linear search, which is quadratic in the number of members.
class BoundedBuilder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    BoundedBuilder(Json& root, const PageArgsLimits& limits,
                   std::vector<std::pair<std::string, std::string>>* duplicates)
        : m_root(root), m_limits(limits), m_duplicates(duplicates) {}

    const std::string& refusal() const { return m_refusal; }

    bool null() { return place(nullptr) != nullptr; }
    bool boolean(bool value) { return place(value) != nullptr; }
    bool number_integer(number_integer_t value) { return place(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return place(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return place(value) != nullptr; }
    bool string(string_t& value) { return place(std::move(value)) != nullptr; }
    bool binary(binary_t& value) { return place(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return open(Json::object(), true); }
    bool start_array(std::size_t) { return open(Json::array(), false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& key) {
        auto& top = m_stack.back();
        auto& members = static_cast<Json::object_t::Container&>(top.value->get_ref<Json::object_t&>());
        size_t index = top.keys.find(members, key);
        if (index == KeyIndex::kNone) {
            index = members.size();
            members.emplace_back(std::move(key), nullptr);
            top.keys.add(members, index);
        } else if (!top.keys.note_repeat(index)) {
            // Recorded once, however often the key comes again; the value given last stands.
            if (m_duplicates && !note_duplicate(members[index].first))
                return false;
        }
        top.member = index;
        top.slot = &members[index].second;
        return true;
    }

    // Malformed text throws the library's own parse error, as its parser does.
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    using Members = Json::object_t::Container;

    // The members of one object by key: a scan while the object is small, then an open-addressing
    // table of member positions, so that neither many members nor long keys cost more than linear time.
    class KeyIndex {
      public:
        static constexpr size_t kNone = SIZE_MAX;

        size_t find(const Members& members, std::string_view key) const {
            if (m_table.empty()) {
                for (size_t i = 0; i < members.size(); ++i)
                    if (members[i].first == key)
                        return i;
                return kNone;
            }
            m_hash = hash(key); // kept for the add that follows a miss
            for (size_t slot = m_hash & (m_table.size() - 1);; slot = (slot + 1) & (m_table.size() - 1)) {
                size_t index = m_table[slot];
                if (index == kNone)
                    return kNone;
                if (members[index].first == key)
                    return index;
            }
        }

        void add(const Members& members, size_t index) {
            if (m_table.empty() && members.size() <= kScanned)
                return;
            if ((members.size()) * 2 > m_table.size()) {
                m_table.assign(std::max<size_t>(64, m_table.size() * 2), kNone);
                for (size_t i = 0; i < members.size(); ++i)
                    insert(hash(members[i].first), i);
            } else {
                insert(m_hash, index);
            }
        }

        // True when the member was already given twice (and so already recorded).
        bool note_repeat(size_t index) {
            if (m_repeated.size() <= index)
                m_repeated.resize(index + 1, false);
            bool repeated = m_repeated[index];
            m_repeated[index] = true;
            return repeated;
        }

      private:
        static constexpr size_t kScanned = 8;
        static size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
        void insert(size_t key_hash, size_t index) {
            size_t slot = key_hash & (m_table.size() - 1);
            while (m_table[slot] != kNone)
                slot = (slot + 1) & (m_table.size() - 1);
            m_table[slot] = index;
        }
        std::vector<size_t> m_table;
        std::vector<bool> m_repeated;
        mutable size_t m_hash = 0;
    };

    struct Frame {
        Json* value = nullptr;
        bool is_object = false;
        KeyIndex keys;
        size_t member = 0;                  // the member being read (objects)
        Json* slot = nullptr;               // where its value goes (objects)
        std::optional<std::string> pointer; // this container's JSON pointer, once asked for
    };

    bool refuse(std::string text) {
        m_refusal = std::move(text);
        return false;
    }

    // Puts the value where the text has it; nullptr when a bound refuses it.
    Json* place(Json value) {
        if (++m_values > m_limits.max_values) {
            refuse(too_many_text(m_limits.max_values));
            return nullptr;
        }
        if (m_stack.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        auto& top = m_stack.back();
        if (top.is_object) {
            *top.slot = std::move(value);
            return top.slot;
        }
        auto& items = top.value->get_ref<Json::array_t&>();
        items.push_back(std::move(value));
        return &items.back();
    }

    bool open(Json empty, bool is_object) {
        if (m_stack.size() >= m_limits.max_depth)
            return refuse(too_deep_text(m_limits.max_depth));
        Json* value = place(std::move(empty));
        if (!value)
            return false;
        m_stack.push_back(Frame{value, is_object, {}, 0, nullptr, std::nullopt});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    // The pointer of the innermost object, built once and only when a duplicate needs it.
    const std::string& top_pointer() {
        auto& top = m_stack.back();
        if (!top.pointer) {
            std::string pointer;
            for (size_t i = 0; i + 1 < m_stack.size(); ++i) {
                pointer += '/';
                const auto& frame = m_stack[i];
                if (frame.is_object)
                    escape_pointer_token(static_cast<const Members&>(
                                             frame.value->get_ref<const Json::object_t&>())[frame.member]
                                             .first,
                                         pointer);
                else
                    pointer += std::to_string(frame.value->size() - 1);
            }
            m_recorded += pointer.size();
            top.pointer = std::move(pointer);
        }
        return *top.pointer;
    }

    // The records are bounded as the text is: long keys under a deep path must not multiply.
    bool note_duplicate(const std::string& key) {
        const std::string& pointer = top_pointer();
        m_recorded += pointer.size() + key.size();
        if (m_recorded > m_limits.max_bytes)
            return refuse("too many duplicate members");
        m_duplicates->emplace_back(pointer, key);
        return true;
    }

    Json& m_root;
    const PageArgsLimits& m_limits;
    std::vector<std::pair<std::string, std::string>>* m_duplicates;
    std::vector<Frame> m_stack;
    size_t m_values = 0;
    size_t m_recorded = 0;
    std::string m_refusal;
};

} // namespace

Json parse_page_args(std::string_view text, std::vector<std::pair<std::string, std::string>>* duplicates,
                     const PageArgsLimits& limits) {
    if (text.size() > limits.max_bytes)
        throw PageArgsError(too_large_text(limits.max_bytes));
    Json root;
    BoundedBuilder builder(root, limits, duplicates);
    if (!Json::sax_parse(text.begin(), text.end(), &builder) && !builder.refusal().empty())
        throw PageArgsError(builder.refusal());
    return root;
}

std::optional<std::string> page_value_refusal(const Json& value, const PageArgsLimits& limits) {
    // Walked with a stack of its own: the value may be deeper than the thread's stack allows.
    struct Level {
        const Json* container;
        size_t next;
    };
    std::vector<Level> stack;
    size_t values = 1;
    size_t bytes = 0;
    auto visit = [&](const Json& item) -> std::optional<std::string> {
        if (item.is_string())
            bytes += item.get_ref<const std::string&>().size() + 2;
        else if (item.is_structured())
            bytes += 2;
        else
            bytes += 5;
        if (bytes > limits.max_bytes)
            return too_large_text(limits.max_bytes);
        if (item.is_structured() && stack.size() >= limits.max_depth)
            return too_deep_text(limits.max_depth);
        if (item.is_structured() && !item.empty())
            stack.push_back({&item, 0});
        return std::nullopt;
    };
    if (auto refusal = visit(value))
        return refusal;
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.next == level.container->size()) {
            stack.pop_back();
            continue;
        }
        if (++values > limits.max_values)
            return too_many_text(limits.max_values);
        const Json* item;
        if (level.container->is_object()) {
            // By position in the members, not by the JSON iterator, which steps one at a time.
            const auto& members = static_cast<const Json::object_t::Container&>(
                level.container->get_ref<const Json::object_t&>());
            bytes += members[level.next].first.size() + 3;
            item = &members[level.next].second;
        } else {
            item = &(*level.container)[level.next];
        }
        ++level.next;
        if (auto refusal = visit(*item))
            return refusal;
    }
    return std::nullopt;
}

} // namespace varnok::shell
