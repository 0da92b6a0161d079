/*
 * Checks which finding, if any, the guard gives for commands that touch the system, and what
 * command an administrator wrapper runs. The fixture tests send whole lines through classify_line
 * with the project's state and compare the finding as exact text, so a changed wording in the
 * rules must be changed here too. The last test calls admin_wrapped_command directly with the
 * program's name and its remaining words, and expects a command line or no value.
 */
#include "agent/guard/classifier_rules.hpp"
#include "classify_line.hpp"
#include "guard_project.hpp"

#include <gtest/gtest.h>

namespace velmo::guard {
namespace system_rule_tests {

using velmo::guard::testing::classify_line;
using velmo::guard::testing::GuardProject;
using velmo::guard::testing::line_words;

struct Case {
  const char* line;
  const char* finding; // "" for none
};

class SystemRules : public GuardProject {
 protected:
  // A failing row is reported with its line and the loop goes on, so one run shows every mismatch
  // in the table.
  void expect_cases(std::initializer_list<Case> cases) const {
    for (const Case& c : cases) EXPECT_EQ(classify_line(c.line, state()), c.finding) << c.line;
  }
};

// Many programs appear in pairs, one call that only reads and one that changes something. The
// match can depend on the whole set of words: crontab -l passes, but crontab -l -u root does not.
// Subcommands of sc and reg are matched in any letter case, and systemctl's options are passed
// over, so --user enable x is named as systemctl enable.
TEST_F(SystemRules, AdministratorProcessesAndServices) {
  expect_cases({
      {"sudo ls", "права администратора (sudo)"},
      {"doas", "права администратора (sudo)"},
      {"runas /user:admin cmd", "права администратора (sudo)"},
      {"kill -0 123", ""},
      {"kill -l", ""},
      {"kill 123", "управление системой (kill)"},
      {"kill -9 123", "управление системой (kill)"},
      {"pkill node", "управление системой (pkill)"},
      {"set-executionpolicy bypass", "управление системой (set-executionpolicy)"},
      {"crontab -l", ""},
      {"crontab -l -u root", "управление системой (crontab)"},
      {"crontab", "управление системой (crontab)"},
      {"crontab -r", "управление системой (crontab)"},
      {"systemctl status nginx", ""},
      {"systemctl", ""},
      {"systemctl restart nginx", "управление системой (systemctl restart)"},
      {"systemctl --user enable x", "управление системой (systemctl enable)"},
      {"service nginx status", ""},
      {"service --status-all", ""},
      {"service nginx restart", "управление системой (service)"},
      {"sc query x", ""},
      {"sc STOP x", "управление системой (sc)"},
      {"schtasks /Create /tn x", "управление системой (schtasks)"},
      {"reg query k", ""},
      {"reg ADD k", "реестр Windows (reg)"},
      {"reg export k f", ""},
  });
}

// Some options need the word after them to decide: scutil --nc list only shows connections, while
// scutil --nc start vpn opens one. The finding names the subcommand for defaults, launchctl and
// tmutil, but just the program for pmset, scutil, spctl and csrutil.
TEST_F(SystemRules, MacSettings) {
  expect_cases({
      {"defaults read x", ""},
      {"defaults write x k v", "управление системой (defaults write)"},
      {"launchctl list", ""},
      {"launchctl print system", ""},
      {"launchctl load x.plist", "управление системой (launchctl load)"},
      {"security find-generic-password -s x", "связка ключей macOS (security)"},
      {"pmset -g", ""},
      {"pmset sleepnow", "управление системой (pmset)"},
      {"scutil --get ComputerName", ""},
      {"scutil --set ComputerName x", "управление системой (scutil)"},
      {"scutil --nc list", ""},
      {"scutil --nc start vpn", "управление системой (scutil)"},
      {"spctl --status", ""},
      {"spctl --master-disable", "управление системой (spctl)"},
      {"csrutil status", ""},
      {"csrutil disable", "управление системой (csrutil)"},
      {"tmutil listbackups", ""},
      {"tmutil disable", "управление системой (tmutil disable)"},
      {"osascript -e 'display dialog 1'", "управление системой (osascript)"},
      {"softwareupdate -l", ""},
      {"softwareupdate -i -a", "установка программ (softwareupdate)"},
  });
}

// The arguments decide as much as the program. shred on /dev/sda is disk work, but on notes.txt or
// /dev/null it counts as deleting files, so a path under /dev is not enough by itself. ifconfig
// en0 shows an interface and passes until down follows. For diskutil apfs the word after apfs is
// checked, though the finding names only apfs. The python3.11 row shows that a dot in a program's
// name, as in mkfs.ext4, does not bring a finding on its own.
TEST_F(SystemRules, KeysDisksUsersAndNetwork) {
  expect_cases({
      {"gpg --list-keys", ""},
      {"gpg f", ""},
      {"gpg --verify f.sig f", ""},
      {"gpg --decrypt f", "ключи GPG"},
      {"gpg -d f", "ключи GPG"},
      {"ssh-add ~/.ssh/id_ed25519", "ключи SSH (ssh-add)"},
      {"ssh-keygen -l -f k", ""},
      {"ssh-keygen -t ed25519", "ключи SSH (ssh-keygen)"},
      {"diskutil list", ""},
      {"diskutil apfs list", ""},
      {"diskutil apfs deleteVolume x", "работа с дисками (diskutil apfs)"},
      {"diskutil eraseDisk x", "работа с дисками (diskutil eraseDisk)"},
      {"hdiutil info", ""},
      {"hdiutil attach x.dmg", "работа с дисками (hdiutil attach)"},
      {"mount", ""},
      {"mount /dev/sdb1 /mnt", "работа с дисками (mount)"},
      {"dd if=a of=b", "работа с дисками (dd)"},
      // Every file system's mkfs.TYPE, and the programs that format, wipe or partition a disk.
      {"mkfs.ext4 /dev/sdb1", "работа с дисками (mkfs.ext4)"},
      {"mkfs.vfat -F 32 /dev/sdc1", "работа с дисками (mkfs.vfat)"},
      {"mke2fs -t ext4 /dev/sdb1", "работа с дисками (mke2fs)"},
      {"mkswap /dev/sdb2", "работа с дисками (mkswap)"},
      {"wipefs -a /dev/sdb", "работа с дисками (wipefs)"},
      {"blkdiscard /dev/nvme0n1", "работа с дисками (blkdiscard)"},
      {"sgdisk --zap-all /dev/sda", "работа с дисками (sgdisk)"},
      {"shred -n 1 /dev/sda", "работа с дисками (shred)"},
      {"shred -u notes.txt", "удаление файлов"},
      {"shred /dev/null", "удаление файлов"},
      {"python3.11 x.py", ""},
      {"useradd bob", "управление пользователями (useradd)"},
      {"passwd", "управление пользователями (passwd)"},
      {"ufw status", "настройки сети (ufw)"},
      {"ifconfig en0", ""},
      {"ifconfig en0 down", "настройки сети (ifconfig)"},
      {"ip addr show", ""},
      {"ip route add x via y", "настройки сети (ip)"},
      {"route -n", ""},
      {"networksetup -listallnetworkservices", ""},
      {"networksetup -getdnsservers Wi-Fi", ""},
      {"networksetup -setdnsservers x y", "настройки сети (networksetup)"},
  });
}

TEST(AdminWrappedCommand, CommandPastTheWrappersOptions) {
  struct WrapperCase {
    const char* line;
    const char* command; // nullptr: the call runs no command
  };
  // An option's value has to be skipped with the option, or root in sudo -u root rm x would be
  // taken for the command. The value may be attached (-uroot), follow a cluster (-Eu root), or
  // belong to a long option that is shortened (--us root). For su the last -c wins, -s replaces sh
  // as the shell, and the user name may stand before or after the options. Words are quoted again
  // only where they need it: reboot stays bare, 'rm -rf /' does not.
  const WrapperCase cases[] = {
      {"sudo rm -rf /", "rm -rf /"},
      {"sudo -u root -g wheel rm x", "rm x"},
      {"sudo -uroot -E rm x", "rm x"},
      {"sudo -Eu root rm x", "rm x"},
      {"sudo --user=root --preserve-env rm x", "rm x"},
      {"sudo --user root rm x", "rm x"},
      {"sudo --us root rm x", "rm x"},
      {"sudo -R /srv/root -D /tmp rm x", "rm x"},
      {"sudo -- rm -- -x", "rm -- -x"},
      {"sudo sh -c 'rm -rf /'", "sh -c 'rm -rf /'"},
      {"sudo echo 'a;b' '$x'", "echo 'a;b' '$x'"},
      {"sudo -n VAR=1 make install", "VAR=1 make install"},
      {"sudo -u root", nullptr},
      {"sudo -l", nullptr},
      {"sudo", nullptr},
      // A shell started without a command runs what it reads.
      {"sudo -i", "sh"},
      {"sudo -su root", "sh"},
      {"sudo --login", "sh"},
      {"doas -u root rm x", "rm x"},
      {"doas -n -C /etc/doas.conf ls", "ls"},
      {"doas -s", "sh"},
      {"doas", nullptr},
      {"pkexec --user root rm x", "rm x"},
      {"pkexec --disable-internal-agent rm x", "rm x"},
      {"pkexec", "sh"},
      // su hands its -c text to the shell.
      {"su -c 'rm -rf /'", "sh -c 'rm -rf /'"},
      {"su - root -c 'rm -rf /'", "sh -c 'rm -rf /'"},
      {"su root --command=reboot", "sh -c reboot"},
      {"su -lc reboot", "sh -c reboot"},
      {"su -c ls -c reboot", "sh -c reboot"},
      {"su -s /usr/bin/python3 -c 'print(1)' bob", "/usr/bin/python3 -c 'print(1)'"},
      {"su -s /bin/zsh root", "/bin/zsh"},
      {"su", "sh"},
      // runas takes the program with its words as one argument: a command line of its own.
      {"runas /user:admin /noprofile 'cmd /c del x'", "cmd /c del x"},
      {"runas /user:admin", nullptr},
  };
  for (const WrapperCase& c : cases) {
    // The first word is split off because the function takes the program's name apart from its
    // arguments. Taking front() requires a row with at least one word.
    std::vector<std::string> words = line_words(c.line);
    const std::string name = words.front();
    words.erase(words.begin());
    const auto command = admin_wrapped_command(name, words);
    // A null expectation needs its own branch, since building a std::string from a null pointer is
    // undefined behaviour.
    if (c.command == nullptr) {
      EXPECT_EQ(command, std::nullopt) << c.line;
    } else {
      EXPECT_EQ(command, std::optional<std::string>(c.command)) << c.line;
    }
  }
  // A program that is not a wrapper gives no value, whatever its arguments are.
  EXPECT_EQ(admin_wrapped_command("ls", line_words("-l")), std::nullopt);
}

} // namespace system_rule_tests
} // namespace velmo::guard
