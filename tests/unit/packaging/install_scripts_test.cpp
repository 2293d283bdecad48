// The release archive's install and uninstall scripts, run by /bin/sh on a stand-in bundle with a
// private home: what install writes outside the bundle, that uninstall removes exactly that, and the
// refusals that change nothing.

#include "files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using varnok::test::read_file;
using varnok::test::snapshot;
using varnok::test::write_file;

const fs::path kScripts = VARNOK_PACKAGING_DIR;
const std::string kEntry = "net.varnok.desktop.desktop";
const std::string kMetainfo = "net.varnok.desktop.metainfo.xml";

struct Ran {
    int code = -1;
    std::string output; // standard output and error
};

// Run as `uid` (and its own group number) when given: needs root.
Ran run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int uid = -1) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        // The scripts trap these signals; a disposition inherited from the test runner must not hide
        // them. A script that ends by SIGQUIT leaves no core file behind.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            signal(s, SIG_DFL);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                         setuid(static_cast<uid_t>(uid)) != 0))
            _exit(126);
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    Ran result;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class InstallScripts : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_root.empty());
        m_home = m_root / "home";
        fs::create_directories(m_home);
        // Someone's own things, which install must leave alone, and the program's user data.
        write_file(m_home / ".local" / "share" / "other" / "notes.txt", "mine");
        write_file(m_home / ".local" / "share" / "net.varnok.desktop" / "settings.json", "{}");
        write_file(m_home / ".cache" / "net.varnok.desktop" / "web" / "cache", "c");
        m_env = {{"HOME", m_home.string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
        m_bundle = make_bundle(m_root / "download" / "varnok-desktop", "old", true);
    }

    fs::path make_bundle(const fs::path& bundle, const std::string& version, bool service) {
        write_file(bundle / "bin" / "varnok-desktop", "#!/bin/sh\necho " + version + "\n", fs::perms(0755));
        write_file(bundle / "share" / "varnok-desktop" / "bundle", "varnok-desktop bundle 1\n");
        write_file(bundle / "share" / "applications" / kEntry,
                   "[Desktop Entry]\nType=Application\nName=Varnok\nExec=varnok-desktop "
                   "%U\nIcon=net.varnok.desktop\n"
                   "TryExec=varnok-desktop\nActions=window;\n\n[Desktop Action "
                   "window]\nName=Window\nExec=varnok-desktop\n");
        for (const char* size : {"32x32", "128x128"})
            write_file(bundle / "share" / "icons" / "hicolor" / size / "apps" / "net.varnok.desktop.png",
                       size);
        write_file(bundle / "share" / "metainfo" / kMetainfo, "<component>" + version + "</component>\n");
        if (service)
            write_file(
                bundle / "share" / "dbus-1" / "services" / "net.varnok.desktop.service",
                "[D-BUS Service]\nName=net.varnok.desktop\nExec=varnok-desktop --gapplication-service\n");
        for (const char* script : {"install", "uninstall"})
            fs::copy_file(kScripts / script, bundle / script, fs::copy_options::overwrite_existing);
        return bundle;
    }

    Ran script(const fs::path& bundle, const std::string& name, std::vector<std::string> args = {},
               int uid = -1) {
        args.insert(args.begin(), {"/bin/sh", (bundle / name).string()});
        return run(args, m_env, uid);
    }

    // The working folders an interrupted run leaves beside the default install.
    std::vector<std::string> stale_entries() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(m_home / ".local" / "share")) {
            std::string name = e.path().filename().string();
            if (name.starts_with(".varnok-desktop.install.") ||
                name.starts_with(".varnok-desktop.uninstall."))
                found.push_back(name);
        }
        return found;
    }

    fs::path data_home() const {
        auto it = m_env.find("XDG_DATA_HOME");
        return it == m_env.end() ? m_home / ".local" / "share" : fs::path(it->second);
    }

    varnok::test::TempFolder m_temp;
    const fs::path m_root = m_temp.path();
    fs::path m_home, m_bundle;
    std::map<std::string, std::string> m_env;
};

