// The addresses a launch carries, and the command line a restart uses: the launch's own options, never
// the addresses it was opened with.

#include "shell/launch_args.h"

#include <gtest/gtest.h>

namespace varnok::shell {
namespace {

using Args = std::vector<std::string>;

TEST(LaunchArgs, AddressesAreWhatIsNoOptionAndAllAfterTheEnd) {
    EXPECT_EQ(launch_addresses({}), Args{});
    EXPECT_EQ(launch_addresses({"--gapplication-service"}), Args{});
    EXPECT_EQ(launch_addresses({"--gapplication-service", "varnok://a", "-x", "https://b/"}),
              (Args{"varnok://a", "https://b/"}));
    EXPECT_EQ(launch_addresses({"--", "--not-an-option", "--"}), (Args{"--not-an-option", "--"}));
}

TEST(LaunchArgs, ARestartKeepsTheOptionsAndDropsTheDeliveredAddresses) {
    struct Case {
        const char* what;
        Args original, left_by_toolkit, restart;
    };
    const Case cases[] = {
        {"no arguments", {}, {}, {}},
        {"options only", {"--gapplication-service"}, {"--gapplication-service"}, {"--gapplication-service"}},
        {"addresses after an option",
         {"--gapplication-service", "varnok://item/7", "https://varnok.net/pishkhan"},
         {"--gapplication-service", "varnok://item/7", "https://varnok.net/pishkhan"},
         {"--gapplication-service"}},
        // The toolkit took `--display :1`; its value looks like an address but is none.
        {"a toolkit option's value stays",
         {"--display", ":1", "varnok://x"},
         {"varnok://x"},
         {"--display", ":1"}},
        {"the same text as a toolkit value and as an address",
         {"--display", "x", "x"},
         {"x"},
         {"--display", "x"}},
        {"addresses after the end of options",
         {"-v", "--", "--odd", "varnok://y"},
         {"-v", "--", "--odd", "varnok://y"},
         {"-v"}},
        {"an end of options with nothing after it",
         {
             "--",
         },
         {"--"},
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(restart_arguments(c.original, launch_addresses(c.left_by_toolkit)), c.restart) << c.what;
    }
}

} // namespace
} // namespace varnok::shell
