#pragma once

// The set-up and tear-down every end-to-end fixture shares: a session opened with its options, the
// program started in it, and the program's log shown when the test failed.

#include "e2e.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

// Skips a test that cannot hold under Wayland by the nature of Wayland; `why` says what it needs.
#define VARNOK_E2E_SKIP_ON_WAYLAND(why)                                                                      \
    do {                                                                                                     \
        if (::varnok::e2e::on_wayland())                                                                     \
            GTEST_SKIP() << "not under Wayland: " << (why);                                                  \
    } while (false)

namespace varnok::e2e {

class SessionTest : public ::testing::Test {
  protected:
    // Opens the session; a failure ends the test (wrap the call in ASSERT_NO_FATAL_FAILURE).
    void open_session(SessionOptions options) {
        m_session = std::make_unique<Session>(std::move(options));
        ASSERT_TRUE(m_session->ok()) << m_session->error();
    }

    void start_program(const std::vector<std::string>& args = {}, const std::filesystem::path& program = {}) {
        auto started = m_session->start_program(args, program);
        ASSERT_TRUE(started) << started.error();
    }

    // Shows the program's log of a failed test, then ends the session (its processes and folder).
    void TearDown() override {
        if (HasFailure() && m_session)
            std::cerr << "program log:\n" << m_session->program_log() << "\n";
        m_session.reset();
    }

    std::unique_ptr<Session> m_session;
};

} // namespace varnok::e2e
