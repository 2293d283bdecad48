#pragma once

#include "shell/shell.h"

#include <mutex>

namespace varnok::services {

using shell::Json;
using shell::RunEvent;
using shell::Service;
using shell::Shell;

// Reports addresses that the system opens with the program as "deep-link://new-url", with the
// addresses in their normalised form, and keeps the last list as the "current" links. Addresses that
// come before any window has loaded a page of the service (not one of the shell's own pages) are
// held and reported, in order, once one has: before that no page listens.
class DeepLinkService : public Service {
  public:
    std::string_view name() const override { return "deep-link"; }
    Status<> start(Shell&) override { return success(); }
    void run_event(Shell& app, const RunEvent& event) override;

    // Only http and https addresses reach the page; any other, and text that does not parse as a
    // URL, is left out with a line on standard error. A report left with no address changes nothing
    // and emits nothing.
    void report(Shell& app, const std::vector<std::string>& urls);
    std::vector<std::string> current() const;

  private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_current;
    bool m_page_ready = false;                    // main thread
    std::vector<std::vector<std::string>> m_held; // main thread
};

} // namespace varnok::services
