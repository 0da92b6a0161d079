// A program of its own: nothing here publishes the remote programs, as before set-up.
#include "remote/remote_run.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(RunRemoteBlocking, NotReadyBeforeSetUp) {
  EXPECT_EQ(run_remote_blocking({.name = "127.0.0.1"}, "true"), fail("подключение к серверам не готово"));
  EXPECT_EQ(run_remote_blocking({.name = "web", .kind = RemoteKind::docker}, "true"),
            fail("подключение к серверам не готово"));
}

}  // namespace
}  // namespace velmo
