// A turn's project on a remote target: the place with the client settings that reach it, and
// what the probe at the turn's start learnt of it (its absolute path, the home folder).
#pragma once

#include "remote/project_place.hpp"
#include "remote/remote_probe.hpp"

namespace velmo::tools {

struct RemoteContext {
  RemoteProjectPlace place;  // the place's path is the probe's path
  RemoteCheck check;
};

}  // namespace velmo::tools