// Where the copy goes, with the absolute paths the written files must carry; then uninstall leaves
// the home exactly as it was, the user's data included, and removes that too when asked.
TEST_F(InstallScripts, InstallWritesAbsolutePathsAndUninstallRemovesExactlyThat) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string folder;     // the installed bundle, relative to the test's folder
        std::string entry_exec; // the entry's Exec value, with the test's folder as @
        std::string service_exec;
        const char* data_home = nullptr; // XDG_DATA_HOME, relative to the test's folder
        bool service = true;
    };
    std::vector<Case> cases = {
        {"default folder",
         {},
         "home/.local/share/varnok-desktop",
         R"("@/home/.local/share/varnok-desktop/bin/varnok-desktop" %U)",
         R"("@/home/.local/share/varnok-desktop/bin/varnok-desktop" --gapplication-service)"},
        // The service file's Exec as the D-Bus daemon reads it: only backslash and " escaped, then every
        // backslash doubled by the file format.
        {"a folder with spaces, quotes, a backslash, dollar and backtick",
         {"--prefix", "@/my apps/\"v\" $x `y` a\\b"},
         "my apps/\"v\" $x `y` a\\b",
         R"("@/my apps/\\"v\\" \\$x \\`y\\` a\\\\b/bin/varnok-desktop" %U)",
         R"("@/my apps/\\"v\\" $x `y` a\\\\b/bin/varnok-desktop" --gapplication-service)"},
        {"relative --prefix= form",
         {"--prefix=apps/varnok"},
         "download/apps/varnok",
         R"("@/download/apps/varnok/bin/varnok-desktop" %U)",
         "",
         nullptr,
         false},
        {"another data home, no service file",
         {},
         "xdg/data/varnok-desktop",
         R"("@/xdg/data/varnok-desktop/bin/varnok-desktop" %U)",
         "",
         "xdg/data",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_bundle);
        make_bundle(m_bundle, "old", c.service);
        if (c.data_home)
            m_env["XDG_DATA_HOME"] = (m_root / c.data_home).string();
        else
            m_env.erase("XDG_DATA_HOME");
        auto at = [&](std::string text) {
            for (auto p = text.find('@'); p != std::string::npos;
                 p = text.find('@', p + m_root.string().size()))
                text.replace(p, 1, m_root.string());
            return text;
        };
        const auto before = snapshot(m_root);
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(at(a));
        // Relative folders are taken from where the script runs.
        std::string cd = "cd '" + (m_root / "download").string() + "' && exec \"$@\"";
        args.insert(args.begin(), {"/bin/sh", "-c", cd, "sh", "/bin/sh", (m_bundle / "install").string()});
        auto installed = run(args, m_env);
        ASSERT_EQ(installed.code, 0) << installed.output;

        fs::path copy = m_root / c.folder;
        EXPECT_EQ(run({(m_home / ".local" / "bin" / "varnok-desktop").string()}, m_env).output, "old\n");
        EXPECT_EQ(fs::read_symlink(m_home / ".local" / "bin" / "varnok-desktop"),
                  copy / "bin" / "varnok-desktop");
        std::string entry = read_file(data_home() / "applications" / kEntry);
        EXPECT_NE(entry.find("\nExec=" + at(c.entry_exec) + "\n"), std::string::npos) << entry;
        std::string try_exec = (copy / "bin" / "varnok-desktop").string();
        for (auto p = try_exec.find('\\'); p != std::string::npos; p = try_exec.find('\\', p + 2))
            try_exec.insert(p, 1, '\\');
        EXPECT_NE(entry.find("\nTryExec=" + try_exec + "\n"), std::string::npos) << entry;
        // The action's Exec too, without arguments.
        EXPECT_NE(entry.find("[Desktop Action window]\nName=Window\nExec=\""), std::string::npos) << entry;
        if (!c.service_exec.empty())
            EXPECT_EQ(read_file(data_home() / "dbus-1" / "services" / "net.varnok.desktop.service"),
                      "[D-BUS Service]\nName=net.varnok.desktop\nExec=" + at(c.service_exec) + "\n");
        else
            EXPECT_FALSE(fs::exists(data_home() / "dbus-1"));
        for (const char* size : {"32x32", "128x128"})
            EXPECT_EQ(read_file(data_home() / "icons" / "hicolor" / size / "apps" / "net.varnok.desktop.png"),
                      size);
        EXPECT_EQ(read_file(data_home() / "metainfo" / kMetainfo), "<component>old</component>\n");
        if (!system("command -v desktop-file-validate >/dev/null 2>&1")) {
            auto valid = run(
                {"/usr/bin/desktop-file-validate", (data_home() / "applications" / kEntry).string()}, m_env);
            EXPECT_EQ(valid.code, 0) << valid.output;
        }

        auto removed = script(copy, "uninstall");
        ASSERT_EQ(removed.code, 0) << removed.output;
        EXPECT_EQ(snapshot(m_root), before);
    }

    m_env.erase("XDG_DATA_HOME");
    ASSERT_EQ(script(m_bundle, "install").code, 0);
    auto removed =
        script(m_home / ".local" / "share" / "varnok-desktop", "uninstall", {"--remove-user-data"});
    ASSERT_EQ(removed.code, 0) << removed.output;
    EXPECT_FALSE(fs::exists(m_home / ".local" / "share" / "net.varnok.desktop"));
    EXPECT_FALSE(fs::exists(m_home / ".cache" / "net.varnok.desktop"));
    EXPECT_EQ(read_file(m_home / ".local" / "share" / "other" / "notes.txt"), "mine");
}

