#pragma once

#include "shell/shell.h"

namespace varnok::services {

// The program's side of a freshly updated version's trial. Once in a run, when the main window has loaded
// a page (the dashboard, or the program's own offline page), the run counts toward the version's proof
// (update/trial.h). A program the launcher has rolled back tells the first page listener of
// "desktop-update-rolled-back", in this run or a later one, once: {"failed": <the version that failed>,
// "running": <this version>}; it counts as told only when a listener got it. A newer version forgets it.
class UpdateTrialService : public shell::Service {
  public:
    std::string_view name() const override { return "update-trial"; }
    Status<> start(shell::Shell&) override { return success(); }
    void run_event(shell::Shell& app, const shell::RunEvent& event) override;

  private:
    void announce(shell::Shell& app, const std::string& window);

    bool m_page_counted = false; // main thread
    bool m_told = false;         // main thread
    bool m_telling = false;      // main thread: a listener is being told
};

} // namespace varnok::services
