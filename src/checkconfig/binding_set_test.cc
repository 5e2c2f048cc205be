#include "checkconfig/binding_set.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morv::checkconfig {
namespace {

gatewayService injecting(std::string name, std::string id, std::string ns = "",
                         std::string partition = "") {
  return gatewayService{std::move(name), std::move(ns), std::move(partition),
                        gatewayCredential{"inject", std::move(id)}};
}

gatewayService withMode(std::string mode, std::string id = "") {
  return gatewayService{"svc", "", "", gatewayCredential{std::move(mode), std::move(id)}};
}

gatewayExport exportOf(std::vector<gatewayService> services, std::string timeout = "5s") {
  return gatewayExport{"terminating-gateway", gatewayCredentialInjection{"/run/p.sock", timeout},
                       std::move(services)};
}

TEST(GatewayBindingSet, Failures) {
  struct Case {
    const char* name;
    gatewayExport gateway;
    const char* want;
  };
  gatewayExport wrong_kind = exportOf({});
  wrong_kind.Kind = "ingress-gateway";
  gatewayExport no_credential = exportOf({injecting("a", "b1")});
  no_credential.Services.push_back(gatewayService{"plain", "", "", std::nullopt});
  const Case cases[] = {
      {"kind", wrong_kind, "gateway credential injection is not enabled"},
      {"timeout_0", exportOf({}, "0"), "gateway credential injection has an invalid message timeout"},
      {"timeout_0s", exportOf({}, "0s"), "gateway credential injection has an invalid message timeout"},
      {"timeout_negative", exportOf({}, "-1s"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_no_unit", exportOf({}, "5"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_empty", exportOf({}, ""),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_bad_unit", exportOf({}, "5d"),
       "gateway credential injection has an invalid message timeout"},
      {"credential_missing", no_credential, "gateway service credential mode is missing"},
      {"none_with_binding", exportOf({withMode("none", "b1")}),
       "gateway service none credential has a binding"},
      {"inject_without_id", exportOf({injecting("a", "")}),
       "credential binding has an empty ID or service"},
      {"inject_without_name", exportOf({injecting("", "b1")}),
       "credential binding has an empty ID or service"},
      {"duplicate_id", exportOf({injecting("a", "b1"), injecting("b", "b1")}),
       "gateway has duplicate credential binding"},
      {"duplicate_destination_default_namespace",
       exportOf({injecting("a", "b1", ""), injecting("a", "b2", "default")}),
       "gateway has duplicate credential destination"},
      {"duplicate_destination_default_partition",
       exportOf({injecting("a", "b1", "ns", "default"), injecting("a", "b2", "ns", "")}),
       "gateway has duplicate credential destination"},
      {"mode_capitalised", exportOf({withMode("Inject", "b1")}),
       "gateway service credential mode is invalid"},
      {"mode_empty", exportOf({withMode("")}), "gateway service credential mode is invalid"},
      // Services are judged in order: the first fault decides.
      {"first_fault_wins",
       exportOf({withMode("bogus"), gatewayService{"x", "", "", std::nullopt}}),
       "gateway service credential mode is invalid"},
  };
  for (const Case& c : cases) {
    bindingSet set{bindingKey{"stale", "s", "n", "p"}};
    Error err = gatewayBindingSet(c.gateway, &set);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_TRUE(set.empty()) << c.name;
  }
}

TEST(GatewayBindingSet, CollectsInjectingServices) {
  bindingSet set;
  ASSERT_FALSE(gatewayBindingSet(
      exportOf({injecting("pay", "b1"), withMode("none"), injecting("pay", "b2", "ns", "p"),
                injecting("pay", "B1", "other")},
               "1ms"),
      &set));
  const bindingSet want{bindingKey{"b1", "pay", "default", "default"},
                        bindingKey{"b2", "pay", "ns", "p"},
                        bindingKey{"B1", "pay", "other", "default"}};
  EXPECT_EQ(set, want);

  ASSERT_FALSE(gatewayBindingSet(exportOf({withMode("none")}, "1.5h"), &set));
  EXPECT_TRUE(set.empty());
}

Config configOf(std::vector<Binding> bindings) {
  return Config{1, "/creds", std::move(bindings)};
}

Binding binding(std::string id, std::string service, std::string ns, std::string partition) {
  return Binding{std::move(id), Identity{std::move(service), std::move(ns), std::move(partition)},
                 "f.json", "x-api-key", ""};
}

TEST(MatchBindingSets, NormalisedKeysCompare) {
  const char* mismatch = "gateway bindings do not match processor bindings";
  bindingSet gateway;
  ASSERT_FALSE(gatewayBindingSet(
      exportOf({injecting("pay", "b1", "default"), injecting("ship", "b2", "", "")}), &gateway));

  // An empty namespace on one side equals "default" on the other, both ways.
  Config cfg = configOf({binding("b1", "pay", "", ""), binding("b2", "ship", "default", "default")});
  EXPECT_FALSE(matchBindingSets(gateway, processorBindingSet(cfg)));

  const Config differs_in_one_key =
      configOf({binding("b1", "pay", "", ""), binding("b2", "ship", "other", "")});
  EXPECT_EQ(matchBindingSets(gateway, processorBindingSet(differs_in_one_key)).text(), mismatch);
  const Config id_case = configOf({binding("B1", "pay", "", ""), binding("b2", "ship", "", "")});
  EXPECT_EQ(matchBindingSets(gateway, processorBindingSet(id_case)).text(), mismatch);
  const Config fewer = configOf({binding("b1", "pay", "", "")});
  EXPECT_EQ(matchBindingSets(gateway, processorBindingSet(fewer)).text(), mismatch);
  EXPECT_EQ(matchBindingSets(bindingSet{}, processorBindingSet(fewer)).text(), mismatch);
}
}  // namespace
}  // namespace morv::checkconfig
