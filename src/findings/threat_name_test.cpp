#include "findings/threat_name.h"

#include <gtest/gtest.h>

namespace qv::findings {
namespace {

TEST(ThreatName, TableRows) {
  struct Case {
    std::string category, want;
  } cases[] = {
      {"config_injection", "Trojan:JS/PolinRider.ConfigInject"},
      {"xor_key", "Trojan:JS/PolinRider.ConfigInject"},
      {"c2_connection", "Behavior:Net/PolinRider.C2"},
      {"stage4_runtime", "Backdoor:JS/RuntimeDevLink"},
      {"obfuscated_code", "Trojan:JS/Generic.Obfuscated"},
      {"dependency_confusion", "Suspicious:Script/Generic.DependencyConfusion"},
      {"credential_exposure", "Risk:File/Secrets.Exposed"},
      {"history_incomplete", "Notice:Check.Incomplete"},
      {"system_check_incomplete", "Notice:Check.Incomplete"},
      {"scan_incomplete", "Notice:Check.Incomplete"},
      {"persistence", "Trojan:Script/Generic"},
      {"", "Trojan:Script/Generic"},
      {"Config_Injection", "Trojan:Script/Generic"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreatName(Finding{.Category = c.category}), c.want) << c.category;
  }
}

TEST(ThreatName, PersistenceKeywordsAnywhereIgnoringCase) {
  struct Case {
    std::string name;
    Finding f;
    bool campaign;
  } cases[] = {
      {"evidence",
       {.Category = "persistence_schtasks", .Meta = {.Evidence = {"a", "task SvcHostUpdate"}}},
       true},
      {"title", {.Category = "persistence_cron", .Title = "RuntimeDev agent"}, true},
      {"details",
       {.Category = "persistence_startup", .Details = "runs MicrosoftCLROptimization"},
       true},
      {"path", {.Category = "persistence_launchd", .Path = "/L/com.vscodeupdater.plist"}, true},
      {"systemd unit",
       {.Category = "persistence_systemd", .Meta = {.SystemdUnit = "sstar_x.service"}},
       true},
      {"dotted capital I lower-cases to i",
       {.Category = "persistence_registry", .Title = "RUNT\xc4\xb0MEDEV"},
       true},
      {"keyword split by the join",
       {.Category = "persistence_cron", .Title = "runtime", .Details = "dev"},
       false},
      {"no keyword",
       {.Category = "persistence_autostart", .Title = "updater", .Meta = {.Evidence = {"x"}}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreatName(c.f),
              c.campaign ? "Backdoor:Script/PolinRider.Persist" : "Backdoor:Script/Generic.Persist")
        << c.name;
  }
}

}  // namespace
}  // namespace qv::findings
