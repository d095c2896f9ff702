// The firewall on Linux: netfilter has no inbound rules per program, so nothing can block
// this executable by itself and no rule can be written for it. The check runs nothing (the
// flag stays false) and the button job never confirms a rule.
#include <filesystem>

#include "red/firewall.h"

namespace kv {

namespace {

class FirewallLinux final : public PlataformaFirewall {
 public:
  std::optional<std::string> executable_path() override {
    std::error_code ec;
    auto ruta = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return ruta.string();
  }
  Resultado<std::string> run_captured(const OrdenProceso&) override { return fallo(SIN_REGLAS); }
  Resultado<int> run_inheriting(const OrdenProceso&) override { return fallo(SIN_REGLAS); }

 private:
  static constexpr const char* SIN_REGLAS = "este sistema no tiene reglas de firewall por programa";
};

}  // namespace

std::shared_ptr<PlataformaFirewall> platform_firewall() {
  static const auto p = std::make_shared<FirewallLinux>();
  return p;
}

}  // namespace kv
