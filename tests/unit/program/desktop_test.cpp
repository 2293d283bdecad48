// The program on a desktop: what a close does without a tray host, the desktop's colour scheme and
// the spelling languages, on the in-memory shell.

#include "app/app.h"
#include "desktop.h"
#include "shell/headless/headless.h"

#include "files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace varnok {
namespace {

using shell::ColorScheme;
using shell::headless::HeadlessBackend;

// The answer is an optional bool so that "light" and "no preference" stay apart. Folding nullopt
// into false would force the light look on a desktop that never asked for it.
TEST(Desktop, DarkPreferenceFollowsTheDesktopsSchemeAndNoPreferenceLeavesTheToolkitsOwn) {
    EXPECT_EQ(prefer_dark_for(ColorScheme::PreferDark), true);
    EXPECT_EQ(prefer_dark_for(ColorScheme::PreferLight), false);
    EXPECT_EQ(prefer_dark_for(ColorScheme::NoPreference), std::nullopt);
}

// Order matters in the result: the user's own languages come first, and the two fixed ones are
// added behind them unless they are there already.
TEST(Desktop, SpellingLanguagesAreTheUsersThenPersianAndEnglish) {
    using List = std::vector<std::string>;
    // Take en_GB, en, C: en is dropped because a regional form of it is present, C names no
    // language, and fa_IR and en_US follow. In the last case sr_RS.UTF-8@latin is cut to sr_RS,
    // which then equals the second entry and appears once, and the empty entry is dropped.
    struct Case {
        const char* name;
        List user;
        List wanted;
    } cases[] = {
        {"no locale", {"C"}, {"fa_IR", "en_US"}},
        {"Persian locale: nothing twice, the bare language adds nothing",
         {"fa_IR", "fa", "C"},
         {"fa_IR", "en_US"}},
        {"German before the service's languages", {"de_DE", "de", "C"}, {"de_DE", "fa_IR", "en_US"}},
        {"British English keeps the American dictionary as well",
         {"en_GB", "en", "C"},
         {"en_GB", "fa_IR", "en_US"}},
        {"a bare language on its own stays", {"pt", "POSIX"}, {"pt", "fa_IR", "en_US"}},
        {"encodings and modifiers are no part of a name",
         {"sr_RS.UTF-8@latin", "sr_RS", ""},
         {"sr_RS", "fa_IR", "en_US"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spelling_languages_for(c.user), c.wanted) << c.name;
}

class DesktopRun : public ::testing::Test {
  protected:
    void SetUp() override {
        // With an empty path the data folder would be empty too and the instance folder would
        // become the root folder.
        ASSERT_FALSE(m_temp.path().empty());
        // Has to happen before run() starts the program, so that its data goes to the temporary
        // folder and not to the user's own.
        setenv("XDG_DATA_HOME", m_data.c_str(), 1);
    }

    // Runs the program with background running on (a first start) and drives it.
    void run(const std::function<void(HeadlessBackend&)>& prepare,
             const std::function<void(HeadlessBackend&)>& drive) {
        auto backend = std::make_shared<HeadlessBackend>();
        // Runs before the program starts, so what it sets on the backend already holds during
        // start-up.
        prepare(*backend);
        // The lambda refers to drive, a parameter of this function. That holds because varnok::run
        // returns before this function does.
        backend->set_driver([&](HeadlessBackend& running) {
            drive(running);
            // Lets work that the last step of drive queued finish before the program ends.
            running.run_until_idle();
        });
        RunOptions options;
        // A private folder keeps the test from meeting a copy of the program that is already
        // running.
        options.single_instance_dir = m_data + "/";
        EXPECT_EQ(varnok::run(backend, options).exit_code, 0);
    }

    test::TempFolder m_temp;
    // Members are initialised in the order they are declared, so m_temp has to stand above this
    // line.
    const std::string m_data = m_temp.path().string();
};

TEST_F(DesktopRun, WithoutATrayHostACloseMinimizesAndTheWaysBackBringItOut) {
    run([](HeadlessBackend& backend) { backend.set_tray_host(false); },
        [](HeadlessBackend& app) {
            auto window = app.window("main");
            ASSERT_TRUE(window);
            // The call returns true here and again further down where the window hides, so the
            // window's state has to show which of the two happened.
            EXPECT_TRUE(app.close_window("main")) << "the close goes ahead";
            app.run_until_idle();
            auto state = window->state();
            EXPECT_TRUE(state.minimized);
            EXPECT_TRUE(state.visible) << "the window stays in the dock, not hidden";
            EXPECT_TRUE(app.core()->find_window("main")) << "the window and its page live on";

            // A second launch brings it out of the dock and to the front.
            auto shell = app.shell();
            on_second_launch(shell, {}, "/");
            app.run_until_idle();
            auto requests = window->requests();
            // Guards the step back by four from the end. Only the tail is compared, which leaves
            // open what was requested earlier.
            ASSERT_GE(requests.size(), 4u);
            EXPECT_EQ(std::vector<std::string>(requests.end() - 4, requests.end()),
                      (std::vector<std::string>{"minimize", "unminimize", "show", "focus"}));
            EXPECT_FALSE(window->state().minimized);

            // A window the user minimized stays where the user put it.
            window->set_minimized(true);
            on_tray_menu_event(shell, "open");
            app.run_until_idle();
            // The same minimized state is handled in two ways: minimized by the close, the window
            // was brought out above, while here it stays minimized although the last request is
            // focus.
            EXPECT_TRUE(window->state().minimized);
            EXPECT_EQ(window->requests().back(), "focus");

            // Once a tray host appears, a close hides the window as before.
            app.set_tray_host(true);
            window->set_minimized(false);
            EXPECT_TRUE(app.close_window("main"));
            app.run_until_idle();
            EXPECT_EQ(window->requests().back(), "hide");
            EXPECT_FALSE(window->state().visible);
        });
}

TEST_F(DesktopRun, FollowsTheDesktopsColourSchemeAndSpellsInTheInstalledLanguages) {
    run(
        [](HeadlessBackend& backend) {
            // The first list is the user's and the second is what is installed. German is wanted
            // but not installed, so just fa_IR and en_US remain.
            backend.set_languages({"de_DE", "de", "C"}, {"fa_IR", "en_US"});
        },
        [](HeadlessBackend& app) {
            EXPECT_EQ(app.spelling_languages(), (std::vector<std::string>{"fa_IR", "en_US"}));
            EXPECT_EQ(app.prefer_dark(), std::nullopt) << "nothing changes before the desktop says anything";
            app.set_color_scheme(ColorScheme::PreferDark);
            EXPECT_EQ(app.prefer_dark(), true);
            app.set_color_scheme(ColorScheme::PreferLight);
            EXPECT_EQ(app.prefer_dark(), false);
            // Going back to no preference has to clear the earlier choice, not keep the last one.
            app.set_color_scheme(ColorScheme::NoPreference);
            EXPECT_EQ(app.prefer_dark(), std::nullopt);
        });
}

} // namespace
} // namespace varnok
