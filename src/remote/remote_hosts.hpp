// The names the interface offers when the user adds a remote folder: the SSH hosts of the user's
// ssh configuration, the WSL distributions and the running Docker containers. Every list hides
// its failures: any trouble gives an empty list.
#pragma once

#include "remote/ssh.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// How long the wsl and docker clients may take to list.
inline constexpr std::chrono::seconds remote_list_limit{5};

// The host names of the "Host" lines of an ssh configuration, in the order of their first
// appearance, without patterns ("*", "?", "!").
std::vector<std::string> ssh_config_hosts(std::string_view config);

// The hosts of `home`'s ".ssh/config"; none without a home folder or a readable file. Blocks on
// the file.
std::vector<std::string> ssh_hosts(const std::optional<std::filesystem::path>& home);
// The home folder the list reads: HOME, else USERPROFILE.
std::optional<std::filesystem::path> ssh_hosts_home();

// "wsl -l -q" without the "docker-desktop…" distributions, and "docker ps"'s container names,
// each run with the client of `ssh` for at most remote_list_limit. Block on the client.
std::vector<std::string> wsl_distros(const Ssh& ssh);
std::vector<std::string> docker_containers(const Ssh& ssh);

}  // namespace velmo