// A second install replaces the first (program, entry and record), also when run from the installed
// copy itself; what the first wrote and the second does not is gone, and one uninstall cleans up all.
TEST_F(InstallScripts, InstallingAgainReplacesThePreviousInstall) {
    const auto before = snapshot(m_root);
    ASSERT_EQ(script(m_bundle, "install").code, 0);
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    write_file(copy / "share" / "varnok-desktop" / "left-by-the-old-version", "x");

    fs::path newer = make_bundle(m_root / "newer" / "varnok-desktop", "new", false);
    auto again = script(newer, "install");
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_EQ(run({(m_home / ".local" / "bin" / "varnok-desktop").string()}, m_env).output, "new\n");
    EXPECT_FALSE(fs::exists(copy / "share" / "varnok-desktop" / "left-by-the-old-version"));
    EXPECT_FALSE(fs::exists(data_home() / "dbus-1" / "services" / "net.varnok.desktop.service"));
    auto from_itself = script(copy, "install");
    ASSERT_EQ(from_itself.code, 0) << from_itself.output;
    EXPECT_TRUE(fs::exists(data_home() / "applications" / kEntry));

    // A file changed since is someone's: it stays, and uninstall says so.
    write_file(data_home() / "icons" / "hicolor" / "32x32" / "apps" / "net.varnok.desktop.png", "edited");
    auto removed = script(copy, "uninstall");
    ASSERT_EQ(removed.code, 0) << removed.output;
    EXPECT_NE(removed.output.find("net.varnok.desktop.png (changed since it was installed)"),
              std::string::npos)
        << removed.output;
    fs::remove_all(data_home() / "icons");
    fs::remove_all(m_root / "newer");
    EXPECT_EQ(snapshot(m_root), before);
}

