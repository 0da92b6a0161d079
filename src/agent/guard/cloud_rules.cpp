// Rules for containers, Kubernetes clusters, infrastructure as code, cloud command-line tools and
// deployment tools. Each knows its read-only subcommands; everything else it names as a change.
#include "agent/guard/classifier_rules.hpp"

#include "agent/guard/word_lists.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace velmo::guard {

namespace {

using namespace std::string_view_literals;

// Containers.

// Subcommands whose own subcommand says what they do (docker compose up, docker image rm).
constexpr std::array kContainerGroups = {"compose"sv, "container"sv, "image"sv,   "volume"sv,  "network"sv,
                                         "system"sv,  "context"sv,   "buildx"sv,  "builder"sv, "manifest"sv,
                                         "plugin"sv,  "node"sv,      "service"sv, "stack"sv,   "secret"sv};

constexpr std::array kContainerReadSubcommands = {
    "ps"sv,      "images"sv, "logs"sv,   "inspect"sv,   "version"sv, "info"sv,  "stats"sv, "top"sv,
    "history"sv, "search"sv, "events"sv, "port"sv,      "diff"sv,    "build"sv, "pull"sv,  "save"sv,
    "tag"sv,     "config"sv, "ls"sv,     "--version"sv, "-v"sv,      ""sv};

// Used for the actions of the group subcommands and for the subcommands of the compose programs.
// The empty word stands for a call without an action, such as a bare "docker compose".
constexpr std::array kContainerHarmlessActions = {
    ""sv,     "ls"sv,   "ps"sv,    "df"sv,     "top"sv,    "use"sv,    "list"sv,    "logs"sv,   "show"sv,
    "port"sv, "pull"sv, "build"sv, "config"sv, "images"sv, "events"sv, "inspect"sv, "version"sv};

// A build that sends its image to a registry.
bool pushes_image(std::span<const std::string> args) {
  // "--push" must match exactly, while the registry output is matched by its beginning, so
  // "--output=type=registry,name=x" counts as well.
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg == "--push" || arg.starts_with("--output=type=registry");
  });
}

std::optional<GuardFinding> check_container_command(std::string_view name, std::string_view subcommand,
                                                    std::span<const std::string> rest,
                                                    std::span<const std::string> args) {
  // Taken from all the arguments, because the flag may stand anywhere. It overrides both lists of
  // harmless words below: "docker build" gives no finding, "docker build --push" does.
  const bool push = pushes_image(args);
  std::string_view action;
  std::string text;
  // These programs have no group word before the action: in "docker-compose up" the subcommand
  // "up" is the action itself.
  if (name == "docker-compose" || name == "podman-compose") {
    action = subcommand;
    text = join_words({name, action});
  } else if (is_one_of(subcommand, kContainerGroups)) {
    // Splits `rest` again instead of using ProgramCall's action, which does not pass over option
    // values. In "docker compose -f dev.yml up" that action would be "dev.yml"; this gives "up".
    action = split_subcommand(rest).name;
    text = join_words({name, subcommand, action});
  } else {
    // A subcommand that is neither a group nor listed as reading becomes a finding, so a new or
    // unknown one is reported until it is added to a list.
    if (is_one_of(subcommand, kContainerReadSubcommands) && !push) return std::nullopt;
    return "Docker: " + join_words({name, subcommand});
  }
  if (is_one_of(action, kContainerHarmlessActions) && !push) return std::nullopt;
  // An empty action gets this far only with a push; trimming takes off any blank it leaves at the
  // end.
  return "Docker: " + std::string(trim_unicode(text));
}

std::optional<GuardFinding> container_rule(const ProgramCall& c) {
  return check_container_command(c.name, c.subcommand, c.rest, c.args);
}

// Kubernetes and Helm.

constexpr std::array kKubectlReadSubcommands = {
    "get"sv,          "describe"sv, "logs"sv,   "top"sv,  "explain"sv, "api-resources"sv, "api-versions"sv, "version"sv,
    "cluster-info"sv, "diff"sv,     "events"sv, "wait"sv, ""sv};

// A resource list that names secrets: secret, secrets, secret/NAME, secrets.v1, pods,secrets.
bool names_secrets(std::string_view resources) {
  // Each pass handles one element of the list. For "pods,secrets/db" the first compares "pods" and
  // removes five characters; the second cuts "secrets/db" down to "secrets" and returns true.
  while (!resources.empty()) {
    // find gives npos when there is no comma, and min turns that into the length, so the last
    // element is taken whole.
    const std::size_t comma = std::min(resources.find(','), resources.size());
    std::string_view resource = resources.substr(0, comma);
    resource = resource.substr(0, std::min(resource.find('/'), resource.size()));
    resource = resource.substr(0, std::min(resource.find('.'), resource.size()));
    // Compared whole after the cuts, so a resource whose name merely begins with "secret" does not
    // count.
    if (resource == "secret" || resource == "secrets") return true;
    // Without the limit the last element would remove one character more than the view holds,
    // which is undefined behaviour.
    resources.remove_prefix(std::min(comma + 1, resources.size()));
  }
  return false;
}

