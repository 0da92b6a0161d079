// A project folder for the file tools' tests, with the turn's file access and stamps, the note
// of a chat's change record, and a Read of a file as the model does before it changes one.
#pragma once

#include "agent/tools/change_record.hpp"
#include "agent/tools/file_stamps.hpp"
#include "agent/tools/project_files.hpp"
#include "agent/tools/read_tool.hpp"
#include "agent/tools/tool_result.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace velmo::tools::testing {

class FileToolProject : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root); }

  // Reads the file through the Read tool, which records its stamp.
  void read(const std::string& name) {
    ToolOutput output = read_tool_call({{"file_path", name}}, ReadContext{files, stamps, false, dir / "att"}, {});
    ASSERT_FALSE(output.is_error) << output.text;
  }
  std::string path(const std::string& name) const { return (root / name).string(); }

  velmo::testing::TempDir dir;
  std::filesystem::path root = dir / "project";
  LocalProjectFiles files{root};
  FileStamps stamps;
  ChangeNote note{change_record_path(dir / "velmo", "chat"), "toolu_1"};
};

}  // namespace velmo::tools::testing
