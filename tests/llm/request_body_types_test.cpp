// The golden request bodies (tests/llm/bodies) against the providers' published TypeScript
// types, from the npm packages that scripts/install-node-peers installs into the build folder.
// Each body is written as an object literal with `satisfies`, so that its literal types and its
// members are checked (imported JSON would be widened and escape the excess-member check); one
// tsc run checks them all, beside two misspelt bodies that must fail.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct Format {
  const char* type;
  const char* module;
};

constexpr Format kAnthropic{"MessageCreateParamsStreaming", "@anthropic-ai/sdk/resources/messages"};
constexpr Format kOpenAi{"ChatCompletionCreateParamsStreaming", "openai/resources/chat/completions"};

// A module that checks one body (a compact JSON text, which is also a TypeScript object literal).
std::string checked_body(const Format& format, std::string_view body) {
  while (body.ends_with('\n')) body.remove_suffix(1);
  return std::string("import type { ") + format.type + " } from \"" + format.module +
         "\";\n\nexport const body = " + std::string(body) + " satisfies " + format.type + ";\n";
}

// tsc's error lines ("name.ts(line,col): error TS…"), and with them any error of no file.
std::vector<std::string> error_lines(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("error TS") != std::string::npos) errors.push_back(line);
  return errors;
}

TEST(RequestBodyTypes, GoldenBodiesSatisfyTheProvidersTypes) {
  const fs::path modules = testing::build_dir() / "node-peers/node_modules";
  const fs::path tsc = modules / ".bin/tsc";
  ASSERT_TRUE(fs::exists(tsc)) << tsc << " is missing: run scripts/install-node-peers " << testing::build_dir();

  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Module resolution looks for node_modules beside the files.
  fs::create_directory_symlink(modules, dir / "node_modules");

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(testing::source_dir() / "tests/llm/bodies")) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() != ".json") continue;
    const Format& format = stem.starts_with("anthropic") ? kAnthropic : kOpenAi;
    testing::write_file(dir / (stem + ".ts"), checked_body(format, testing::read_file(entry.path())));
    files.push_back(stem + ".ts");
  }
  ASSERT_GE(files.size(), 2u);

  // Faults the check must catch: a misspelt member inside a content part and at the top.
  testing::write_file(
      dir / "misspelt_anthropic.ts",
      checked_body(kAnthropic, R"({"max_tokens":8192,"messages":[{"content":[)"
                               R"({"text":"x","typ":"text"}],"role":"user"}],"model":"m","stream":true})"));
  testing::write_file(
      dir / "misspelt_openai.ts",
      checked_body(kOpenAi, R"({"messages":[{"content":"x","role":"user"}],"model":"m",)"
                            R"("stream":true,"stream_options":{"include_usage":true},"tool_choise":"none"})"));
  files.push_back("misspelt_anthropic.ts");
  files.push_back("misspelt_openai.ts");

  rt::ProcessOptions options;
  options.argv = {tsc.string(), "--noEmit", "--strict", "--pretty",           "false",   "--target",
                  "es2022",     "--module", "nodenext", "--moduleResolution", "nodenext"};
  options.argv.insert(options.argv.end(), files.begin(), files.end());
  options.cwd = dir.path();
  options.stdout_mode = rt::Stdio::pipe;
  options.stderr_mode = rt::Stdio::pipe;
  auto run = rt::run_collect(options, {}, {.time_limit = std::chrono::seconds(120)});
  ASSERT_TRUE(run) << run.error();
  const std::string output = run->out + run->err;
  ASSERT_TRUE(run->status.finished()) << "tsc did not finish:\n" << output;

  std::set<std::string> misspelt;
  for (const std::string& line : error_lines(output)) {
    if (line.starts_with("misspelt_anthropic.ts(") && line.find("'\"typ\"' does not exist") != std::string::npos)
      misspelt.insert("anthropic");
    else if (line.starts_with("misspelt_openai.ts(") &&
             line.find("'\"tool_choise\"' does not exist") != std::string::npos)
      misspelt.insert("openai");
    else
      ADD_FAILURE() << line;
  }
  EXPECT_EQ(misspelt, (std::set<std::string>{"anthropic", "openai"})) << "the misspelt members were not caught:\n"
                                                                      << output;
}

}  // namespace
}  // namespace velmo