// get, describe, edit and view of secrets show their values (describe their sizes and keys);
// config view --raw shows the client's keys and tokens.
bool shows_cluster_secrets(const ProgramCall& c) {
  if (c.subcommand == "config") return c.action == "view" && has_any_of(c.rest, {"--raw", "--raw=true"});
  // Other subcommands on secrets, such as delete, are left to kubernetes_rule, which names them as
  // changes to the cluster.
  if (!is_one_of(c.subcommand, {"get"sv, "describe"sv, "edit"sv})) return false;
  // The resources follow the subcommand; the values of options that name something else (a
  // namespace called secrets, a selector) do not count.
  for (std::size_t i = 0; i < c.rest.size(); ++i) {
    const std::string_view word = c.rest[i];
    if (is_one_of(word, {"-n"sv, "--namespace"sv, "-l"sv, "--selector"sv, "--context"sv, "--field-selector"sv})) {
      // Together with the loop's own step this passes over the option and its value: in "get -n
      // secrets pods" only "pods" is checked. The joined form "--namespace=secrets" is left out
      // below because it begins with "-".
      ++i;
      continue;
    }
    // Lowered first, because names_secrets compares with lower-case words only.
    if (!word.starts_with('-') && names_secrets(unicode_lower(word))) return true;
  }
  return false;
}

std::optional<GuardFinding> kubernetes_rule(const ProgramCall& c) {
  // Must come before the read-only checks: "get", "describe" and "config view" are all let through
  // below, and their secrets would go unreported.
  if (shows_cluster_secrets(c)) return "секреты облака (" + join_words({c.name, c.subcommand}) + ")";
  // "config" is not in the read list, so actions outside these four, such as "use-context", fall
  // through to the finding at the end.
  if (c.subcommand == "config" &&
      is_one_of(c.action, std::array{"current-context"sv, "get-contexts"sv, "get-clusters"sv, "view"sv}))
    return std::nullopt;
  // The other "auth" actions are reported as changes.
  if (c.subcommand == "auth" && (c.action == "whoami" || c.action == "can-i")) return std::nullopt;
  if (is_one_of(c.subcommand, kKubectlReadSubcommands)) return std::nullopt;
  return "кластер: " + join_words({c.name, c.subcommand});
}

constexpr std::array kHelmReadSubcommands = {"list"sv,     "ls"sv,     "status"sv,     "get"sv,     "show"sv,
                                             "template"sv, "search"sv, "version"sv,    "history"sv, "lint"sv,
                                             "env"sv,      "verify"sv, "dependency"sv, "dep"sv,     ""sv};

std::optional<GuardFinding> helm_rule(const ProgramCall& c) {
  // "repo" is judged by its action, so "helm repo add" and a bare "helm repo" both give a finding.
  // Its text holds only the subcommand: "helm repo".
  if (c.subcommand == "repo" && is_one_of(c.action, std::array{"ls"sv, "list"sv, "update"sv})) return std::nullopt;
  if (is_one_of(c.subcommand, kHelmReadSubcommands)) return std::nullopt;
  return "кластер: helm " + std::string(c.subcommand);
}

// Infrastructure as code.

constexpr std::array kTerraformReadSubcommands = {"plan"sv,     "validate"sv,  "fmt"sv,       "show"sv,  "output"sv,
                                                  "init"sv,     "version"sv,   "providers"sv, "graph"sv, "console"sv,
                                                  "-version"sv, "--version"sv, "-help"sv,     ""sv};

std::optional<GuardFinding> terraform_rule(const ProgramCall& c) {
  if (is_one_of(c.subcommand, kTerraformReadSubcommands)) return std::nullopt;
  // "state" and "workspace" both read and change, so the action decides: "state list" gives none,
  // while "state rm" gives a finding that ends in "terraform state".
  if (c.subcommand == "state" && is_one_of(c.action, std::array{"list"sv, "show"sv, "pull"sv})) return std::nullopt;
  if (c.subcommand == "workspace" && is_one_of(c.action, std::array{"list"sv, "show"sv, "select"sv}))
    return std::nullopt;
  return "инфраструктура: " + join_words({c.name, c.subcommand});
}

