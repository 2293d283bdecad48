// What a page sends: arguments decoded within bounds, duplicates noted once, and values of any depth
// checked without recursion.

#include "app/app.h"
#include "shell/headless/headless.h"

#include <gtest/gtest.h>

namespace varnok::shell {
namespace {

using Duplicates = std::vector<std::pair<std::string, std::string>>;

// Reserving the full size first avoids repeated reallocation for the large inputs below.
std::string repeat(std::string_view part, size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// A depth of 3 gives "[[[]]]". The innermost array is empty, so the text holds exactly as many
// values as levels.
std::string nested_arrays(size_t depth) {
    return repeat("[", depth) + repeat("]", depth);
}

// A value `depth` arrays deep, built without the parser.
Json deep_value(size_t depth) {
    // The root is already the first level, so the loop adds depth - 1 more.
    Json root = Json::array();
    Json* inner = &root;
    for (size_t i = 1; i < depth; ++i) {
        // Each array gets a single child, and later additions go into that child, so the pointer
        // to it stays valid.
        inner->push_back(Json::array());
        inner = &inner->back();
    }
    return root;
}

// Turns the outcome into text that a table can compare. Only a refusal by the bounds is caught; a
// parser error passes through and fails the test.
std::string refusal_of(std::string_view text) {
    try {
        parse_page_args(text, nullptr);
    } catch (const PageArgsError& error) {
        return error.what();
    }
    return "accepted";
}

TEST(PageArgs, BoundsRefuseWhatNoPageNeeds) {
    // 10,000 members and the object around them make 10,001 values, one too many. Repeating a
    // single key does not lower the count.
    const std::string members = "{" + repeat(R"("k":1,)", 9'999) + R"("k":1})";
    // Containers count as values: 9,999 zeros and their array make exactly 10,000. An object
    // around 128 arrays makes 129 levels. The two quotes count towards the size, so 1,048,574
    // letters fill the bound of 1,048,576 bytes. The 40,000 arrays break the value bound as well,
    // but the depth is what gets reported.
    struct Case {
        const char* name;
        std::string text;
        std::string refusal;
    } cases[] = {
        {"40,000 nested arrays", nested_arrays(40'000), "nested deeper than 128 levels"},
        {"one level too deep", nested_arrays(129), "nested deeper than 128 levels"},
        {"deepest allowed", nested_arrays(128), "accepted"},
        {"deep inside an object", R"({"a":)" + nested_arrays(128) + "}", "nested deeper than 128 levels"},
        {"most values allowed", "[" + repeat("0,", 9'998) + "0]", "accepted"},
        {"one value too many", "[" + repeat("0,", 9'999) + "0]", "more than 10000 values"},
        {"members count as values", members, "more than 10000 values"},
        {"largest text allowed", '"' + std::string((1 << 20) - 2, 'x') + '"', "accepted"},
        {"one byte too large", '"' + std::string((1 << 20) - 1, 'x') + '"', "larger than 1048576 bytes"},
    };
    for (auto& c : cases)
        EXPECT_EQ(refusal_of(c.text), c.refusal) << c.name;
}

TEST(PageArgs, DuplicatesAreNotedOnceInLinearTimeAndTheLastValueStands) {
    // 8,000 copies of one key: the old decoder compared each with every earlier one and noted each match.
    Duplicates duplicates;
    // The first member is written outside the loop because it has no comma before it. The 8,000
    // titles and two objects stay below 10,000 values, so the bounds do not interfere.
    std::string text = R"({"request":{"title":"t0")";
    for (int i = 1; i < 8'000; ++i)
        text += R"(,"title":"t)" + std::to_string(i) + '"';
    text += "}}";
    Json args = parse_page_args(text, &duplicates);
    // An entry pairs the pointer to the object with the repeated key.
    EXPECT_EQ(duplicates, (Duplicates{{"/request", "title"}}));
    EXPECT_EQ(args, Json::parse(R"({"request":{"title":"t7999"}})"));

    // Many distinct members in one object, in their order.
    std::string wide = "{";
    for (int i = 0; i < 9'000; ++i)
        wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    wide += "}";
    Json parsed = parse_page_args(wide, &duplicates);
    ASSERT_EQ(parsed.size(), 9'000u);
    // Sorted keys would put "999" last; finding 8,999 there shows that the order of the text is
    // kept.
    EXPECT_EQ(parsed.begin().key(), "0");
    EXPECT_EQ(parsed.back(), 8'999);

    // Pointers escape their tokens and count array positions; the first place of a key is kept.
    duplicates.clear();
    args = parse_page_args(R"({"a/b":[0,{"x~":1,"y":2,"x~":3,"y":4,"x~":5}],"c":1,"c":2})", &duplicates);
    // In the pointer, "/" inside "a/b" is written "~1", and the 1 after it is the array position.
    // The key itself is not escaped: "x~" stays as it is. An empty pointer means the outermost
    // object.
    EXPECT_EQ(duplicates, (Duplicates{{"/a~1b/1", "x~"}, {"/a~1b/1", "y"}, {"", "c"}}));
    EXPECT_EQ(args.dump(), R"({"a/b":[0,{"x~":5,"y":4}],"c":2})");
}

TEST(PageArgs, MalformedTextIsTheParsersOwnError) {
    // Naming the exact type matters: a PageArgsError here would fail the test.
    for (const char* text : {"", "{", R"({"a":1}x)", "[1,]", R"({"a" 1})"})
        EXPECT_THROW(parse_page_args(text, nullptr), Json::parse_error) << text;
    EXPECT_EQ(parse_page_args("  null ", nullptr), Json());
    EXPECT_EQ(parse_page_args(R"("\u0041")", nullptr), "A");
}

TEST(PageArgs, BuiltValuesAreCheckedWithoutRecursion) {
    // The value is built in memory, so the parser's checks cannot have stopped it earlier.
    EXPECT_EQ(page_value_refusal(deep_value(100'000)), "nested deeper than 128 levels");
    EXPECT_EQ(page_value_refusal(deep_value(129)), "nested deeper than 128 levels");
    EXPECT_EQ(page_value_refusal(deep_value(128)), std::nullopt);
    // The letters alone equal the bound exactly, so the refusal shows that more than the bare
    // characters is counted.
    EXPECT_EQ(page_value_refusal(Json(std::string(1 << 20, 'x'))), "larger than 1048576 bytes");
    Json many = Json::array();
    // 10,000 numbers and the array itself make 10,001 values; erasing one number below brings the
    // total to the bound.
    for (int i = 0; i < 10'000; ++i)
        many.push_back(i);
    EXPECT_EQ(page_value_refusal(many), "more than 10000 values");
    many.erase(many.size() - 1);
    EXPECT_EQ(page_value_refusal(many), std::nullopt);
    // The array was just accepted with 10,000 values, and the object around it adds one more.
    EXPECT_EQ(page_value_refusal(Json{{"k", many}}), "more than 10000 values") << "members count as values";
}

// Events a page or the program emits carry the same bounds: a payload too deep to copy or serialize
// safely is refused before either happens, and nothing reaches a page.
TEST(PageArgs, DeepEventPayloadsAreRefused) {
    std::vector<Json> lines;
    // The sink keeps only event lines, so window and tray requests do not disturb the count at the
    // end.
    auto backend = std::make_shared<headless::HeadlessBackend>([&](const Json& line) {
        if (line.contains("event"))
            lines.push_back(line);
    });
    Builder builder(backend);
    auto app = varnok::build_shell(builder, config::build_config());
    ASSERT_TRUE(app.ok()) << app.error();
    backend->set_driver([&](headless::HeadlessBackend& b) {
        auto handle = b.shell();
        // A refused payload comes back as an error and the loop carries on. The same bound is
        // checked for an event to everyone and for one aimed at a window.
        auto emitted = handle.emit("deep", deep_value(100'000));
        EXPECT_EQ(emitted.error(), "invalid payload for event `deep`: nested deeper than 128 levels");
        auto targeted = b.core()->emit_to("main", "deep", deep_value(100'000));
        EXPECT_EQ(targeted.error(), "invalid payload for event `deep`: nested deeper than 128 levels");
        // 128 levels is the deepest payload accepted, so this event has to get through after the
        // two refusals.
        EXPECT_TRUE(handle.emit("fine", deep_value(128)));
        b.run_until_idle();
        (void)handle.request_exit(0);
    });
    app->run([](Shell&, const RunEvent&) {});
    // One line in total means that neither refused event left a trace in the output.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "fine");
}

} // namespace
} // namespace varnok::shell