// Bad arguments and folders that are not the scripts' to use: a clear error, and nothing changes.
TEST_F(InstallScripts, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string script;
        std::vector<std::string> args;
        int code;
        std::string error; // with the test's folder as @
    };
    std::vector<Case> cases = {
        {"unknown argument", {}, "install", {"--force"}, 2, "install: unknown argument: --force"},
        {"prefix without folder", {}, "install", {"--prefix"}, 2, "install: --prefix needs a folder"},
        {"empty prefix", {}, "install", {"--prefix="}, 2, "install: --prefix needs a folder"},
        {"a folder with someone's files",
         [&] { write_file(m_root / "full" / "thesis.txt", "t"); },
         "install",
         {"--prefix", "@/full"},
         1,
         "install: @/full is not empty and holds no previous install"},
        {"the system package's copy",
         [&] {
             make_bundle(m_root / "opt" / "varnok-desktop", "packaged", false);
             write_file(m_root / "opt" / "varnok-desktop" / "share" / "varnok-desktop" / "package-managed",
                        "");
         },
         "install",
         {"--prefix", "@/opt/varnok-desktop"},
         1,
         "install: @/opt/varnok-desktop is the system package's copy"},
        {"a file",
         [&] { write_file(m_root / "file", "f"); },
         "install",
         {"--prefix", "@/file"},
         1,
         "install: @/file exists and is not a folder"},
        {"the home folder", {}, "install", {"--prefix", "@/home"}, 1, "install: @/home is a shared folder"},
        {"a percent sign",
         {},
         "install",
         {"--prefix", "@/100%"},
         1,
         "install: a folder name with % is not supported"},
        // Another program's prefix that merely holds the marker is no previous install.
        {"a prefix that holds the marker and more",
         [&] {
             make_bundle(m_root / "prefix", "other", false);
             write_file(m_root / "prefix" / "bin" / "python3", "someone's", fs::perms(0755));
             write_file(m_root / "prefix" / "share" / "doc" / "notes", "someone's");
         },
         "install",
         {"--prefix", "@/prefix"},
         1,
         "install: @/prefix is not empty and holds no previous install"},
        {"inside the bundle",
         {},
         "install",
         {"--prefix", "@/download/varnok-desktop/x"},
         1,
         "install: cannot install into the bundle itself"},
        {"the link's place holds a file",
         [&] { write_file(m_home / ".local" / "bin" / "varnok-desktop", "someone's", fs::perms(0755)); },
         "install",
         {},
         1,
         "install: @/home/.local/bin/varnok-desktop exists and is not a link"},
        {"uninstall's unknown argument", {}, "uninstall", {"--all"}, 2, "uninstall: unknown argument: --all"},
        {"uninstall of a copy install never wrote",
         {},
         "uninstall",
         {},
         1,
         "uninstall: @/download/varnok-desktop was not installed by its install script"},
        {"uninstall of a bundle that holds more",
         [&] {
             write_file(m_bundle / "share" / "varnok-desktop" / "installed",
                        "varnok-desktop install record 1\n");
             write_file(m_bundle / "share" / "doc" / "notes", "someone's");
         },
         "uninstall",
         {},
         1,
         "uninstall: @/download/varnok-desktop is not a bundle of varnok-desktop, or it holds more"},
        {"uninstall of a package's copy",
         [&] { write_file(m_bundle / "share" / "varnok-desktop" / "package-managed", ""); },
         "uninstall",
         {},
         1,
         "uninstall: this copy was installed by the system's package manager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.prepare)
            c.prepare();
        auto at = [&](std::string text) {
            if (auto p = text.find('@'); p != std::string::npos)
                text.replace(p, 1, m_root.string());
            return text;
        };
        std::vector<std::string> args;
        for (const auto& a : c.args)
            args.push_back(at(a));
        const auto before = snapshot(m_root);
        auto result = script(m_bundle, c.script, args);
        EXPECT_EQ(result.code, c.code) << result.output;
        EXPECT_EQ(result.output.rfind(at(c.error), 0), 0u) << result.output;
        EXPECT_EQ(snapshot(m_root), before);
        // What a case prepared goes, so the next one meets the usual home.
        fs::remove(m_home / ".local" / "bin" / "varnok-desktop");
        fs::remove(m_bundle / "share" / "varnok-desktop" / "package-managed");
        fs::remove(m_bundle / "share" / "varnok-desktop" / "installed");
        fs::remove_all(m_bundle / "share" / "doc");
    }
}

// The service file as written activates the program through a real D-Bus daemon, also from a folder
// whose name holds a quote, a dollar sign and a backtick.
TEST_F(InstallScripts, TheServiceFileActivatesThroughARealBus) {
    const std::string prefix = m_root.string() + "/odd \"q\" $d `b` a\\b";
    write_file(m_bundle / "bin" / "varnok-desktop",
               "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$VARNOK_TEST_ACTIVATED\"\n", fs::perms(0755));
    auto installed = script(m_bundle, "install", {"--prefix", prefix});
    ASSERT_EQ(installed.code, 0) << installed.output;
    fs::path activated = m_root / "activated";
    fs::path config = m_root / "bus.conf";
    write_file(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
        "<listen>unix:path=" +
            (m_root / "bus").string() + "</listen><auth>EXTERNAL</auth><servicedir>" +
            (data_home() / "dbus-1" / "services").string() +
            "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/><allow "
            "receive_sender=\"*\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n");
    auto env = m_env;
    env["VARNOK_TEST_ACTIVATED"] = activated.string();
    // The program records its arguments and exits without taking the name: the call's answer is not
    // waited for.
    auto bus = run(
        {"/bin/sh", "-c",
         "pid=$(dbus-daemon --config-file=\"$1\" --fork --print-pid) || exit 1; "
         "dbus-send --bus=\"unix:path=$2\" --reply-timeout=600000 --print-reply --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName string:net.varnok.desktop uint32:0 & "
         "sender=$!; while [ ! -s \"$3\" ] && kill -0 $sender 2>/dev/null; do sleep 0.05; done; "
         "kill $sender $pid 2>/dev/null; wait $sender",
         "sh", config.string(), (m_root / "bus").string(), activated.string()},
        env);
    EXPECT_EQ(read_file(activated), "--gapplication-service\n") << bus.output;
    fs::remove(activated);
    fs::remove(config);
    ASSERT_EQ(script(prefix, "uninstall").code, 0);
}

