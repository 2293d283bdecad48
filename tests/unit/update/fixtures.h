#pragma once

// Shared pieces of the updater tests: the real minisign tool, archives and bundles (temporary folders,
// file reads and writes and snapshots come from tests/support/files.h).

#include "files.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnok::test {

// A folder that root owns and no one else may write, down from "/", where a test may make its own: the
// only kind of place the program trusts a helper run with administrator rights from (the system's
// temporary folder is writable by all). Empty where none is found.
std::filesystem::path root_owned_parent();

struct ProgramRun {
    int exit_code = -1;
    std::string output; // standard output and error together
};

// Runs an argument vector and waits for it.
ProgramRun run_program(const std::vector<std::string>& argv);

std::string base64(const std::string& bytes);

// A key pair made by the real minisign tool, without a password.
class MinisignKey {
  public:
    // Makes a new pair in `folder`, or with `existing` uses the key.pub and key.sec already there.
    explicit MinisignKey(const std::filesystem::path& folder, bool existing = false);
    bool ok() const { return m_ok; }
    // The updater setting: Base64 of the public-key file.
    std::string pubkey_setting() const;
    std::string pubkey_file() const; // the .pub file as minisign wrote it
    // The manifest's signature: Base64 of the .minisig file made for `data`.
    std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

  private:
    std::filesystem::path m_folder;
    bool m_ok = false;
};

struct ArchiveEntry {
    enum class Kind { File, Dir, Symlink, Hardlink };
    Kind kind = Kind::File;
    std::string path;
    std::string content; // file content, or the link target
    unsigned mode = 0644;
    long mtime = 1700000000;
    long uid = 0, gid = 0;
    std::string link_data; // data a hard link entry carries (pax allows it)
};

// A gzip-compressed tar archive holding exactly these entries, in this order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);

// An installed bundle: <parent>/varnok-desktop/{bin/varnok-desktop, share/...} with the bundle's marker.
// With a helper, a copy of it is its libexec/varnok-update-install.
std::filesystem::path make_bundle(const std::filesystem::path& parent, const std::string& program_text,
                                  const std::filesystem::path& helper = {});

// The archive of a new bundle, as scripts/package makes it: one top-level folder.
std::string make_bundle_archive(const std::string& program_text);

} // namespace varnok::test