bool pulumi_reads(const ProgramCall& c) {
  // The empty word covers a bare call, which gives no finding.
  if (is_one_of(c.subcommand, std::array{""sv, "logs"sv, "about"sv, "login"sv, "whoami"sv, "preview"sv, "version"sv}))
    return true;
  if (c.subcommand == "stack")
    return is_one_of(c.action, std::array{""sv, "ls"sv, "output"sv, "select"sv, "history"sv});
  // A bare "config" counts as reading, as does "config get"; "config set" does not.
  if (c.subcommand == "config") return c.action.empty() || c.action == "get";
  return false;
}

std::optional<GuardFinding> pulumi_rule(const ProgramCall& c) {
  if (pulumi_reads(c)) return std::nullopt;
  return "инфраструктура: pulumi " + std::string(c.subcommand);
}

// Cloud command-line tools.

constexpr std::array kCloudSecretWords = {"secret"sv, "password"sv, "token"sv, "credential"sv, "decrypt"sv};

// Compared through names_verb with lower-cased words, so entries must be lower case. An entry also
// matches longer words in which "-", "_" or ":" follows it, unless it is in kWholeWordVerbs too.
constexpr std::array kCloudChangeVerbs = {
    "delete"sv, "remove"sv,  "rm"sv,        "rb"sv,      "mb"sv,      "cp"sv,        "mv"sv,     "sync"sv,
    "mirror"sv, "put"sv,     "create"sv,    "update"sv,  "deploy"sv,  "terminate"sv, "stop"sv,   "start"sv,
    "reboot"sv, "restart"sv, "run"sv,       "apply"sv,   "set"sv,     "add"sv,       "attach"sv, "detach"sv,
    "modify"sv, "upload"sv,  "publish"sv,   "invoke"sv,  "scale"sv,   "purge"sv,     "drop"sv,   "import"sv,
    "copy"sv,   "move"sv,    "write"sv,     "patch"sv,   "replace"sv, "destroy"sv,   "kill"sv,   "disable"sv,
    "enable"sv, "promote"sv, "rollback"sv,  "release"sv, "reset"sv,   "rotate"sv,    "revoke"sv, "grant"sv,
    "push"sv,   "unset"sv,   "authorize"sv, "send"sv,    "execute"sv, "exec"sv,      "call"sv,   "ssh"sv,
    "scp"sv,    "connect"sv, "tunnel"sv};

// Verbs that count only as a word of their own: ssh-key and call-log name other things.
constexpr std::array kWholeWordVerbs = {"ssh"sv, "scp"sv, "call"sv, "exec"sv, "tunnel"sv};

// The word is the verb itself or begins with it as in start-instances, create_bucket, run:job.
bool names_verb(std::string_view word, std::string_view verb) {
  // With the verb "start", "start-instances" has "-" as its next character and matches, while
  // "starts" has "s" and does not. In the same way "address" does not match "add".
  if (!word.starts_with(verb)) return false;
  if (word.size() == verb.size()) return true;
  if (is_one_of(verb, kWholeWordVerbs)) return false;
  const char next = word[verb.size()];
  return next == '-' || next == '_' || next == ':';
}

std::optional<GuardFinding> check_cloud_command(std::string_view name, std::span<const std::string_view> positional) {
  // The words are all the arguments that do not begin with "-", so file names and separate option
  // values are judged along with the subcommands.
  std::vector<std::string> words;
  words.reserve(positional.size());
  for (std::string_view word : positional) words.push_back(unicode_lower(word));

  // A pass of its own before the verbs, so that a secret anywhere in the call wins over a change:
  // "secretsmanager delete-secret" is reported as secrets. The search is for a substring, which
  // also catches "get-session-token".
  for (const std::string& word : words) {
    for (std::string_view secret : kCloudSecretWords)
      if (word.find(secret) != std::string::npos) return "секреты облака (" + std::string(name) + ")";
  }
  for (const std::string& word : words) {
    for (std::string_view verb : kCloudChangeVerbs) {
      if (!names_verb(word, verb)) continue;
      std::string shown;
      // Shows the first three words of the call, not the one that matched: "ec2
      // terminate-instances" is shown whole, "s3 cp a.txt b.txt" as "s3 cp a.txt". The text is
      // therefore the same whichever verb matched.
      for (std::size_t i = 0; i < words.size() && i < 3; ++i) shown += (i == 0 ? "" : " ") + words[i];
      return "облако и выкладка: " + join_words({name, shown});
    }
  }
  // The default here is the reverse of the container and cluster rules: a call without a known
  // secret word or verb gives no finding, so a new changing verb has to be added to the list.
  return std::nullopt;
}

// Uses the positional words rather than the subcommand, because the verb may stand deeper, as in
// "gcloud compute instances delete".
std::optional<GuardFinding> cloud_rule(const ProgramCall& c) { return check_cloud_command(c.name, c.positional); }