// An edited record names someone's files (with their checksums), folders and links: uninstall removes
// only what an install writes, and names the rest.
TEST_F(InstallScripts, UninstallRemovesOnlyWhatAnInstallWrites) {
    const auto before = snapshot(m_root);
    ASSERT_EQ(script(m_bundle, "install").code, 0);
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    fs::path notes = m_home / ".local" / "share" / "other" / "notes.txt";
    fs::path elsewhere = m_root / "elsewhere" / "net.varnok.desktop.desktop";
    write_file(elsewhere, "mine");
    fs::create_directories(m_home / "Empty");
    fs::create_symlink(copy / "bin" / "varnok-desktop", m_home / "my-link");
    auto sum = [&](const fs::path& file) {
        auto out =
            run({"/bin/sh", "-c", "cksum < \"$1\" | awk '{print $1\" \"$2}'", "sh", file.string()}, m_env);
        return out.output.substr(0, out.output.size() - 1);
    };
    std::ofstream(copy / "share" / "varnok-desktop" / "installed", std::ios::app)
        << "file " << sum(notes) << " " << notes.string() << "\n"
        << "file " << sum(elsewhere) << " " << elsewhere.string() << "\n"
        << "file " << sum(notes) << " "
        << (data_home() / "applications" / ".." / "other" / "notes.txt").string() << "\n"
        << "folder " << (m_home / "Empty").string() << "\nfolder " << m_home.string() << "\n"
        << "link " << (m_home / "my-link").string() << "\n";
    auto removed = script(copy, "uninstall");
    ASSERT_EQ(removed.code, 0) << removed.output;
    EXPECT_NE(removed.output.find(notes.string() + " (not a file install writes)"), std::string::npos)
        << removed.output;
    EXPECT_EQ(read_file(notes), "mine");
    EXPECT_EQ(read_file(elsewhere), "mine");
    EXPECT_TRUE(fs::is_directory(m_home / "Empty"));
    EXPECT_TRUE(fs::is_symlink(m_home / "my-link"));
    fs::remove_all(m_root / "elsewhere");
    fs::remove(m_home / "Empty");
    fs::remove(m_home / "my-link");
    EXPECT_EQ(snapshot(m_root), before);
}

// What an update on trial keeps beside the bundle, the previous bundle and the record of the pair, goes
// with it; a folder of that name that is no bundle is someone's and stays.
TEST_F(InstallScripts, UninstallRemovesThePreviousBundleAnUpdateKept) {
    const auto before = snapshot(m_root);
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    fs::path previous = copy.parent_path() / "varnok-desktop.previous";
    fs::path record = copy.parent_path() / ".varnok-desktop.trial";
    for (bool a_bundle : {true, false}) {
        SCOPED_TRACE(a_bundle ? "a bundle" : "no bundle");
        ASSERT_EQ(script(m_bundle, "install").code, 0);
        make_bundle(previous, "older", false);
        if (!a_bundle)
            write_file(previous / "notes.txt", "mine");
        write_file(record, "varnok-desktop trial 1\n");
        auto removed = script(copy, "uninstall");
        ASSERT_EQ(removed.code, 0) << removed.output;
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_FALSE(fs::exists(record));
        EXPECT_EQ(fs::exists(previous / "notes.txt"), !a_bundle);
    }
    fs::remove_all(previous);
    EXPECT_EQ(snapshot(m_root), before);
}

