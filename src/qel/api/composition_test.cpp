#include "qel/api/composition.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qel::api {
namespace {

class Named final : public base::Component {
 public:
  Named(std::string name, std::vector<std::string>* destroyed) : name_(std::move(name)), destroyed_(destroyed) {}
  ~Named() override { destroyed_->push_back(name_); }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string>* destroyed_;
};

// Families are added in build order; the stage decides the start order, and
// within a stage the order of adding. A list dropped before the hub takes it
// (a later family failed) goes last to first, as the hub does.
TEST(ComponentListTest, StartOrderByStageAndDestructionLastToFirst) {
  std::vector<std::string> destroyed;
  auto named = [&](const char* n) { return std::make_unique<Named>(n, &destroyed); };
  ComponentList first;
  first.Add(StartStage::kClientStatistics, named("ip"));
  first.Add(StartStage::kClientStores, named("challenges"));
  first.Add(StartStage::kClientStores, nullptr);  // an absent component is left out
  ComponentList second;
  second.Add(StartStage::kMeshRecords, named("mesh"));
  second.Add(StartStage::kDiscovery, named("discovery"));
  second.Add(StartStage::kClientStores, named("late store"));

  ComponentList all;
  all.Append(std::move(first));
  all.Append(std::move(second));
  std::vector<std::string> order;
  auto started = all.TakeInStartOrder();
  for (const auto& c : started) order.emplace_back(c->Name());
  EXPECT_EQ(order, (std::vector<std::string>{"ip", "mesh", "challenges", "late store", "discovery"}));
  EXPECT_TRUE(destroyed.empty());

  {
    ComponentList dropped;
    dropped.Add(StartStage::kMeshRecords, named("built first"));
    dropped.Add(StartStage::kCatalogRuntimes, named("built on it"));
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"built on it", "built first"}));
}

}  // namespace
}  // namespace qel::api