// Modules that only gather facts or print; the command modules' own command is judged as a
// command line apart (check_hidden_commands).
constexpr std::array kAnsibleQuietModules = {"ping"sv,      "setup"sv,       "debug"sv,   "gather_facts"sv,
                                             "command"sv,   "shell"sv,       "raw"sv,     "script"sv,
                                             "win_shell"sv, "win_command"sv, "win_ping"sv};

std::optional<GuardFinding> ansible_rule(const ProgramCall& c) {
  if (has_any_of(c.args, {"--version", "-h", "--help", "--list-hosts"})) return std::nullopt;
  // The module assumed when no -m is given; it is a quiet one, so such a call gives no finding
  // here.
  std::string_view module = "command";
  const auto named = option_value(c.args, {"-m", "--module-name"});
  // `module` becomes a view into `named`, which must stay alive until the finding is built.
  if (named) module = *named;
  const std::size_t dot = module.rfind('.');
  // Keeps only the part after the last dot: "ansible.builtin.copy" becomes "copy", which is not
  // quiet and is reported as "ansible -m copy".
  if (dot != std::string_view::npos) module.remove_prefix(dot + 1);
  if (is_one_of(module, kAnsibleQuietModules)) return std::nullopt;
  return "инфраструктура: ansible -m " + std::string(module);
}

// A playbook's tasks change the machines it names; the listing and checking options run none.
std::optional<GuardFinding> playbook_rule(const ProgramCall& c) {
  if (c.positional.empty() || has_any_of(c.args, {"--syntax-check", "--list-hosts", "--list-tasks", "--list-tags",
                                                  "--version", "-h", "--help"}))
    return std::nullopt;
  // The first positional word may be the value of an option: "-i hosts.ini site.yml" gives
  // {"hosts.ini", "site.yml"}, and the extension picks out "site.yml".
  const auto playbook = std::find_if(c.positional.begin(), c.positional.end(), [](std::string_view word) {
    return word.ends_with(".yml") || word.ends_with(".yaml");
  });
  // Without a recognisable playbook name the call is still reported, only without naming the file.
  if (playbook == c.positional.end()) return GuardFinding("инфраструктура: ansible-playbook");
  return "инфраструктура: ansible-playbook " + std::string(*playbook);
}

// surge and vercel deploy the current folder when called bare; now does too and has no other
// command that changes anything.
std::optional<GuardFinding> deployment_rule(const ProgramCall& c) {
  // Options do not count as positional words, so "vercel --prod" is a deployment too.
  if (c.positional.empty()) return "выкладка (" + std::string(c.name) + ")";
  if (c.name == "now") return std::nullopt;
  return check_cloud_command(c.name, c.positional);
}

// A name may stand only once across all the rule lists, since build_rule_table aborts on a second
// one. Names are matched exactly against the lower-case base name without ".exe". Programs that
// share a rule are told apart by the call's name.
constexpr ClassifierRow kCloudRows[] = {
    {"docker", container_rule},
    {"podman", container_rule},
    {"nerdctl", container_rule},
    {"docker-compose", container_rule},
    {"podman-compose", container_rule},
    {"kubectl", kubernetes_rule},
    {"oc", kubernetes_rule},
    {"helm", helm_rule},
    {"terraform", terraform_rule},
    {"tofu", terraform_rule},
    {"terragrunt", terraform_rule},
    {"pulumi", pulumi_rule},
    {"aws", cloud_rule},
    {"az", cloud_rule},
    {"gcloud", cloud_rule},
    {"gsutil", cloud_rule},
    {"yc", cloud_rule},
    {"oci", cloud_rule},
    {"doctl", cloud_rule},
    {"hcloud", cloud_rule},
    {"scw", cloud_rule},
    {"mc", cloud_rule},
    {"s3cmd", cloud_rule},
    {"rclone", cloud_rule},
    {"eb", cloud_rule},
    {"fly", cloud_rule},
    {"flyctl", cloud_rule},
    {"heroku", cloud_rule},
    {"render", cloud_rule},
    {"railway", cloud_rule},
    {"netlify", cloud_rule},
    {"amplify", cloud_rule},
    {"firebase", cloud_rule},
    {"wrangler", cloud_rule},
    {"supabase", cloud_rule},
    {"serverless", cloud_rule},
    {"sls", cloud_rule},
    {"cdk", cloud_rule},
    {"sam", cloud_rule},
    {"ansible", ansible_rule},
    {"ansible-playbook", playbook_rule},
    {"surge", deployment_rule},
    {"vercel", deployment_rule},
    {"now", deployment_rule},
};

} // namespace

// The span refers to a constant array with static storage, so it and the names in it stay valid
// for the classifier's table.
std::span<const ClassifierRow> cloud_rule_rows() { return kCloudRows; }

} // namespace velmo::guard
