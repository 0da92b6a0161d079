// The global shortcut when another program holds Alt+Space: here the window manager's stock
// configuration, which binds it to its window menu.
#include "desktop_gtk/app_process.hpp"

#include <gtest/gtest.h>

namespace {

TEST(GtkStockWindowManager, AltSpaceTakenByTheWindowManagerFailsToRegister) {
  auto app = velmo::testing::AppProcess::start({}, {{"VELMO_E2E_SHORTCUT", "1"}});
  ASSERT_TRUE(app);
  auto registered = app->wait_for_report("shortcut");
  ASSERT_TRUE(registered);
  EXPECT_FALSE(registered->at("value").at("ok").get<bool>());
  EXPECT_NE(registered->at("value").at("error").get<std::string>().find("Alt+Space"), std::string::npos)
      << registered->dump();
}

} // namespace
