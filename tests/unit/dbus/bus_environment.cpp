// Every test program of this folder talks over a bus of its own.

#include "peer_process.h"

#include <gtest/gtest.h>

namespace {

class BusEnvironment final : public ::testing::Environment {
  public:
    void SetUp() override {
        m_bus = varnok::testing::PrivateBus::start();
        ASSERT_TRUE(m_bus) << "cannot start dbus-daemon";
    }
    void TearDown() override { m_bus.reset(); }

  private:
    std::unique_ptr<varnok::testing::PrivateBus> m_bus;
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

} // namespace
