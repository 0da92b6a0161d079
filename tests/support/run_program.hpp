// Runs a program of the machine that a test reads or writes files with (gzip, python3,
// LibreOffice, pdftotext) to its end and gives its standard output.
#pragma once

#include "runtime/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmo::testing {

// `input`, when given, is written to the program's standard input. A program that does not start
// or does not succeed fails the test with its name and standard error; the time limit only
// catches a hang.
inline std::string run_program(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  std::signal(SIGPIPE, SIG_IGN);  // a program may leave its input unread
  std::string name = argv.empty() ? std::string() : argv.front();
  auto done = rt::run_collect({.argv = std::move(argv), .stdout_mode = rt::Stdio::pipe, .stderr_mode = rt::Stdio::pipe},
                              {}, {.time_limit = std::chrono::seconds(300), .input = std::move(input)});
  EXPECT_TRUE(done && done->status.success()) << name << ": " << (done ? done->err : done.error());
  return done ? done->out : std::string();
}

}  // namespace velmo::testing
