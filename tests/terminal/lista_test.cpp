#include "terminal/lista.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

constexpr bool W = false;  // PowerShell on the other side
constexpr bool U = true;   // sh on the other side

struct Caso {
  const char* comando;
  bool unix;
  bool pasa;
};

// Every answer of the allow-list in one table: the documented examples first, then the
// forms that must ask the technician although a plain reading would let them through.
const Caso kCasos[] = {
    {"ipconfig /all", W, true},
    {"ipconfig /release", W, false},
    {"ipconfig", W, true},
    {"Get-Service | Where-Object Status -eq 'Running'", W, true},
    {"Get-Credential", W, false},
    {"Get-ChildItem C:\\Windows", W, true},
    {".\\systeminfo.exe", W, true},
    {"systeminfo.exe.exe", W, true},
    {"dir > out.txt", W, false},
    {"dir 2>&1", W, true},
    {"ping -n 1 host && del x", W, false},
    {"echo {x}", W, false},
    {"Start-Process notepad", W, false},
    {"", W, false},
    {"   \t ", W, false},
    {"ls -la; sudo reboot", U, false},
    {"ip link set eth0 down", U, false},
    {"ip addr", U, true},
    {"systemctl restart x", U, false},
    {"systemctl status ssh --no-pager", U, true},
    {"netsh interface show interface", W, true},
    {"netsh interface set interface x disable", W, false},
    {"wmic os get caption", W, true},
    {"wmic process call create x", W, false},
    {"findstr \"a;b\" archivo.txt", W, true},
    {"dir; \"\"", W, false},
    {"findstr \"a;b archivo.txt | del x", W, true},  // the open quote swallows the rest
    {"echo a\"b\"c", W, true},
    {"sc query wuauserv", W, true},
    {"sc stop wuauserv", W, false},
    {"arp -a", W, true},
    {"arp -d *", W, false},
    {"route print", W, true},
    {"route delete 0.0.0.0", W, false},
    {"powercfg /list", W, true},
    {"powercfg /change x", W, false},
    {"Remove-Item x", W, false},
    {"type C:\\a.txt | Out-String", W, true},
    {"Get-Process | Stop-Process", W, false},
    {"ls", W, true},
    {"cat /etc/hostname", U, true},
    {"uname -a && df -h", U, false},  // "&&" is no read-only separator on sh
    {"ps aux | grep ssh | head -5", U, true},
    {"dmesg 2>&1 | tail", U, true},
    {"journalctl -u ssh --since today", U, true},
    {"rm -rf /tmp/x", U, false},
    {"find / -name x -delete", U, false},
    {"find . -exec rm {} ;", U, false},
    {"ls | xargs rm", U, false},
    {"curl http://x", U, false},
    {"echo x > /etc/passwd", U, false},
    {"cat < /etc/shadow", U, false},
    {"echo $(id)", U, false},
    {"echo `id`", U, false},
    {"ip -br a", U, true},
    {"ip route get 1.1.1.1", U, true},
    {"ip neigh", U, false},
    {"systemctl", U, false},
    {"hostname", U, true},
    {"Get-Date", U, false},  // PowerShell names mean nothing to sh

    // Hidden second commands.
    {"ls & rm -rf ~", U, false},
    {"ls \\\"; rm x", U, false},
    {"ls \\; rm x", U, false},
    {"ls |& cat", U, false},
    {"ls (rm x)", U, false},
    {"Get-Date (Remove-Item x)", W, false},
    {"Get-Date -Format s", W, true},
    // Options of allowed programs that write or run something.
    {"sort -o f x", U, false},
    {"sort -rno f x", U, false},
    {"sort --outp=f x", U, false},
    {"sort --compress-program=sh x", U, false},
    {"sort -t o -k2 x", U, true},
    {"uniq a b", U, false},
    {"uniq -c a", U, true},
    {"find / -fprint /tmp/x", U, false},
    {"find / -fls /tmp/x", U, false},
    {"find / -name '*.log'", U, true},
    {"nmcli radio wifi off", U, false},
    {"nmcli c d casa", U, false},
    {"nmcli con de casa", U, false},
    {"nmcli device status", U, true},
    {"nmcli -f NAME con show", U, true},
    {"nmcli dev wifi list", U, true},
    {"nmcli dev wifi connect casa", U, false},
    {"nmcli general hostname nuevo", U, false},
    {"journalctl --vacuum-size=1M", U, false},
    {"journalctl --rot", U, false},
    {"date -s 2020-01-01", U, false},
    {"date --set=2020-01-01", U, false},
    {"date -us 10:00", U, false},
    {"date -Iseconds", U, true},
    {"hostname nuevo", U, false},
    {"hostname -F /tmp/n", U, false},
    {"hostname -f", U, true},
    {"ifconfig", U, true},
    {"ifconfig -a", U, true},
    {"ifconfig eth0", U, true},
    {"ifconfig eth0 10.0.0.1", U, false},
    {"ifconfig eth0 mtu 1400", U, false},
    {"resolvectl status", U, true},
    {"resolvectl dns eth0", U, true},
    {"resolvectl dns eth0 1.1.1.1", U, false},
    {"resolvectl flush-caches", U, false},
    {"dmesg -c", U, false},
    {"dmesg -C", U, false},
    {"dmesg --clear", U, false},
    {"dmesg -T", U, true},
    {"file -C -m x", U, false},
    {"file /bin/ls", U, true},
    {"ss -K dst 1.2.3.4", U, false},
    {"ss -tlnp", U, true},
    // ip takes prefixes of its words.
    {"ip link s eth0 mtu 1400", U, false},
    {"ip a a 10.0.0.1/24 dev eth0", U, false},
    {"ip r d default", U, false},
    {"ip -c netns exec x id", U, false},
    {"ip -batch /tmp/x", U, false},
    {"ip -c -b /tmp/x", U, false},
    {"ip -c a sh dev eth0", U, true},
};

