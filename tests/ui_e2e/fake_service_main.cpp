// The service's fake (support/fake_service.hpp) as a program for the WebDriver tests: prints
// "site <address>" on its first line, writes the body of each sign-in start it hears to
// <folder>/sign-in-start.json (the browser's stand-in reads the redirect and state there), and
// runs until SIGTERM or SIGINT.
#include "support/fake_service.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ui_e2e_fake_service FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server's threads inherit the mask

  velmo::testing::FakeService service;
  std::atomic<bool> stopping = false;
  std::thread starts([&] {
    std::size_t heard = 0;
    while (!stopping) {
      if (!service.wait_for_requests("/api/app/auth/start", heard + 1, std::chrono::milliseconds(200))) continue;
      auto start = service.last_request_to("/api/app/auth/start");
      heard = service.requests_to("/api/app/auth/start").size();
      const auto written = folder / "sign-in-start.json.part";
      std::ofstream(written, std::ios::binary) << start->body;
      std::filesystem::rename(written, folder / "sign-in-start.json");
    }
  });
  std::printf("site %s\n", service.site().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  stopping = true;
  starts.join();
  return 0;
}