// A kill at each step of an install over a previous one, or of an uninstall, leaves a program that
// starts (old or new; between install's two moves the previous copy waits beside, and the next run puts
// it back), and the next run of install brings everything to the new install, which one uninstall
// removes without a trace.
TEST_F(InstallScripts, AKillAtAnyStepIsRecoveredByTheNextRun) {
    const auto before = snapshot(m_root);
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    fs::path link = m_home / ".local" / "bin" / "varnok-desktop";
    fs::path newer = make_bundle(m_root / "newer" / "varnok-desktop", "new", false);
    struct Case {
        const char* script;
        const char* step;
        bool runs; // the installed program starts right after the kill
    };
    std::vector<Case> cases = {
        {"install", "copied", true},          {"install", "recorded", true},
        {"install", "set-aside", false},      {"install", "in-place", true},
        {"install", "written", true},         {"install", "linked", true},
        {"uninstall", "files-removed", true}, {"uninstall", "set-aside", false},
        {"uninstall", "deleting", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " killed at " + c.step);
        ASSERT_EQ(script(m_bundle, "install").code, 0);
        m_env["VARNOK_INSTALL_TEST_KILL_AT"] = c.step;
        auto killed = script(std::string(c.script) == "install" ? newer : copy, c.script);
        m_env.erase("VARNOK_INSTALL_TEST_KILL_AT");
        EXPECT_EQ(killed.code, -1) << "not killed: " << killed.output;
        auto started = run({(copy / "bin" / "varnok-desktop").string()}, m_env);
        if (c.runs) {
            EXPECT_TRUE(started.output == "old\n" || started.output == "new\n") << started.output;
        }

        auto again = script(newer, "install");
        ASSERT_EQ(again.code, 0) << again.output;
        EXPECT_EQ(run({link.string()}, m_env).output, "new\n");
        EXPECT_EQ(stale_entries(), std::vector<std::string>{});
        auto removed = script(copy, "uninstall");
        ASSERT_EQ(removed.code, 0) << removed.output;
        fs::remove_all(m_root / "newer");
        EXPECT_EQ(snapshot(m_root), before);
        newer = make_bundle(m_root / "newer" / "varnok-desktop", "new", false);
    }
}

class InstallScriptsSignal : public InstallScripts, public testing::WithParamInterface<const char*> {};

// Ctrl-C, SIGTERM, SIGHUP or SIGQUIT at each step. Until the new copy is in place, install undoes
// itself: the previous install goes back and nothing of the run stays. Once it is, the install
// finishes. Uninstall likewise puts back the bundle and the previous one an update kept until both are
// set aside, and finishes after. Either way the next runs work as usual and leave nothing behind.
TEST_P(InstallScriptsSignal, PutsBackWhatWasSetAsideOrTheRunFinishes) {
    const std::string signal = GetParam();
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    fs::path link = m_home / ".local" / "bin" / "varnok-desktop";
    fs::path previous = copy.parent_path() / "varnok-desktop.previous";
    fs::path trial = copy.parent_path() / ".varnok-desktop.trial";
    fs::path newer = make_bundle(m_root / "newer" / "varnok-desktop", "new", false);
    const auto before = snapshot(m_root);
    struct Step {
        std::string script, step;
        bool finishes;
    };
    const std::vector<Step> steps = {
        {"install", "copied", false},          {"install", "recorded", false},
        {"install", "set-aside", false},       {"install", "in-place", true},
        {"install", "written", true},          {"install", "linked", true},
        {"uninstall", "files-removed", false}, {"uninstall", "previous-aside", false},
        {"uninstall", "set-aside", false},     {"uninstall", "deleting", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.script + " interrupted at " + s.step);
        ASSERT_EQ(script(m_bundle, "install").code, 0);
        const bool install = s.script == "install";
        if (!install) {
            make_bundle(previous, "older", false);
            write_file(trial, "varnok-desktop trial 1\n");
        }
        const auto before_run = snapshot(m_root);
        m_env["VARNOK_INSTALL_TEST_KILL_AT"] = s.step;
        m_env["VARNOK_INSTALL_TEST_SIGNAL"] = signal;
        auto ran = script(install ? newer : copy, s.script);
        m_env.erase("VARNOK_INSTALL_TEST_KILL_AT");
        m_env.erase("VARNOK_INSTALL_TEST_SIGNAL");
        EXPECT_EQ(stale_entries(), std::vector<std::string>{});
        if (s.finishes) {
            EXPECT_EQ(ran.code, 0) << ran.output;
            if (install)
                EXPECT_EQ(run({link.string()}, m_env).output, "new\n");
            else
                EXPECT_FALSE(fs::exists(copy) || fs::exists(previous) || fs::exists(trial));
        } else {
            EXPECT_EQ(ran.code, -1) << "not interrupted: " << ran.output;
            if (install) {
                EXPECT_EQ(snapshot(m_root), before_run);
            } else {
                EXPECT_EQ(run({(copy / "bin" / "varnok-desktop").string()}, m_env).output, "old\n");
                EXPECT_EQ(run({(previous / "bin" / "varnok-desktop").string()}, m_env).output, "older\n");
                EXPECT_TRUE(fs::exists(trial));
            }
        }
        if (fs::exists(copy)) {
            auto removed = script(copy, "uninstall");
            ASSERT_EQ(removed.code, 0) << removed.output;
        }
        EXPECT_EQ(snapshot(m_root), before);
    }
}
INSTANTIATE_TEST_SUITE_P(EachCatchableSignal, InstallScriptsSignal,
                         testing::Values("HUP", "INT", "TERM", "QUIT"),
                         [](const auto& info) { return std::string(info.param); });