TEST(ListaLectura, Tabla) {
  for (const auto& c : kCasos) {
    EXPECT_EQ(passes_auto_run_test(c.comando, c.unix), c.pasa)
        << "«" << c.comando << "» " << (c.unix ? "sh" : "PowerShell");
  }
}

TEST(ListaLectura, Largo) {
  EXPECT_TRUE(passes_auto_run_test("echo " + std::string(495, 'a'), W));
  EXPECT_FALSE(passes_auto_run_test("echo " + std::string(496, 'a'), W));
  EXPECT_TRUE(passes_auto_run_test("  echo " + std::string(495, 'a') + "\n ", W));  // trimmed first
}

TEST(ListaLectura, Segmentos) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_segments("a || b ;| c && d & e"), (V{"a", "b", "c", "d & e"}));
  EXPECT_EQ(split_segments("findstr \"x;y\" f"), V{"findstr \"x;y\" f"});
  EXPECT_EQ(split_segments("echo 'a|b\nc"), V{"echo 'a|b\nc"});
  EXPECT_EQ(split_segments(" ; \n |"), V{});
  EXPECT_EQ(split_segments("a|||b"), (V{"a", "b"}));
}

TEST(ListaLectura, Palabras) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_words("Get-Service  'Running'\t\"X\""), (V{"get-service", "running", "x"}));
  EXPECT_EQ(split_words("a\"b\"c \"\"\""), (V{"a\"b\"c", ""}));
  EXPECT_EQ(split_words("ls\u00a0-LA"), (V{"ls", "-la"}));
  // Only ASCII letters are lowered: the Kelvin sign stays what it is.
  EXPECT_EQ(split_words("\u212Aill"), V{"\u212Aill"});
}

TEST(ListaLectura, Predicados) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(ipconfig_args_allowed(V{}));
  EXPECT_FALSE(ipconfig_args_allowed(V{"/all", "/renew"}));
  EXPECT_TRUE(netsh_has_forbidden_arg(V{"int", "reset"}));
  EXPECT_TRUE(wmic_has_read_verb(V{"os", "list"}));
  EXPECT_FALSE(wmic_has_forbidden_arg(V{"os", "get"}));
  EXPECT_TRUE(ip_has_forbidden_arg(V{"-c", "route", "replace"}));
  EXPECT_FALSE(arp_args_allowed(V{}));
  EXPECT_TRUE(is_read_only_command(V{"Get-Date", "ft"}, false));
  EXPECT_FALSE(is_read_only_command(V{"Get-Date", "kill 1"}, false));
}

}  // namespace
}  // namespace kv
