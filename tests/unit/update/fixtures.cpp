#include "fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnok::test {
namespace fs = std::filesystem;

fs::path root_owned_parent() {
    auto root_owned = [](const fs::path& folder) {
        fs::path at;
        for (const auto& part : folder) {
            at /= part;
            struct stat st {};
            if (lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
                (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return false;
        }
        return access(folder.c_str(), W_OK) == 0;
    };
    for (const char* candidate : {"/var/lib", "/run", "/opt"})
        if (root_owned(candidate))
            return candidate;
    return {};
}

ProgramRun run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ProgramRun run;
    if (spawned != 0) {
        close(fds[0]);
        run.output = "cannot start " + argv[0];
        return run;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            run.output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

MinisignKey::MinisignKey(const fs::path& folder, bool existing) : m_folder(folder) {
    if (existing) {
        m_ok = fs::exists(folder / "key.pub") && fs::exists(folder / "key.sec");
        return;
    }
    fs::create_directories(folder);
    auto run = run_program({"minisign", "-G", "-W", "-f", "-p", (folder / "key.pub").string(), "-s",
                            (folder / "key.sec").string()});
    m_ok = run.exit_code == 0;
}

std::string MinisignKey::pubkey_file() const {
    return read_file(m_folder / "key.pub");
}

std::string MinisignKey::pubkey_setting() const {
    return base64(pubkey_file());
}

std::string MinisignKey::sign(const std::string& data, const std::string& trusted_comment,
                              bool legacy) const {
    fs::path file = m_folder / "signed.bin";
    write_file(file, data);
    std::vector<std::string> argv = {"minisign", "-S",          "-s", (m_folder / "key.sec").string(),
                                     "-m",       file.string(), "-t", trusted_comment};
    if (legacy)
        argv.push_back("-l");
    if (run_program(argv).exit_code != 0)
        return {};
    return base64(read_file(m_folder / "signed.bin.minisig"));
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_mtime(entry, e.mtime, 0);
        archive_entry_set_perm(entry, e.mode);
        archive_entry_set_uid(entry, e.uid);
        archive_entry_set_gid(entry, e.gid);
        switch (e.kind) {
        case ArchiveEntry::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case ArchiveEntry::Kind::Dir:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ArchiveEntry::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case ArchiveEntry::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.link_data.size()));
            break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::Kind::File)
            archive_write_data(a, e.content.data(), e.content.size());
        else if (e.kind == ArchiveEntry::Kind::Hardlink)
            archive_write_data(a, e.link_data.data(), e.link_data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

fs::path make_bundle(const fs::path& parent, const std::string& program_text, const fs::path& helper) {
    fs::path bundle = parent / "varnok-desktop";
    write_file(bundle / "bin" / "varnok-desktop", program_text);
    fs::permissions(bundle / "bin" / "varnok-desktop", fs::perms(0755));
    write_file(bundle / "share" / "applications" / "varnok-desktop.desktop",
               "[Desktop Entry]\nName=Varnok\n");
    write_file(bundle / "share" / "varnok-desktop" / "bundle", "varnok-desktop bundle 1\n");
    fs::create_symlink("../../bin/varnok-desktop", bundle / "share" / "varnok-desktop" / "program-link");
    if (!helper.empty()) {
        fs::create_directories(bundle / "libexec");
        fs::copy_file(helper, bundle / "libexec" / "varnok-update-install");
    }
    return bundle;
}

std::string make_bundle_archive(const std::string& program_text) {
    using K = ArchiveEntry::Kind;
    return make_tar_gz({
        {K::Dir, "varnok-desktop/", "", 0700, 1600000000},
        {K::Dir, "varnok-desktop/bin/", "", 0755, 1600000001},
        {K::File, "varnok-desktop/bin/varnok-desktop", program_text, 0755, 1600000002},
        {K::Dir, "varnok-desktop/share/", "", 0755, 1600000003},
        {K::Dir, "varnok-desktop/share/varnok-desktop/", "", 0755, 1600000003},
        {K::File, "varnok-desktop/share/varnok-desktop/bundle", "varnok-desktop bundle 1\n", 0644,
         1600000003},
        {K::File, "varnok-desktop/share/notes.txt", "new notes", 0644, 1600000004},
        {K::Symlink, "varnok-desktop/share/program-link", "../bin/varnok-desktop", 0777, 1600000005},
    });
}

} // namespace varnok::test