// A folder that cannot be listed may hold someone's files, even one whose marker and programs can be
// reached by name: refused, as a folder that is not empty.
TEST_F(InstallScripts, AFolderThatCannotBeListedIsRefused) {
    // Root reads every folder: the script then runs as a user without a home of its own.
    const int as = geteuid() == 0 ? 65534 : -1;
    fs::path locked = m_root / "locked";
    fs::path looks_like_a_bundle = m_root / "looks-like-a-bundle";
    write_file(locked / "thesis.txt", "mine");
    make_bundle(looks_like_a_bundle, "other", false);
    write_file(looks_like_a_bundle / "thesis.txt", "mine");
    if (as >= 0) {
        for (const auto& e : fs::recursive_directory_iterator(m_root))
            ASSERT_EQ(lchown(e.path().c_str(), as, as), 0);
        ASSERT_EQ(chown(m_root.c_str(), as, as), 0);
    }
    auto lock = [&](bool locked_up) {
        fs::permissions(locked, fs::perms(locked_up ? 0300 : 0700));
        fs::permissions(looks_like_a_bundle, fs::perms(locked_up ? 0311 : 0755));
    };
    // Compared with the folders open, so that a user without root can read them too.
    auto everything = [&] {
        lock(false);
        auto entries = snapshot(m_root);
        lock(true);
        return entries;
    };
    lock(true);
    for (const fs::path& folder : {locked, looks_like_a_bundle}) {
        SCOPED_TRACE(folder.filename().string());
        const auto before = everything();
        auto refused = script(m_bundle, "install", {"--prefix", folder.string()}, as);
        EXPECT_EQ(refused.code, 1) << refused.output;
        EXPECT_EQ(refused.output.rfind("install: " + folder.string() + " cannot be listed", 0), 0u)
            << refused.output;
        EXPECT_EQ(everything(), before);
    }
    lock(false);
}

// What an interrupted install set aside from the destination and the next run finds is no previous
// install: it goes back while the destination is free (and the folder it makes there is then refused,
// as not empty); otherwise it stays where it is and the run says so. An empty one goes. What another
// user left under that name is not touched.
TEST_F(InstallScripts, TheNextRunDeletesNothingSetAsideThatIsNoBundle) {
    fs::path copy = m_home / ".local" / "share" / "varnok-desktop";
    // A process number that no process has.
    fs::path stale = copy.parent_path() / ".varnok-desktop.install.2147483647";
    struct Case {
        const char* name;
        bool installed;    // a previous install in the destination
        bool empty;        // what was set aside is an empty folder
        bool another_user; // the working folder is another user's
        int code;
        std::string output; // the start of the run's output, with the working folder as @
    };
    const std::vector<Case> cases = {
        {"the destination is free", false, false, false, 1,
         "install: " + copy.string() + " is not empty and holds no previous install"},
        {"the destination holds an install", true, false, false, 0,
         "install: @/old holds what was in " + copy.string() + " before an interrupted install"},
        {"an empty folder", true, true, false, 0, "installed in"},
        {"another user's", true, false, true, 0, "installed in"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.another_user && geteuid() != 0)
            continue; // giving a folder away needs root
        if (c.installed) {
            ASSERT_EQ(script(m_bundle, "install").code, 0);
        }
        make_bundle(stale / "new", "new", false);
        fs::create_directories(stale / "old");
        if (!c.empty)
            write_file(stale / "old" / "thesis.txt", "mine");
        if (c.another_user) {
            for (const fs::path& p : {stale, stale / "old", stale / "old" / "thesis.txt"})
                ASSERT_EQ(lchown(p.c_str(), 4001, 4001), 0);
        }
        auto ran = script(m_bundle, "install");
        EXPECT_EQ(ran.code, c.code) << ran.output;
        std::string expected = c.output;
        if (auto at = expected.find('@'); at != std::string::npos)
            expected.replace(at, 1, stale.string());
        EXPECT_EQ(ran.output.rfind(expected, 0), 0u) << ran.output;
        if (c.empty)
            EXPECT_FALSE(fs::exists(stale));
        else
            EXPECT_EQ(read_file((c.installed ? stale / "old" : copy) / "thesis.txt"), "mine");
        fs::remove_all(stale);
        if (c.installed) {
            ASSERT_EQ(script(copy, "uninstall").code, 0);
        }
        fs::remove_all(copy);
    }
}

