// The notice of a rollback, as the program tells it: to the first page listener of it, in whichever run
// the page listens, once; told only when a listener got it; forgotten by a newer version.

#include "driver.h"

#include "config/build_values.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

const std::string kListen = R"({"id":1,"call":"listen","args":{"event":"desktop-update-rolled-back"}})";

std::string record(const std::string& running, bool announced) {
    return "varnok-desktop rolled back 1\nfailed 9.9.9\nrunning " + running + "\nannounced " +
           (announced ? "yes" : "no") + "\n";
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(RollbackNotice, GoesToTheFirstListenerInWhicheverRunItListens) {
    DriverFixture driver;
    const auto file = driver.data_dir() / "update-rolled-back";
    const std::string version(varnok::config::build::version());
    std::filesystem::create_directories(driver.data_dir());
    { std::ofstream(file) << record(version, false); }

    // A run whose page does not listen tells nothing and keeps the notice.
    auto run = driver.run({R"({"id":0,"call":"listen","args":{"event":"something-else"}})"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"event")").empty());
    EXPECT_EQ(read_all(file), record(version, false));

    // The next run's page listens, twice: the first listener is told, once.
    run = driver.run({kListen, R"({"id":2,"call":"listen","args":{"event":"desktop-update-rolled-back"}})"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(lines_starting_with(run.lines, R"({"event")"),
              std::vector<std::string>{
                  R"({"event":"desktop-update-rolled-back","payload":{"failed":"9.9.9","running":")" +
                  version + R"("}})"});
    EXPECT_EQ(read_all(file), record(version, true));

    // Told: no later run tells it again.
    run = driver.run({kListen});
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"event")").empty());
}

TEST(RollbackNotice, ANewerVersionForgetsIt) {
    DriverFixture driver;
    const auto file = driver.data_dir() / "update-rolled-back";
    std::filesystem::create_directories(driver.data_dir());
    // A rollback that put back 0.0.1: this version came later, and the notice is no longer true.
    { std::ofstream(file) << record("0.0.1", false); }
    auto run = driver.run({kListen});
    EXPECT_TRUE(lines_starting_with(run.lines, R"({"event")").empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
