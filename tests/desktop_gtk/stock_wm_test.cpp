// The global shortcut when another program holds Alt+Space: here the window manager's stock
// configuration, which binds it to its window menu.
#include "desktop_gtk/app_process.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GtkStockWindowManager, AltSpaceTakenByTheWindowManagerFailsToRegister) {
  auto app = velmo::testing::AppProcess::start({}, {{"VELMO_E2E_SHORTCUT", "1"}});
  ASSERT_TRUE(app);
  auto registered = app->wait_for([](const nlohmann::json& l) { return l.value("event", "") == "shortcut-registration"; });
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->at("ok").get<bool>());
  EXPECT_NE(registered->at("error").get<std::string>().find("Alt+Space"), std::string::npos) << registered->dump();
}

} // namespace