// The bundle's folder and every folder above it must be the user's or root's and writable by nobody
// else unless sticky: otherwise another user could rename the bundle away and put their own program
// in its place. A refusal names the folder and writes nothing.
TEST_F(InstallScripts, AFolderOthersMayChangeIsRefused) {
    const bool root = geteuid() == 0;
    auto folder = [&](const std::string& name, unsigned mode, int owner = -1, int group = -1) {
        fs::path path = m_root / name;
        fs::create_directories(path);
        fs::permissions(path, fs::perms(mode));
        if (owner >= 0 || group >= 0) {
            EXPECT_EQ(chown(path.c_str(), owner, group), 0);
        }
        return path;
    };
    struct Case {
        const char* name;
        std::function<fs::path()> prepare; // gives the --prefix folder
        std::string refused;               // the folder the refusal names, with the test's folder as @
    };
    std::vector<Case> cases = {
        {"writable by others", [&] { return folder("open", 0777) / "varnok-desktop"; },
         "@/open is writable by other users without the sticky bit"},
        {"a folder further up writable by others, the rest still to be made",
         [&] { return folder("open", 0777) / "a" / "b" / "varnok-desktop"; },
         "@/open is writable by other users without the sticky bit"},
        {"writable by others below one's own folder",
         [&] {
             folder("open", 0777);
             return folder("open/mine", 0755) / "varnok-desktop";
         },
         "@/open is writable by other users without the sticky bit"},
        {"sticky", [&] { return folder("shared", 01777) / "varnok-desktop"; }, ""},
        {"a sticky folder further up",
         [&] {
             folder("shared", 01777);
             return folder("shared/mine", 0755) / "varnok-desktop";
         },
         ""},
    };
    if (root) {
        cases.push_back({"writable by another group",
                         [&] { return folder("group", 0775, -1, 4001) / "varnok-desktop"; },
                         "@/group is writable by other users without the sticky bit"});
        cases.push_back({"another user's folder",
                         [&] { return folder("theirs", 0755, 4001, 4001) / "varnok-desktop"; },
                         "@/theirs belongs to another user"});
        cases.push_back({"another user's sticky folder",
                         [&] { return folder("theirs-sticky", 01777, 4001, 4001) / "varnok-desktop"; },
                         "@/theirs-sticky belongs to another user"});
    }
    // A user's own private group (the usual group under umask 002) is nobody else.
    auto own = run({"/bin/sh", "-c", "[ \"$(id -gn)\" = \"$(id -un)\" ]"}, m_env);
    if (own.code == 0)
        cases.push_back(
            {"writable by one's own private group",
             [&] { return folder("private", 0775, -1, static_cast<int>(getegid())) / "varnok-desktop"; },
             ""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path prefix = c.prepare();
        const auto before = snapshot(m_root);
        auto ran = script(m_bundle, "install", {"--prefix", prefix.string()});
        if (c.refused.empty()) {
            ASSERT_EQ(ran.code, 0) << ran.output;
            EXPECT_EQ(run({(prefix / "bin" / "varnok-desktop").string()}, m_env).output, "old\n");
            auto removed = script(prefix, "uninstall");
            ASSERT_EQ(removed.code, 0) << removed.output;
        } else {
            EXPECT_EQ(ran.code, 1) << ran.output;
            EXPECT_EQ(ran.output.rfind("install: " + m_root.string() + c.refused.substr(1), 0), 0u)
                << ran.output;
        }
        EXPECT_EQ(snapshot(m_root), before);
        for (const char* name : {"open", "shared", "group", "theirs", "theirs-sticky", "private"})
            fs::remove_all(m_root / name);
    }
}

} // namespace
