/*
 * Covers the validation of a gateway export and its comparison with a processor configuration.
 * Small builders create exports that are valid except for what a test changes, so each failure row
 * isolates one fault. Error cases compare the exact message, while successful calls are recognised
 * by an error that converts to false.
 */
#include "checkconfig/binding_set.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace morv::checkconfig {
namespace {

// Namespace and partition default to empty, which leaves it to the code under test to fill them
// in.
GatewayService Injecting(std::string name, std::string id, std::string ns = "",
                         std::string partition = "") {
  return GatewayService{std::move(name), std::move(ns), std::move(partition),
                        GatewayCredential{"inject", std::move(id)}};
}

// Gives a service with a fixed name and any mode text, including ones the validator must refuse.
GatewayService WithMode(std::string mode, std::string id = "") {
  return GatewayService{"svc", "", "", GatewayCredential{std::move(mode), std::move(id)}};
}

// The kind and the default timeout both pass validation, so by default only the services can cause
// an error.
GatewayExport ExportOf(std::vector<GatewayService> services, std::string timeout = "5s") {
  return GatewayExport{"terminating-gateway", GatewayCredentialInjection{"/run/p.sock", timeout},
                       std::move(services)};
}

TEST(GatewayBindingSet, Failures) {
  struct Case {
    const char* name;
    GatewayExport gateway;
    const char* want;
  };
  GatewayExport wrong_kind = ExportOf({});
  wrong_kind.kind = "ingress-gateway";
  // The first service is valid and its key is collected before the second fails, which shows that
  // keys gathered earlier do not reach the caller.
  GatewayExport no_credential = ExportOf({Injecting("a", "b1")});
  no_credential.services.push_back(GatewayService{"plain", "", "", std::nullopt});
  // The timeout rows use empty service lists, so no service fault can hide the result. Each
  // duplicate destination row has two different IDs and spells the default scope once as "" and
  // once as "default"; they collide only if normalisation comes before the duplicate check.
  const Case cases[] = {
      {"kind", wrong_kind, "gateway credential injection is not enabled"},
      {"timeout_0", ExportOf({}, "0"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_0s", ExportOf({}, "0s"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_negative", ExportOf({}, "-1s"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_no_unit", ExportOf({}, "5"),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_empty", ExportOf({}, ""),
       "gateway credential injection has an invalid message timeout"},
      {"timeout_bad_unit", ExportOf({}, "5d"),
       "gateway credential injection has an invalid message timeout"},
      {"credential_missing", no_credential, "gateway service credential mode is missing"},
      {"none_with_binding", ExportOf({WithMode("none", "b1")}),
       "gateway service none credential has a binding"},
      {"inject_without_id", ExportOf({Injecting("a", "")}),
       "credential binding has an empty ID or service"},
      {"inject_without_name", ExportOf({Injecting("", "b1")}),
       "credential binding has an empty ID or service"},
      {"duplicate_id", ExportOf({Injecting("a", "b1"), Injecting("b", "b1")}),
       "gateway has duplicate credential binding"},
      {"duplicate_destination_default_namespace",
       ExportOf({Injecting("a", "b1", ""), Injecting("a", "b2", "default")}),
       "gateway has duplicate credential destination"},
      {"duplicate_destination_default_partition",
       ExportOf({Injecting("a", "b1", "ns", "default"), Injecting("a", "b2", "ns", "")}),
       "gateway has duplicate credential destination"},
      {"mode_capitalised", ExportOf({WithMode("Inject", "b1")}),
       "gateway service credential mode is invalid"},
      {"mode_empty", ExportOf({WithMode("")}), "gateway service credential mode is invalid"},
      // Services are judged in order: the first fault decides.
      {"first_fault_wins", ExportOf({WithMode("bogus"), GatewayService{"x", "", "", std::nullopt}}),
       "gateway service credential mode is invalid"},
  };
  for (const Case& c : cases) {
    // Starts with a leftover key so that the emptiness check below proves the function clears its
    // output on failure too.
    BindingSet set{BindingKey{"stale", "s", "n", "p"}};
    base::Error err = GatewayBindingSet(c.gateway, &set);
    EXPECT_EQ(err.text(), c.want) << c.name;
    EXPECT_TRUE(set.empty()) << c.name;
  }
}

TEST(GatewayBindingSet, CollectsInjectingServices) {
  BindingSet set;
  // Three services share the name "pay" but differ in namespace or partition, so their
  // destinations are distinct. "b1" and "B1" also count as two IDs, since case is kept. The
  // service with mode "none" adds no key.
  ASSERT_FALSE(GatewayBindingSet(
      ExportOf({Injecting("pay", "b1"), WithMode("none"), Injecting("pay", "b2", "ns", "p"),
                Injecting("pay", "B1", "other")},
               "1ms"),
      &set));
  const BindingSet want{BindingKey{"b1", "pay", "default", "default"},
                        BindingKey{"b2", "pay", "ns", "p"},
                        BindingKey{"B1", "pay", "other", "default"}};
  EXPECT_EQ(set, want);

  // Reuses the set holding three keys: a valid export that injects nothing must succeed and still
  // empty it.
  ASSERT_FALSE(GatewayBindingSet(ExportOf({WithMode("none")}, "1.5h"), &set));
  EXPECT_TRUE(set.empty());
}

config::Config ConfigOf(std::vector<config::Binding> bindings) {
  return config::Config{1, "/creds", std::move(bindings)};
}

// Only the ID and the identity reach the key; the remaining values are fillers that the comparison
// does not look at.
config::Binding MakeBinding(std::string id, std::string service, std::string ns,
                            std::string partition) {
  return config::Binding{std::move(id),
                         config::Identity{std::move(service), std::move(ns), std::move(partition)},
                         "f.json", "x-api-key", ""};
}

// Starts from a matching pair and then changes one thing at a time, so each mismatch has a single
// cause.
TEST(MatchBindingSets, NormalisedKeysCompare) {
  const char* mismatch = "gateway bindings do not match processor bindings";
  BindingSet gateway;
  ASSERT_FALSE(GatewayBindingSet(
      ExportOf({Injecting("pay", "b1", "default"), Injecting("ship", "b2", "", "")}), &gateway));

  // An empty namespace on one side equals "default" on the other, both ways.
  config::Config cfg =
      ConfigOf({MakeBinding("b1", "pay", "", ""), MakeBinding("b2", "ship", "default", "default")});
  EXPECT_FALSE(MatchBindingSets(gateway, ProcessorBindingSet(cfg)));

  // Both sets have two keys and the same IDs; only the namespace of "ship" differs, so comparing
  // sizes or IDs alone would miss it.
  const config::Config differs_in_one_key =
      ConfigOf({MakeBinding("b1", "pay", "", ""), MakeBinding("b2", "ship", "other", "")});
  EXPECT_EQ(MatchBindingSets(gateway, ProcessorBindingSet(differs_in_one_key)).text(), mismatch);
  // IDs are compared with case, so "B1" does not stand in for "b1".
  const config::Config id_case =
      ConfigOf({MakeBinding("B1", "pay", "", ""), MakeBinding("b2", "ship", "", "")});
  EXPECT_EQ(MatchBindingSets(gateway, ProcessorBindingSet(id_case)).text(), mismatch);
  // The processor's one key is also in the gateway set, so being a subset is not enough.
  const config::Config fewer = ConfigOf({MakeBinding("b1", "pay", "", "")});
  EXPECT_EQ(MatchBindingSets(gateway, ProcessorBindingSet(fewer)).text(), mismatch);
  // The reverse direction: a processor binding that the gateway does not inject is a mismatch as
  // well.
  EXPECT_EQ(MatchBindingSets(BindingSet{}, ProcessorBindingSet(fewer)).text(), mismatch);
}
}  // namespace
}  // namespace morv::checkconfig
