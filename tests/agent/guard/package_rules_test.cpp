/*
 * Pins the exact finding text that classify_line returns for command lines of package managers,
 * code-hosting clients and package runners. Every test hands a table of cases to expect_cases,
 * which classifies each line against the state of the GuardProject fixture and compares the result
 * as a whole. Quiet lines sit next to similar lines that give a finding, so a rule that becomes
 * too broad fails here just as one that becomes too narrow does.
 */
#include "classify_line.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

namespace velmo::guard {
namespace package_rule_tests {

using velmo::guard::testing::classify_line;
using velmo::guard::testing::GuardProject;

// The enclosing namespace keeps this type apart from the differently shaped Case in
// option_commands_test.cpp; two definitions under one qualified name would break the
// one-definition rule if both files were linked together.
struct Case {
  const char* line;
  const char* finding; // "" for none
};

class PackageRules : public GuardProject {
 protected:
  void expect_cases(std::initializer_list<Case> cases) const {
    // EXPECT_EQ lets the remaining cases run after a mismatch. A failure is reported at this line
    // whatever the table, so the streamed command line is what identifies the case.
    for (const Case& c : cases) EXPECT_EQ(classify_line(c.line, state()), c.finding) << c.line;
  }
};

// The same word can differ by program: bare yarn installs, while bare npm gives nothing. A missing
// argument also matters, since "npm run" and "npm version" stay quiet until a script or a new
// version is named. In "npm audit --json fix" the option is skipped to find fix, and "npm set" is
// reported under the name npm config.
TEST_F(PackageRules, NodePackageManagers) {
  expect_cases({
      {"npm install", "установка пакетов (npm install)"},
      {"npm i -D x", "установка пакетов (npm i)"},
      {"pnpm add x", "установка пакетов (pnpm add)"},
      {"npm isntall x", "установка пакетов (npm isntall)"},
      // The package's own scripts run: code the guard does not read.
      {"npm run build", "запуск скриптов проекта (npm run)"},
      {"npm test", "запуск скриптов проекта (npm test)"},
      {"pnpm run-script lint", "запуск скриптов проекта (pnpm run-script)"},
      {"yarn start", "запуск скриптов проекта (yarn start)"},
      {"npm run", ""},
      {"npm ls", ""},
      {"npm", ""},
      {"yarn", "установка пакетов (yarn)"},
      {"yarn --frozen-lockfile", "установка пакетов (yarn)"},
      {"yarn build", ""},
      {"npm publish", "публикация и учётная запись (npm publish)"},
      {"npm login", "публикация и учётная запись (npm login)"},
      {"npm dist-tag add x", "публикация и учётная запись (npm dist-tag)"},
      {"npm config get registry", ""},
      {"npm config", ""},
      {"npm config set registry r", "настройки пакетного менеджера (npm config)"},
      {"yarn config delete x", "настройки пакетного менеджера (yarn config)"},
      {"npm set x y", "настройки пакетного менеджера (npm config)"},
      {"npm audit", ""},
      {"npm audit --json fix", "установка пакетов (npm audit fix)"},
      {"npm version patch", "npm version: меняет версию, делает коммит и метку git"},
      {"pnpm version --no-git-tag-version major", "pnpm version: меняет версию, делает коммит и метку git"},
      {"npm version", ""},
      {"bun install", "установка пакетов (bun install)"},
      {"bun run dev", "запуск скриптов проекта (bun run)"},
  });
}

// For gh api, a field such as -f name=x is enough for a finding without -X, because gh then sends
// POST by default; an explicit get passes even in lower case. For pacman and its kin the operation
// letter decides: -Syu and -Rns are reported, -Qi is not.
TEST_F(PackageRules, GoAndHostingClients) {
  expect_cases({
      {"go get x", "установка пакетов (go get)"},
      {"go install x@latest", "установка пакетов (go install)"},
      {"go build ./...", ""},
      {"gh pr view 1", ""},
      {"gh pr list", ""},
      {"gh repo", ""},
      {"gh pr merge 1", "GitHub: gh pr merge"},
      {"glab mr create", "GitLab: glab mr create"},
      {"gh secret set X", "GitHub: gh secret set"},
      {"gh browse", ""},
      {"gh api repos/x", ""},
      {"gh api --method get x", ""},
      {"gh api -X DELETE repos/x", "gh api: изменение через API"},
      {"gh api -XHEAD repos/x", "gh api: изменение через API"},
      {"gh api -f name=x repos/x", "gh api: изменение через API"},
      {"glab api --input body.json x", "glab api: изменение через API"},
      {"pacman -Syu", "установка программ (pacman)"},
      {"yay -S x", "установка программ (yay)"},
      {"paru -Rns x", "установка программ (paru)"},
      {"pacman -Qi x", ""},
      {"pacman -S", "установка программ (pacman)"},
  });
}

// Verbs belong to their program: tap counts for brew but not for yum. Position counts too, so
// install as the argument of "pip3 show" gives nothing. Nested subcommands appear in full in the
// finding, as in "uv pip install".
TEST_F(PackageRules, OtherPackageManagers) {
  expect_cases({
      {"pip install x", "установка пакетов (pip install)"},
      {"pip list", ""},
      {"brew install x", "установка программ (brew install)"},
      {"brew tap x", "установка программ (brew tap)"},
      {"apt-get dist-upgrade", "установка программ (apt-get dist-upgrade)"},
      {"apt full-upgrade", "установка программ (apt full-upgrade)"},
      {"snap refresh", "установка программ (snap refresh)"},
      {"yum tap x", ""},
      {"cargo build", ""},
      {"cargo login", "установка пакетов (cargo login)"},
      {"uv pip install x", "установка пакетов (uv pip install)"},
      {"uv add x", "установка пакетов (uv add)"},
      {"uv run pytest", ""},
      {"conda env create", "установка пакетов (conda env create)"},
      {"dotnet tool install x", "установка пакетов (dotnet tool install)"},
      {"pip3 show install", ""},
      {"nix-env -i x", ""},
  });
}

// Package runners that fetch a package before they run it; running a local program stays quiet.
TEST_F(PackageRules, PackageRunnersThatFetchAndRun) {
  // Only options before the program's name belong to the runner: "npx -p cowsay" names a package
  // to fetch, while the -p in "npx tsc -p tsconfig.json" is tsc's own. An option's value must be
  // skipped as well; otherwise the address after --registry would pass for the program and the -y
  // behind it would be missed.
  expect_cases({
      {"npx -y some-generator", "установка пакетов (npx)"},
      {"npx --yes create-thing app", "установка пакетов (npx)"},
      {"npx -p cowsay cowsay hi", "установка пакетов (npx)"},
      {"npx --package=cowsay cowsay", "установка пакетов (npx)"},
      {"npx tsc --noEmit", ""},
      {"npx tsc -p tsconfig.json", ""},
      {"npx --registry https://r.example -y x", "установка пакетов (npx)"},
      {"npm exec -- tsc -p .", ""},
      {"npm --yes exec x", "установка пакетов (npm exec)"},
      {"npm exec --yes x", "установка пакетов (npm exec)"},
      {"npm x -p x -- x", "установка пакетов (npm x)"},
      {"npm exec tsc", ""},
      {"pnpm dlx create-vite", "установка пакетов (pnpm dlx)"},
      {"yarn dlx x", "установка пакетов (yarn dlx)"},
      {"pnpm exec tsc", ""},
      {"bunx x", "установка пакетов (bunx)"},
      {"bun x x", "установка пакетов (bun x)"},
      {"bun run build", "запуск скриптов проекта (bun run)"},
      {"uvx ruff check", "установка пакетов (uvx)"},
      {"uvx --from ruff==0.5 ruff", "установка пакетов (uvx)"},
      {"uvx --version", ""},
      {"uv tool run ruff", "установка пакетов (uv tool run)"},
      {"uv tool list", ""},
      {"pipx run black .", "установка пакетов (pipx run)"},
      {"pipx list", ""},
  });
}

} // namespace package_rule_tests
} // namespace velmo::guard
