// Where an agent works: a folder on this machine, or a folder on a remote target together with
// the client settings that reach it.
#pragma once

#include "remote/remote_target.hpp"
#include "remote/ssh.hpp"

#include <filesystem>
#include <variant>

namespace velmo {

struct RemoteProjectPlace {
  RemotePlace place;
  Ssh ssh;

  bool operator==(const RemoteProjectPlace&) const = default;
};

using ProjectPlace = std::variant<std::filesystem::path, RemoteProjectPlace>;

}  // namespace velmo
