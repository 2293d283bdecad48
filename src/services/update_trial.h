#pragma once

#include "shell/shell.h"

namespace varnok::services {

// The program's side of a freshly updated version's trial. Once the main window has loaded a page (the
// dashboard, or the program's own offline page) the version has proven itself: the previous bundle the
// update kept goes. A program the launcher has rolled back then tells the page, once:
// "desktop-update-rolled-back" {"failed": <the version that failed>, "running": <this version>}.
class UpdateTrialService : public shell::Service {
  public:
    std::string_view name() const override { return "update-trial"; }
    Status<> start(shell::Shell&) override { return success(); }
    void run_event(shell::Shell& app, const shell::RunEvent& event) override;

  private:
    bool m_proven = false; // main thread
};

} // namespace varnok::services
