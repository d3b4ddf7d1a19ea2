// "roundrobin": hands each new computation to the next child in turn. It
// has no threads of its own; its computations are the children's.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "neural/factory.h"
#include "neural/network.h"
#include "utils/optionsdict.h"

namespace torvex {

namespace {

constexpr const char* kName = "roundrobin";

class RoundRobinNetwork : public Network {
 public:
  // One child per subdictionary of `options` (or one over `options`
  // itself). A child that fails to load throws; the children made so far
  // are destroyed with the half-built network.
  RoundRobinNetwork(const pbtorvex::Net& net, const OptionsDict& options) {
    for (const ChildBackendSpec& child : ChildBackends(kName, options)) {
      AddChild(child.name, net, *child.options);
    }
  }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    const uint64_t k = ++next_child_;
    return children_[k % children_.size()]->CreateComputation();
  }

 private:
  void AddChild(const std::string& name, const pbtorvex::Net& net,
                const OptionsDict& options) {
    children_.push_back(BackendRegistry::Instance().Make(name, net, options));
  }

  // Read-only after construction.
  std::vector<std::unique_ptr<Network>> children_;
  // Only the cyclic spread of its increments matters.
  std::atomic<uint64_t> next_child_{0};
};

std::unique_ptr<Network> MakeRoundRobinNetwork(const pbtorvex::Net& net,
                                               const OptionsDict& options) {
  return std::make_unique<RoundRobinNetwork>(net, options);
}

const BackendRegistration kRoundRobinRegistration(kName, MakeRoundRobinNetwork,
                                                  -999);

}  // namespace

}  // namespace torvex
